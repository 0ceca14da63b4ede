// What the main window shows, read in one go, and the waits on it.
#pragma once

#include "Fault.h"
#include "Session.h"

#include <nlohmann/json.hpp>

#include <string>

namespace zenta::driver {

// One reading: `object` is what `zentactl status --json` prints ("device",
// "position", "state", "current", "ai", "mode", "di", "do", "eo", "program",
// "threads"), `text` its line.
struct Reading {
    nlohmann::ordered_json object;
    std::string text;
    bool threadsLive = false;  // a thread runs or is paused: its program has not ended
};
Result<Reading> readStatus(Session &s);

// The program and its two threads: {"program": {...}, "threads": [..]} and its text.
Result<Reading> readPrograms(Session &s);

// Whether the axis stands ("MST" reads IDLE).
Result<bool> axisStands(Session &s);

// Polls every 10 ms until the axis stands (IDLE) or, with `threads`, no
// thread runs or is paused. TimedOut after `timeout` seconds, saying `what`
// (or what still runs); Interrupted (bare) when the waiter asks; Failed when
// a thread ended with an error ("errored" in the detail).
Outcome waitUntil(Session &s, bool threads, double timeout, const std::string &what);

}  // namespace zenta::driver
