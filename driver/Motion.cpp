#include "Motion.h"

#include "DeviceText.h"
#include "Status.h"

#include <chrono>

namespace zenta::driver {

using Clock = std::chrono::steady_clock;
using Kind = Fault::Kind;

namespace {

const char *const kTurnOnUsb = "Turn on USB Control to move.";

// Whether the device's answer to "PA" says it is under USB control.
bool underUsbControl(const std::string &pa) { return pa == "1"; }

// The panel's motion guard: the device must be under USB control.
Outcome guard(Session &s)
{
    ZD_TRY(pa, s.ask("PA"));
    if (!underUsbControl(pa))
        return fault(Kind::Refused,
                     std::string(kTurnOnUsb) + " (" + s.name() + " answers \"PA\" with \"" + utf8(pa) + "\")");
    return done();
}

Outcome speedAndAccel(Session &s, const Motion &m)
{
    if (m.speed)
        ZD_CHECK(s.set("HSPD=" + std::to_string(*m.speed)));
    if (m.accel)
        ZD_CHECK(s.set("ACC=" + std::to_string(*m.accel)));
    return done();
}

// While it lives, an axis that a task set moving is stopped whenever the
// task ends early: an interruption, a time-out, a fault. Its STOP goes out
// without judging the reply. A link that fails meanwhile is reached again
// for STOP (Session::noAnswer).
class StopOnExit {
public:
    explicit StopOnExit(Session &s) : s_(s) { s_.setMoving(true); }
    ~StopOnExit() { s_.stopIfMoving(); }
    StopOnExit(const StopOnExit &) = delete;
    StopOnExit &operator=(const StopOnExit &) = delete;
    // The regular STOP, whose reply is judged.
    Outcome stopNow()
    {
        ZD_CHECK(s_.set("STOP"));
        s_.setMoving(false);
        return done();
    }
    void release() { s_.setMoving(false); }

private:
    Session &s_;
};

Fault interruptedWhile(Session &s, const char *what)
{
    const int code = s.waiter().interrupted();
    return s.interrupted(s.name() + ": " + what + " was interrupted by " + s.waiter().interruptionName(code) +
                         "; STOP sent");
}

// An interruption during the exchanges before a motion command ends the
// task there: that command never goes out.
Outcome notAfterInterruption(Session &s, const std::string &command)
{
    if (const int code = s.waiter().interrupted())
        return s.interrupted(s.name() + ": interrupted by " + s.waiter().interruptionName(code) + " before " +
                             command + " was sent; the axis was not set moving");
    return done();
}

// The guard, speed and acceleration, ABORT: what comes before every motion
// command of the panel's buttons.
Outcome beforeMotion(Session &s, const Motion &m, const std::string &command)
{
    ZD_CHECK(guard(s));
    ZD_CHECK(speedAndAccel(s, m));
    ZD_CHECK(s.set("ABORT"));
    return notAfterInterruption(s, command);
}

// ABORT, then the move, as the panel's buttons send them; with `wait`, until
// the axis stands.
Result<Moved> abortThenMove(Session &s, const std::string &command, const Motion &m, bool wait, double timeout)
{
    ZD_CHECK(beforeMotion(s, m, command));
    StopOnExit stopper(s);
    ZD_CHECK(s.set(command));
    // One that came while the device took the move stops it again.
    if (s.waiter().interrupted())
        return interruptedWhile(s, "the move");
    if (!wait) {
        stopper.release();
        return Moved{command, std::nullopt};
    }
    const Outcome waited = waitUntil(s, false, timeout, "the axis still moves; STOP sent");
    if (!waited && waited.fault().kind == Kind::Interrupted) {
        ZD_CHECK(stopper.stopNow());
        return interruptedWhile(s, "the move");
    }
    ZD_CHECK(waited);
    stopper.release();
    ZD_TRY(position, s.readNumber("PX"));
    return Moved{command, position};
}

// The panel's STOP after its guard: speed and acceleration, then STOP.
template <typename Ask>
Result<std::string> stopAfterGuard(Ask &&ask, const std::optional<Motion> &m)
{
    if (!m)
        return fault(Kind::BadInput, "no speed or acceleration to send; nothing was sent");
    if (m->speed)
        ZD_CHECK(ask("HSPD=" + std::to_string(*m->speed)));
    if (m->accel)
        ZD_CHECK(ask("ACC=" + std::to_string(*m->accel)));
    return ask("STOP");
}

}  // namespace

Result<Moved> move(Session &s, int32_t target, const Motion &m, bool wait, double timeout)
{
    return abortThenMove(s, "X" + std::to_string(target), m, wait, timeout);
}

Result<Moved> datum(Session &s, const Motion &m, bool wait, double timeout)
{
    return abortThenMove(s, "X0", m, wait, timeout);
}

Result<Moved> jog(Session &s, bool positive, const Motion &m, double forSeconds)
{
    const std::string command = positive ? "J+" : "J-";
    ZD_CHECK(beforeMotion(s, m, command));
    StopOnExit stopper(s);
    ZD_CHECK(s.set(command));
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long long>(forSeconds * 1000));
    // The motion state is read now and then, so that a device that goes
    // silent ends the jog at once instead of after the time.
    while (!s.waiter().interrupted() && Clock::now() < end) {
        pauseFor(s.waiter(),
                 std::min(std::chrono::milliseconds(100),
                          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) +
                              std::chrono::milliseconds(1)),
                 s.door());
        ZD_CHECK(s.ask("MST"));
    }
    ZD_CHECK(stopper.stopNow());
    ZD_TRY(position, s.readNumber("PX"));
    return Moved{command, position};
}

Outcome jogStart(Session &s, bool positive, const Motion &m)
{
    const std::string command = positive ? "J+" : "J-";
    ZD_CHECK(beforeMotion(s, m, command));
    s.setMoving(true);
    const Outcome sent = s.set(command);
    if (!sent)
        s.stopIfMoving();
    return sent;
}

Result<int32_t> jogEnd(Session &s)
{
    StopOnExit stopper(s);
    ZD_CHECK(stopper.stopNow());
    return s.readNumber("PX");
}

Outcome sendStop(Session &s, bool abort)
{
    ZD_CHECK(s.set(abort ? "ABORT" : "STOP"));
    // Taken: the axis is no longer the session's to stop.
    s.setMoving(false);
    return done();
}

namespace {

const std::vector<std::string> kStopOnly{"STOP"};
const std::vector<std::string> kStopEverything{"SR=0", "ABORT", "STOP"};

// Every reply "OK", or Failed naming each command refused and its answer.
Outcome judged(Session &s, const std::vector<std::string> &sent, const std::vector<std::string> &replies)
{
    std::string refused;
    for (std::size_t i = 0; i < sent.size() && i < replies.size(); ++i)
        if (replies[i] != "OK")
            refused += (refused.empty() ? "" : "; ") + std::string("\"") + sent[i] + "\": " +
                       (replies[i].empty() ? std::string("(empty reply)") : utf8(replies[i]));
    if (!refused.empty())
        return fault(Kind::Failed, s.name() + " refused " + refused);
    return done();
}

}  // namespace

Outcome stopAll(Session &s)
{
    std::vector<std::string> replies;
    for (const std::string &command : kStopEverything) {
        ZD_TRY(reply, s.ask(command));
        replies.push_back(std::move(reply));
    }
    ZD_CHECK(judged(s, kStopEverything, replies));
    s.setMoving(false);
    return done();
}

Outcome stopUnheld(Session &s, bool all)
{
    const std::vector<std::string> &commands = all ? kStopEverything : kStopOnly;
    ZD_TRY(replies, s.sendUnheld(commands));
    return judged(s, commands, replies);
}

Outcome guardUsbControl(Exchange &x, bool usbControlChosen)
{
    // "PA" goes out whatever the option shows.
    const bool usbMode = underUsbControl(x.exchange("PA"));
    if (!usbMode || !usbControlChosen)
        return fault(Kind::Refused, kTurnOnUsb);
    return done();
}

Result<std::string> panelStop(Exchange &x, const StopRequest &r)
{
    ZD_CHECK(guardUsbControl(x, r.usbControlChosen));
    const auto ask = [&x](const std::string &command) -> Result<std::string> { return x.exchange(command); };
    return stopAfterGuard(ask, r.speedAndAccel ? r.speedAndAccel() : std::optional<Motion>(Motion{}));
}

Result<std::string> stopAlone(Exchange &x)
{
    std::string reply = x.exchange("STOP");
    if (reply.empty())
        return fault(Kind::NoAnswer, "STOP was not answered: the axis may still be moving");
    if (reply != "OK")
        return fault(Kind::Failed, "The device refused STOP (\"" + utf8(reply) + "\"): the axis may still be moving.");
    return reply;
}

Outcome setMode(Session &s, bool incremental) { return s.set(incremental ? "INC" : "ABS"); }

Outcome setOutput(Session &s, const std::string &output, bool on) { return s.set(output + (on ? "=1" : "=0")); }

Result<std::vector<std::string>> programControl(Session &s, char action, int thread)
{
    // The thread window: "SR0=" or "SR1=", and ABORT after Stop and Pause;
    // the whole program as the main window's buttons: "SR=", ABORT after Stop.
    const std::string command =
        std::string("SR") + (thread < 0 ? "" : std::to_string(thread)) + "=" + std::string(1, action);
    const bool thenAbort = action == '0' || (action == '2' && thread >= 0);
    ZD_CHECK(s.set(command));
    std::vector<std::string> sent{command};
    if (thenAbort) {
        ZD_CHECK(s.set("ABORT"));
        sent.push_back("ABORT");
    }
    return sent;
}

}  // namespace zenta::driver
