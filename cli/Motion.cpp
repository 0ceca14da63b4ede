// The axis: what the panel's move, DATUM, jog and STOP buttons send, the
// move mode and the outputs.
#include "Commands.h"
#include "Exit.h"
#include "Signals.h"

#include "Motion.h"

namespace zentactl {

namespace drv = zenta::driver;

namespace {

void moved(Context &c, const drv::Moved &m)
{
    nlohmann::ordered_json result{{"device", c.name()}, {"command", m.command}};
    if (!m.position) {
        c.out.result(c.name() + ": " + m.command + " sent", result);
        return;
    }
    result["position"] = *m.position;
    c.out.result(c.name() + ": " + m.command + " done, position " + std::to_string(*m.position), result);
}

}  // namespace

void move(Context &c, int32_t target, const Motion &m, bool wait, double timeout)
{
    moved(c, value(drv::move(c.device().session(), target, m, wait, timeout)));
}

void datum(Context &c, const Motion &m, bool wait, double timeout)
{
    moved(c, value(drv::datum(c.device().session(), m, wait, timeout)));
}

void jog(Context &c, bool positive, const Motion &m, double forSeconds)
{
    // A signal is how a jog is meant to end.
    signalEndsInOrder();
    const drv::Moved j = value(drv::jog(c.device().session(), positive, m, forSeconds));
    c.out.result(c.name() + ": " + j.command + " ended, STOP sent at position " + std::to_string(*j.position),
                 {{"device", c.name()}, {"command", j.command}, {"position", *j.position}});
}

// zentactl's stop is the plain STOP, not the panel's: a script's emergency
// stop must never be refused for the USB-control mode, and only STOP passes
// the door of another zentactl that holds the device.
void stopAxis(Context &c, bool abort)
{
    const char *command = abort ? "ABORT" : "STOP";
    c.allowThroughDoor();
    value(drv::sendStop(c.device().session(), abort));
    c.out.result(c.name() + ": " + command + " sent", {{"device", c.name()}, {"command", command}});
}

void setMode(Context &c, bool incremental)
{
    const char *command = incremental ? "INC" : "ABS";
    value(drv::setMode(c.device().session(), incremental));
    c.out.result(c.name() + ": mode " + command, {{"device", c.name()}, {"mode", command}});
}

void setOutput(Context &c, const std::string &output, bool on)
{
    value(drv::setOutput(c.device().session(), output, on));
    c.out.result(c.name() + ": " + output + (on ? " on" : " off"),
                 {{"device", c.name()}, {"output", output}, {"on", on}});
}

}  // namespace zentactl
