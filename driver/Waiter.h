// Every wait of a device task is bounded in real time and ends early when
// its caller says so: the caller supplies a Waiter, which tells whether the
// task is to stop and waits on a descriptor while serving whatever the
// caller and the task need served meanwhile (the door of a held device).
// zentactl plugs in its signals; a server plugs in its own stop. driver/
// keeps no process-wide state of its own.
#pragma once

#include <chrono>
#include <poll.h>
#include <string>
#include <vector>

namespace zenta::driver {

// What is served while a task waits: the door of a held device (Hold.h).
class Service {
public:
    virtual ~Service() = default;
    // The descriptors to wait on, appended to `fds`.
    virtual void watch(std::vector<pollfd> &fds) = 0;
    // Handles what is ready now, without waiting.
    virtual void serve() = 0;
};

enum class Waited { Ready, Interrupted, TimedOut };

class Waiter {
public:
    virtual ~Waiter() = default;
    // Nonzero once the task is to stop (zentactl: the signal number).
    virtual int interrupted() = 0;
    // Names an interruption for messages: "SIGTERM", "a stop request".
    virtual std::string interruptionName(int code) = 0;
    // Until `fd` (none when negative) is ready for `events`, interrupted()
    // turns nonzero, or `ms` pass (negative: no bound), serving `meanwhile`
    // (may be null) and the caller's own services.
    virtual Waited waitFor(int fd, short events, int ms, Service *meanwhile) = 0;
    // Whether a status reading under way is to stop between its exchanges:
    // a server whose STOP waits would rather have it go first. A signal to
    // zentactl lets the reading finish.
    virtual bool readingGivesWay() { return false; }
};

// A Waiter over poll(2): interrupted() is looked at whenever `wakeFd()`
// turns readable (a self-pipe written by a signal handler, an eventfd), so
// that a wait ends as soon as the caller asks, never later than its bound.
class PollWaiter : public Waiter {
public:
    Waited waitFor(int fd, short events, int ms, Service *meanwhile) override;

protected:
    // Readable when interrupted() may have changed; -1 for none.
    virtual int wakeFd() = 0;
    // The caller's own services, beside the task's.
    virtual Service *callerService() { return nullptr; }
};

// `d`, or less when interrupted; `meanwhile` is served.
void pauseFor(Waiter &w, std::chrono::milliseconds d, Service *meanwhile);

// Milliseconds left until `deadline`, at least 0.
int msLeft(std::chrono::steady_clock::time_point deadline);

}  // namespace zenta::driver
