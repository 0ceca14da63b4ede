/*
 * Carries out each device task as one driver call on the held Session and turns the driver's
 * Result or Fault into a Done. EndingWaiter lets those calls' waits end early. Its wakeFd is the
 * signalfd while the device is being opened, and its own eventfd after that. interrupted() reports
 * a signal number, an end() code or a waiting STOP. open() points the waiter at the signals before
 * loading the library, then hands them back with serving() once the device is open.
 */
#include "DriverSide.h"

#include "Motion.h"
#include "Status.h"

#include <cstring>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace zenta::serve {

using Kind = driver::Fault::Kind;

// Failed and Refused both read as Refused (the device said no), NoAnswer reads as LinkLost, and
// every other kind reads as Failed.
Done doneOf(const driver::Fault &f)
{
    switch (f.kind) {
    case Kind::Failed:
    case Kind::Refused: return {Done::Refused, f.message};
    case Kind::NoAnswer: return {Done::LinkLost, f.message};
    default: return {Done::Failed, f.message};
    }
}

namespace {

// A success becomes a default Done: kind Ok with an empty message.
template <typename T> Done doneOf(const driver::Result<T> &r) { return r ? Done{} : serve::doneOf(r.fault()); }

}  // namespace

// Nonblocking, so draining an empty counter in stopWaiting returns at once instead of hanging the
// caller.
EndingWaiter::EndingWaiter() { fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

EndingWaiter::~EndingWaiter()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int EndingWaiter::interrupted()
{
    // The signal is read only while opening and only until something has ended, so the first
    // signal seen is the one reported.
    if (signalFd_ >= 0 && ending_.load() == 0) {
        signalfd_siginfo info{};
        if (::read(signalFd_, &info, sizeof info) == ssize_t(sizeof info))
            ending_.store(static_cast<int>(info.ssi_signo));
    }
    // An ending outranks a waiting STOP. kStopWaits (0x10000) lies above the signal numbers, so
    // the two kinds of code never collide.
    if (const int code = ending_.load())
        return code;
    return stopWaits_.load() ? kStopWaits : 0;
}

void EndingWaiter::stopWaiting(bool waiting)
{
    stopWaits_.store(waiting);
    // The descriptor is readable exactly while interrupted() is nonzero.
    if (waiting) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    } else if (ending_.load() == 0) {
        // Drained only while nothing ends: after end() the counter must stay readable so that
        // every later wait still wakes.
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
    }
}

std::string EndingWaiter::interruptionName(int code)
{
    if (code == kStopWaits)
        return "a STOP request";
    // sigabbrev_np gives the name without its prefix, e.g. 15 gives "TERM", reported as "SIGTERM".
    // A code with no abbreviation falls back to "the server's end".
    const char *name = code > 0 ? ::sigabbrev_np(code) : nullptr;
    return name ? std::string("SIG") + name : std::string("the server's end");
}

void EndingWaiter::end(int code)
{
    // Zero means "not ended" to interrupted(), so end(0) stores 1 instead.
    ending_.store(code ? code : 1);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

driver::Result<std::unique_ptr<DriverSide>> DriverSide::open(const std::string &libraryPath, const std::string &choice,
                                                             int signalFd)
{
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<DriverSide> side(new DriverSide);
    // Set before the library loads, so a SIGTERM during loading or opening ends those waits too.
    side->waiter_.watchSignals(signalFd);
    auto session = driver::Session::load(libraryPath, side->waiter_);
    if (!session)
        return std::move(session).fault();
    side->session_ = std::move(*session);
    // Held for the whole run, the door open to zentactl processes.
    if (auto opened = side->session_->open({choice, 0, false, false}); !opened)
        return std::move(opened).fault();
    // Only after a successful open; from here the network thread reads the signals.
    side->waiter_.serving();
    return side;
}

std::string DriverSide::name() const { return session_->name(); }
std::string DriverSide::serial() const { return session_->device().serial; }

Reading DriverSide::read()
{
    auto r = driver::readStatus(*session_);
    if (!r)
        return {doneOf(r.fault()), {}};
    Reading out{{}, std::move(r->object), r->threadsLive};
    // The serial comes from the session's device record, not from the status reading.
    out.status["serial"] = session_->device().serial;
    return out;
}

Done DriverSide::stop() { return doneOf(driver::sendStop(*session_, false)); }
Done DriverSide::stopAll() { return doneOf(driver::stopAll(*session_)); }

Done DriverSide::stopUnheld(bool all)
{
    Done d = doneOf(driver::stopUnheld(*session_, all));
    // Marks the answer so the pendant's "stopped" message reports the link as "lost".
    d.overLostLink = true;
    return d;
}

Done DriverSide::move(int32_t target, std::optional<int32_t> speed, std::optional<int32_t> accel)
{
    return doneOf(driver::move(*session_, target, {speed, accel}, false, 0));
}

Done DriverSide::jog(bool positive, std::optional<int32_t> speed)
{
    return doneOf(driver::jogStart(*session_, positive, {speed, {}}));
}

Done DriverSide::program(char action, int thread) { return doneOf(driver::programControl(*session_, action, thread)); }

void DriverSide::setMoving(bool moving) { session_->setMoving(moving); }

void DriverSide::letGo() { session_->letGo(); }

Done DriverSide::reopen() { return doneOf(session_->reopen()); }

void DriverSide::watchDoor(std::vector<pollfd> &fds)
{
    // With no door on the session, nothing is added and nothing is served.
    if (driver::Service *door = session_->door())
        door->watch(fds);
}

void DriverSide::serveDoor()
{
    if (driver::Service *door = session_->door())
        door->serve();
}

}  // namespace zenta::serve
