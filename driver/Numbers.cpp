/*
 * Reads every number the driver takes from text through parseNumber. It trims blanks, drops one
 * leading '+', allows only digits, points, exponents and signs, and lets std::from_chars judge the
 * rest. The integer readers round that double and refuse anything outside the target type. The
 * reply readers first turn an empty reply into 0.
 */
#include "Numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zenta::core {

std::optional<double> parseNumber(std::string_view s)
{
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return std::nullopt;
    // A non-blank was found, so find_last_not_of cannot be npos here: the view ends at the last
    // non-blank.
    s = s.substr(first, s.find_last_not_of(blanks) - first + 1);
    // std::from_chars takes no '+', so one is dropped here; "++1" and "+-1" stay refused.
    if (s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s[0] == '+' || s[0] == '-'))
            return std::nullopt;
    }
    // Digits, a point and an exponent: "1,000" typed for a speed is more
    // likely a slip than a thousand, and "inf" is no speed at all.
    if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string_view::npos)
        return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

namespace {
template <typename Int>
std::optional<Int> parseInt(std::string_view text)
{
    const auto v = parseNumber(text);
    if (!v)
        return std::nullopt;
    // "2.5" gives 2 and "3.5" gives 4. Range is checked after rounding, so "32767.4" still fits an
    // int16.
    const double r = std::nearbyint(*v);  // default rounding: halves to even
    if (r < double(std::numeric_limits<Int>::min()) || r > double(std::numeric_limits<Int>::max()))
        return std::nullopt;
    return static_cast<Int>(r);
}
}  // namespace

std::optional<int32_t> parseInt32(std::string_view text)
{
    return parseInt<int32_t>(text);
}

std::optional<int16_t> parseInt16(std::string_view text)
{
    return parseInt<int16_t>(text);
}

std::optional<int32_t> replyToInt32(std::string_view reply)
{
    return reply.empty() ? std::optional<int32_t>(0) : parseInt32(reply);
}

std::optional<int16_t> replyToInt16(std::string_view reply)
{
    return reply.empty() ? std::optional<int16_t>(0) : parseInt16(reply);
}

}  // namespace zenta::core
