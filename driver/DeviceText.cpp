/*
 * Converts between the device's Latin-1 bytes and UTF-8 text, parses whole 32-bit decimals,
 * formats seconds and compares words without regard to ASCII case.
 */
#include "DeviceText.h"

#include "zenta/lang/decimal.hpp"
#include "zenta/lang/text.hpp"

#include <climits>
#include <cstdio>

namespace zenta::driver {

std::string utf8(std::string_view latin1)
{
    std::string out;
    out.reserve(latin1.size());
    for (const unsigned char c : latin1) {
        if (c < 0x80) {
            out += char(c);
        } else {
            // A Latin-1 byte is its own code point, at most 0xFF, so two UTF-8 bytes always
            // suffice: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::optional<std::string> latin1Argument(std::string_view argument, std::string *why)
{
    return zenta::lang::latin1FromUtf8(argument, why);
}

std::optional<int32_t> strictInt32(std::string_view text)
{
    std::int64_t v = 0;
    if (!zenta::lang::parseDecimalIn(text, INT32_MIN, INT32_MAX, v))
        return std::nullopt;
    return static_cast<int32_t>(v);
}

std::string secondsText(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

bool sameWord(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only ASCII A to Z fold, so Latin-1 letters above 0x7F must match byte for byte.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace zenta::driver
