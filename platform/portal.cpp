// The desktop portal's file chooser, asked over the session bus: the chooser
// a sandboxed or any modern desktop offers, in its own look, with no dialog
// tool installed.
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/system.h"

namespace platform {
namespace {

struct ConnectionCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// The session bus, read from the environment on every call (libdbus's own
// lookup remembers the first address for the life of the process).
Connection SessionBus() {
    std::string address;
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
        address = a;
    } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        const std::string socket = std::string(run) + "/bus";
        if (access(socket.c_str(), F_OK) != 0) return nullptr;
        address = "unix:path=" + socket;
    } else {
        return nullptr;
    }
    DBusError error;
    dbus_error_init(&error);
    Connection bus(dbus_connection_open_private(address.c_str(), &error));
    if (bus && !dbus_bus_register(bus.get(), &error)) bus.reset();
    dbus_error_free(&error);
    if (bus) dbus_connection_set_exit_on_disconnect(bus.get(), false);
    return bus;
}

// One entry of an a{sv} dictionary: `fill` puts the value into the variant
// of type `signature`.
template <typename F>
void AddEntry(DBusMessageIter* dict, const char* key, const char* signature, F&& fill) {
    DBusMessageIter entry, variant;
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
    fill(&variant);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(dict, &entry);
}

void AddBasic(DBusMessageIter* dict, const char* key, int type, const char* signature, const void* value) {
    AddEntry(dict, key, signature, [&](DBusMessageIter* v) { dbus_message_iter_append_basic(v, type, value); });
}

// The portal takes the folder it opens in as bytes ending in a zero.
void AddFolder(DBusMessageIter* dict, const std::string& folder) {
    AddEntry(dict, "current_folder", "ay", [&](DBusMessageIter* v) {
        DBusMessageIter bytes;
        dbus_message_iter_open_container(v, DBUS_TYPE_ARRAY, "y", &bytes);
        const char* data = folder.c_str();
        dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, int(folder.size() + 1));
        dbus_message_iter_close_container(v, &bytes);
    });
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A local file:// URI as a path; "" for any other.
std::string PathOfUri(const std::string& uri) {
    const std::string scheme = "file://";
    if (uri.compare(0, scheme.size(), scheme) != 0) return "";
    size_t at = uri.find('/', scheme.size());
    const std::string host = uri.substr(scheme.size(), at == std::string::npos ? std::string::npos : at - scheme.size());
    if (at == std::string::npos || (!host.empty() && host != "localhost")) return "";
    std::string path;
    for (; at < uri.size(); ++at) {
        if (uri[at] == '%' && at + 2 < uri.size() && HexValue(uri[at + 1]) >= 0 && HexValue(uri[at + 2]) >= 0) {
            path += char(HexValue(uri[at + 1]) * 16 + HexValue(uri[at + 2]));
            at += 2;
        } else {
            path += uri[at];
        }
    }
    return path.find('\0') == std::string::npos ? path : "";
}

// The first of the answer's "uris".
std::string FirstUri(DBusMessageIter* results) {
    if (dbus_message_iter_get_arg_type(results) != DBUS_TYPE_ARRAY) return "";
    DBusMessageIter dict;
    for (dbus_message_iter_recurse(results, &dict); dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
        DBusMessageIter entry, variant, list;
        dbus_message_iter_recurse(&dict, &entry);
        const char* key = nullptr;
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
        dbus_message_iter_get_basic(&entry, &key);
        if (std::strcmp(key, "uris") != 0 || !dbus_message_iter_next(&entry)) continue;
        dbus_message_iter_recurse(&entry, &variant);
        if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY) return "";
        dbus_message_iter_recurse(&variant, &list);
        if (dbus_message_iter_get_arg_type(&list) != DBUS_TYPE_STRING) return "";
        const char* uri = nullptr;
        dbus_message_iter_get_basic(&list, &uri);
        return uri;
    }
    return "";
}

}  // namespace

PortalAnswer ChooseFolderByPortal(const std::string& title, const std::string& start, std::string* folder) {
    folder->clear();
    Connection bus = SessionBus();
    if (!bus) return PortalAnswer::none;
    DBusError error;
    dbus_error_init(&error);
    // Listen before asking, so an answer given at once is not missed; and
    // for the portal leaving the bus, so that a portal that dies with its
    // chooser open does not leave the program waiting for ever.
    dbus_bus_add_match(bus.get(), "type='signal',interface='org.freedesktop.portal.Request',member='Response'", &error);
    if (!dbus_error_is_set(&error))
        dbus_bus_add_match(bus.get(),
                           "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                           "member='NameOwnerChanged',arg0='org.freedesktop.portal.Desktop'",
                           &error);
    if (dbus_error_is_set(&error)) {
        dbus_error_free(&error);
        return PortalAnswer::none;
    }
    Message call(dbus_message_new_method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                              "org.freedesktop.portal.FileChooser", "OpenFile"));
    if (!call) return PortalAnswer::none;
    DBusMessageIter args, dict;
    dbus_message_iter_init_append(call.get(), &args);
    const char* parent = "";
    const char* text = title.c_str();
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &text);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    const std::string token = "scancut" + std::to_string(ProcessId());
    const char* tokenText = token.c_str();
    const dbus_bool_t yes = true;
    AddBasic(&dict, "handle_token", DBUS_TYPE_STRING, "s", &tokenText);
    AddBasic(&dict, "directory", DBUS_TYPE_BOOLEAN, "b", &yes);
    AddBasic(&dict, "modal", DBUS_TYPE_BOOLEAN, "b", &yes);
    if (!start.empty()) AddFolder(&dict, start);
    dbus_message_iter_close_container(&args, &dict);

    // The portal answers the call at once with the request it opened; the
    // person's choice comes later as that request's signal.
    Message reply(dbus_connection_send_with_reply_and_block(bus.get(), call.get(), 30000, &error));
    const char* handle = nullptr;
    if (!reply || !dbus_message_get_args(reply.get(), &error, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID)) {
        dbus_error_free(&error);
        return PortalAnswer::none;  // no portal, or one without a file chooser
    }
    const std::string request = handle;
    // The answer may be queued already (it can come with the call's reply).
    for (;;) {
        Message m(dbus_connection_pop_message(bus.get()));
        if (!m) {
            if (!dbus_connection_read_write(bus.get(), -1)) return PortalAnswer::none;  // the bus went away
            continue;
        }
        if (dbus_message_is_signal(m.get(), "org.freedesktop.DBus", "NameOwnerChanged")) {
            const char *name = nullptr, *before = nullptr, *after = nullptr;
            if (dbus_message_get_args(m.get(), nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &before,
                                      DBUS_TYPE_STRING, &after, DBUS_TYPE_INVALID) &&
                *after == '\0')
                return PortalAnswer::none;  // the portal is gone: another chooser may do
            continue;
        }
        if (!dbus_message_is_signal(m.get(), "org.freedesktop.portal.Request", "Response") ||
            !dbus_message_has_path(m.get(), request.c_str()))
            continue;
        DBusMessageIter answer;
        dbus_uint32_t code = 2;
        if (dbus_message_iter_init(m.get(), &answer) && dbus_message_iter_get_arg_type(&answer) == DBUS_TYPE_UINT32) {
            dbus_message_iter_get_basic(&answer, &code);
            dbus_message_iter_next(&answer);
        }
        if (code == 1) return PortalAnswer::cancelled;
        if (code != 0) return PortalAnswer::none;  // ended some other way: another chooser may do
        *folder = PathOfUri(FirstUri(&answer));
        return PortalAnswer::chosen;
    }
}

}  // namespace platform
