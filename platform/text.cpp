/*
 * Works on strings as plain bytes, with no locale and no changing shared state, so threads may
 * call it freely. Utf8SequenceAt judges whether a well-formed character starts at a position;
 * Utf8Text and Printable walk with it, advancing by its length or by one byte where it gives 0.
 */
#include "platform/text.h"

#include <cstdint>

namespace platform {

std::string LowerCase(const std::string& text) {
    std::string out = text;
    // Only ASCII letters change, so the bytes of UTF-8 characters pass unharmed.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string LastChars(const std::string& text, size_t n) {
    return text.size() <= n ? text : text.substr(text.size() - n);
}

std::string ReplaceAll(const std::string& text, const std::string& what, const std::string& with) {
    // An empty pattern matches everywhere without advancing, and the loop would not end.
    if (what.empty()) return text;
    std::string out;
    size_t from = 0;
    // The search resumes behind the match in the source, so inserted text is not searched: "aa" to
    // "b" turns "aaa" into "ba".
    for (size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size())
        out.append(text, from, at - from).append(with);
    out.append(text, from, std::string::npos);
    return out;
}

std::string Decimal(long long value) { return std::to_string(value); }

size_t Utf8SequenceAt(const std::string& text, size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    // `i` must lie inside the text.
    const unsigned char c = p[i];
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return 0;
    for (size_t k = 1; k < len; ++k)
        if ((p[i + k] & 0xC0) != 0x80) return 0;
    if (len == 1) return 1;
    // Keeps the lead byte's payload. E2 82 AC: 2, then 0x82, then 0x20AC.
    uint32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (p[i + k] & 0x3F);
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 AF would be 0x2F, below 0x80), surrogates and values past
    // Unicode's end.
    return cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) ? len : 0;
}

std::string Utf8Text(const std::string& bytes, bool* changed) {
    std::string out;
    *changed = false;
    for (size_t i = 0; i < bytes.size();) {
        const size_t len = Utf8SequenceAt(bytes, i);
        if (len) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            *changed = true;
            ++i;
        }
    }
    return out;
}

std::string Printable(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const size_t len = Utf8SequenceAt(name, i);
        if (len > 1) {
            out.append(name, i, len);
            i += len;
            continue;
        }
        // Doubled, so a real backslash cannot be mistaken for an escape.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (len == 1 && c >= 0x20 && c != 0x7F) out += char(c);
        else {
            static const char digits[] = "0123456789ABCDEF";
            out += "\\x";
            // High half first: byte 0x1B becomes \x1B.
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        ++i;
    }
    return out;
}

bool NaturalLess(const std::string& a, const std::string& b) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t i1 = i, j1 = j;
            while (i1 < a.size() && digit(a[i1])) ++i1;
            while (j1 < b.size() && digit(b[j1])) ++j1;
            // The values, without their leading zeros: the longer is larger.
            size_t ia = i, jb = j;
            while (ia + 1 < i1 && a[ia] == '0') ++ia;
            while (jb + 1 < j1 && b[jb] == '0') ++jb;
            // Digits are compared as text, so no number overflows: "007" counts as one digit and
            // comes before "12".
            if (i1 - ia != j1 - jb) return i1 - ia < j1 - jb;
            const int c = a.compare(ia, i1 - ia, b, jb, j1 - jb);
            if (c != 0) return c < 0;
            i = i1, j = j1;
            continue;
        }
        const char x = lower(a[i]), y = lower(b[j]);
        // Compared unsigned, so non-ASCII bytes sort after ASCII.
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        ++i, ++j;
    }
    if (i < a.size() || j < b.size()) return i == a.size() && j < b.size();
    // Equal but for case or leading zeros: plain order decides, "a01" before "a1", so different
    // names never tie.
    return a < b;
}

}  // namespace platform
