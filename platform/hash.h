// Digests: SHA-256 of bytes and of files, and the fixed-length key a name is
// known by where the name itself may be too long or not text (claims,
// records, journals, shards).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Lower-case hex of SHA-256.
std::string Sha256Hex(const void* data, size_t size);
// SHA-256 (hex) of a file's bytes and the number of bytes read; false when
// it cannot be read through.
bool FileDigest(const std::string& path, std::string* hex, int64_t* size);
// The first 16 hex digits of SHA-256 of the name's bytes:
// `printf '%s' NAME | sha256sum | cut -c1-16`.
std::string NameKey(const std::string& name);

// Lower-case hex of any bytes, and back (false on anything but pairs of hex digits).
std::string Hex(const std::string& bytes);
bool FromHex(const std::string& hex, std::string* bytes);

}  // namespace platform
