// zentactl's text rules: arguments arrive as UTF-8, the device and the files
// speak Latin-1, and output goes out as UTF-8. A conversion that would change
// a text refuses instead.
#pragma once

#include "DeviceText.h"

#include <optional>
#include <string_view>

namespace zentactl {

using zenta::driver::latin1Argument;
using zenta::driver::sameWord;
using zenta::driver::secondsText;
using zenta::driver::strictInt32;
using zenta::driver::utf8;

// Seconds: a plain decimal number from 0 to `max`, fractions allowed.
std::optional<double> seconds(std::string_view text, double max);

}  // namespace zentactl
