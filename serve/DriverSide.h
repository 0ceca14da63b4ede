// The server's device: a driver Session held for the whole run, and each
// task the pendant needs as one driver call, its fault turned into a Done.
#pragma once

#include "DeviceSide.h"

#include "Fault.h"
#include "Session.h"

#include <atomic>
#include <memory>

namespace zenta::serve {

// Waits of a task on the device thread end when the server ends. While
// the device is being opened nobody else reads the signals: the waiter
// reads them itself from `signalFd` (a signalfd), so that a SIGTERM then
// ends the opening at once.
class EndingWaiter : public driver::PollWaiter {
public:
    EndingWaiter();
    ~EndingWaiter() override;
    int interrupted() override;
    std::string interruptionName(int code) override;
    bool readingGivesWay() override { return interrupted() != 0; }
    // From any thread: the running task is to end.
    void end(int code);
    // The signals are read by `signalFd` until serving() says the network
    // thread reads them from then on.
    void watchSignals(int signalFd) { signalFd_ = signalFd; }
    void serving() { signalFd_ = -1; }
    // While a STOP waits, the task under way gives way to it.
    void stopWaiting(bool waiting);
    static constexpr int kStopWaits = 0x10000;

protected:
    int wakeFd() override { return signalFd_ >= 0 ? signalFd_ : fd_; }

private:
    std::atomic<int> ending_{0};
    std::atomic<bool> stopWaits_{false};
    int fd_ = -1;
    int signalFd_ = -1;
};

class DriverSide : public DeviceSide {
public:
    // Loads the device library from `libraryPath` and opens the device
    // `choice` names; the fault when it cannot.
    static driver::Result<std::unique_ptr<DriverSide>> open(const std::string &libraryPath,
                                                            const std::string &choice, int signalFd);

    std::string name() const override;
    std::string serial() const override;
    Reading read() override;
    Done stop() override;
    Done stopAll() override;
    Done stopUnheld(bool all) override;
    Done move(int32_t target, std::optional<int32_t> speed, std::optional<int32_t> accel) override;
    Done jog(bool positive, std::optional<int32_t> speed) override;
    Done program(char action, int thread) override;
    void setMoving(bool moving) override;
    void stopWaiting(bool waiting) override { waiter_.stopWaiting(waiting); }
    void letGo() override;
    Done reopen() override;
    void watchDoor(std::vector<pollfd> &fds) override;
    void serveDoor() override;

    EndingWaiter &waiter() { return waiter_; }

private:
    DriverSide() = default;
    EndingWaiter waiter_;
    std::unique_ptr<driver::Session> session_;
};

// How a driver fault reads to a client.
Done doneOf(const driver::Fault &f);

}  // namespace zenta::serve
