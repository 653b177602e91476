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

// Natural name order: runs of digits compare by their value ("scan2" before
// "scan10"), letters without regard to case; names equal so are ordered by
// their bytes, so that the order is total.
bool NaturalLess(const std::string& a, const std::string& b);

// Length of the valid UTF-8 sequence at text[i] (0 when there is none).
size_t Utf8SequenceAt(const std::string& text, size_t i);
// Valid UTF-8 of any bytes, each byte of a bad sequence as U+FFFD; `changed`
// tells whether there was one.
std::string Utf8Text(const std::string& bytes, bool* changed);
// A name as it can be shown on one line: control characters and bytes that
// are not UTF-8 escaped (\n, \t, \xNN), a backslash doubled.
std::string Printable(const std::string& name);

}  // namespace platform
