/*
 * Parses a seconds argument as a plain bounded decimal, or gives no value.
 */
#include "Text.h"

#include <charconv>
#include <cmath>

namespace zentactl {

std::optional<double> seconds(std::string_view text, double max)
{
    // A sign, exponent or space is refused before parsing, so "-1" and "1e3" never reach
    // from_chars.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos)
        return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v > max)
        return std::nullopt;
    return v;
}

}  // namespace zentactl
