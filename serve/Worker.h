// The device thread: the only thread that exchanges with the device. It
// takes commands from a short queue where a STOP goes to the front (and
// takes the place of the motion still queued), polls the status for every
// client at once between them, and serves the door beside the device while
// it waits. The network never waits on the device: it hands a command over
// and hears back through the callbacks.
#pragma once

#include "DeviceSide.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zenta::serve {

// How often the status is read: 25 readings a second.
inline constexpr auto kPollEvery = std::chrono::milliseconds(40);
// Commands that may wait behind the one being carried out; more are turned away.
inline constexpr std::size_t kQueueCap = 32;
// STOPs of one kind that may wait as one: a client that sends STOP upon
// STOP must not grow the queue without end. Beyond it, a STOP is answered
// at once that the one waiting answers for it.
inline constexpr std::size_t kJoinedCap = 32;

struct Job {
    enum Op { Stop, StopAll, Halt, Move, Jog, Program, Reconnect };
    Op op = Stop;
    int32_t target = 0;
    std::optional<int32_t> speed, accel;
    bool positive = true;
    char action = '1';
    int thread = -1;
    // Called on the device thread when the job is done (or dropped).
    std::function<void(const Done &)> done;
    // The same STOPs that came while this one waited, answered with it.
    std::size_t joined = 0;
};

// One reading as the clients see it: the status as JSON text, or the lost link.
struct Update {
    bool linkUp = true;
    std::string status;   // the status object, serialised; empty when lost
    std::string message;  // why the link is lost
    bool moving = false;  // whether the server has the axis moving
};

class Worker {
public:
    // `publish` runs on the device thread after every reading and when the
    // link is lost or taken up again.
    Worker(DeviceSide &device, std::function<void(const Update &)> publish);
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // The device thread's loop, on the thread that opened the device; it
    // returns once end() was called and what the server set moving is stopped.
    void run();
    // One reading now, on the device thread, before anyone may ask for it.
    void firstReading() { poll(); }
    // False (and `job.done` is not called) when the queue is full.
    bool submit(Job job);
    // From any thread: run() ends after the exchange under way.
    void end();

private:
    void carryOut(Job &job);
    void poll();
    void lose(const std::string &why);
    Done guarded(const Done &d);
    void setMoving(bool moving);

    DeviceSide &device_;
    std::function<void(const Update &)> publish_;
    std::mutex mutex_;
    std::deque<Job> queue_;
    bool ending_ = false;
    int wakeFd_ = -1;

    // The device thread's own.
    bool linkUp_ = true;
    bool moving_ = false;
    // The link went while the server had the axis moving: the rescue STOP
    // may not have arrived, so the device taken up again is stopped first.
    bool stopOwed_ = false;
    // A program the server ran or continued moves the axis until it ends:
    // the server's end stops it (and the axis), as it stops a move.
    bool programRun_ = false;
    std::string lostMessage_;
};

}  // namespace zenta::serve
