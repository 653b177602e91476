// The small text operations the program's rules are written in.
#pragma once

#include <string>

namespace platform {

// A–Z become a–z; every other byte is kept.
std::string LowerCase(const std::string& text);
// The last n characters (bytes); the whole text when it is shorter.
std::string LastChars(const std::string& text, size_t n);
// One left-to-right pass removing or replacing every non-overlapping
// occurrence of `what`, case-sensitive; text joined by a replacement is not
// searched again.
std::string ReplaceAll(const std::string& text, const std::string& what, const std::string& with);
// Decimal text of an integer, with a leading "-" when negative.
std::string Decimal(long long value);

}  // namespace platform
