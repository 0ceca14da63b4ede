// The device and the files speak Latin-1; people and JSON get UTF-8. A
// conversion that would change a text refuses instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zenta::driver {

// Latin-1 bytes (a reply, a file's text) as UTF-8 for the terminal or JSON.
std::string utf8(std::string_view latin1);
// UTF-8 text as the Latin-1 bytes the device would get; nothing when it is
// not UTF-8 or holds a character Latin-1 has no code for, with `why` naming it.
std::optional<std::string> latin1Argument(std::string_view argument, std::string *why);

// A whole decimal number of 32 bits, as the device reads one: an optional
// sign and digits, nothing else (no blanks, fractions, exponents, hexadecimal).
std::optional<int32_t> strictInt32(std::string_view text);
// Seconds as people write them: "2", "0.5", "1.25".
std::string secondsText(double s);

// Names compared without regard to case.
bool sameWord(std::string_view a, std::string_view b);

}  // namespace zenta::driver
