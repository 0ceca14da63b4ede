// Variables, the raw exchange and the flash store.
#pragma once

#include "Fault.h"
#include "Session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zenta::driver {

// "Vn" to read, "Vn=value" to set.
struct VariableStep {
    int number = 0;
    std::optional<int32_t> value;  // to set; nothing to read
};
// Each step in the order given; the steps come back with what was read
// filled in, as `read` true.
struct VariableDone {
    int number = 0;
    int32_t value = 0;
    bool read = false;
};
Result<std::vector<VariableDone>> variables(Session &s, const std::vector<VariableStep> &steps);
// Whether the steps only read (and so may pass another zentactl's door).
bool onlyReads(const std::vector<VariableStep> &steps);

// The device's reply to `command`, as it is (an error reply starts with '?').
Result<std::string> send(Session &s, const std::string &command);

// The panel's "Store": the reply must be exactly "OK".
Outcome store(Session &s);
// The fault of a store that did not take `reply`.
Fault storeFailed(Session &s, const std::string &reply);

}  // namespace zenta::driver
