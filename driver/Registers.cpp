/*
 * Runs variable reads and writes one step at a time over the session, passes raw commands through
 * unjudged, and stores to flash with an exact "OK" check.
 */
#include "Registers.h"

#include "DeviceText.h"

#include <algorithm>

namespace zenta::driver {

Result<std::vector<VariableDone>> variables(Session &s, const std::vector<VariableStep> &steps)
{
    std::vector<VariableDone> out;
    for (const VariableStep &step : steps) {
        const std::string name = "V" + std::to_string(step.number);
        if (step.value) {
            // A refused set ends the run: the steps before it have already gone out, the ones
            // after never do.
            ZD_CHECK(s.set(name + "=" + std::to_string(*step.value)));
            out.push_back({step.number, *step.value, false});
            continue;
        }
        // readNumber faults on a reply that is no int32, so each read value is a real number.
        ZD_TRY(value, s.readNumber(name));
        out.push_back({step.number, value, true});
    }
    return out;
}

bool onlyReads(const std::vector<VariableStep> &steps)
{
    return std::none_of(steps.begin(), steps.end(), [](const VariableStep &s) { return s.value.has_value(); });
}

Result<std::string> send(Session &s, const std::string &command) { return s.ask(command); }

Fault storeFailed(Session &s, const std::string &reply)
{
    return fault(Fault::Kind::Failed,
                 s.name() + ": Error setting flash! (\"STORE\" answered \"" + utf8(reply) + "\")");
}

Outcome store(Session &s)
{
    ZD_TRY(reply, s.ask("STORE"));
    // Anything else, an empty reply included, is quoted in the fault.
    if (reply != "OK")
        return storeFailed(s, reply);
    return done();
}

}  // namespace zenta::driver
