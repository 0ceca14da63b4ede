// Variables, the raw exchange and the flash store.
#include "Commands.h"
#include "Exit.h"
#include "Text.h"

#include "Registers.h"

namespace zentactl {

using json = nlohmann::ordered_json;
namespace drv = zenta::driver;

void variables(Context &c, const std::vector<VariableStep> &steps)
{
    // Reads alone may go through the door of another zentactl that holds the device.
    if (drv::onlyReads(steps))
        c.allowThroughDoor();
    json read = json::object();
    json set = json::object();
    std::string text;
    for (const drv::VariableDone &d : value(drv::variables(c.device().session(), steps))) {
        const std::string key = "v" + std::to_string(d.number);
        if (!d.read) {
            set[key] = d.value;
            continue;
        }
        read[key] = d.value;
        text += (text.empty() ? "" : "\n") + std::string("V") + std::to_string(d.number) + "=" + std::to_string(d.value);
    }
    if (!read.empty())
        c.out.carriesData();
    if (c.out.json())
        c.out.object({{"device", c.name()}, {"read", read}, {"set", set}});
    else if (!text.empty())
        c.out.line(text);
}

void sendRaw(Context &c, const std::string &command)
{
    const std::string reply = value(drv::send(c.device().session(), command));
    const json result{{"device", c.name()}, {"command", utf8(command)}, {"reply", utf8(reply)}};
    // An error reply ("?RANGE", "?UNKNOWN", "?EMPTY") is a failure: printed,
    // then status 2; with --json one object holds the reply and the error.
    const bool refused = !reply.empty() && reply[0] == '?';
    c.out.carriesData();
    if (!c.out.json())
        c.out.line(utf8(reply));
    else if (!refused)
        c.out.object(result);
    if (refused)
        throw Stop{Failed, c.name() + " refused \"" + utf8(command) + "\": " + utf8(reply), false, result};
}

void store(Context &c)
{
    value(drv::store(c.device().session()));
    c.out.result(c.name() + ": Store to Flash done!", {{"device", c.name()}, {"stored", true}});
}

}  // namespace zentactl
