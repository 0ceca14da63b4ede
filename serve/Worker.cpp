#include "Worker.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zenta::serve {

namespace {

bool urgent(Job::Op op) { return op == Job::Stop || op == Job::StopAll || op == Job::Halt; }
// A program run or continued sets the axis moving as surely as a move.
bool motion(const Job &j)
{
    return j.op == Job::Move || j.op == Job::Jog || (j.op == Job::Program && (j.action == '1' || j.action == '3'));
}

}  // namespace

Worker::Worker(DeviceSide &device, std::function<void(const Update &)> publish)
    : device_(device), publish_(std::move(publish))
{
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Worker::~Worker()
{
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

bool Worker::submit(Job job)
{
    std::deque<Job> dropped;
    std::function<void(const Done &)> waiting;
    {
        std::lock_guard lock(mutex_);
        if (ending_)
            return false;
        if (urgent(job.op)) {
            // A STOP goes ahead of everything queued, and the motion queued
            // before it never starts: it was meant to be stopped too.
            std::deque<Job> kept;
            for (Job &j : queue_)
                (motion(j) ? dropped : kept).push_back(std::move(j));
            queue_ = std::move(kept);
            // The same STOP not yet begun goes out after everything queued so
            // far, as this one would: it answers for this one too.
            const auto same = std::find_if(queue_.begin(), queue_.end(), [&](const Job &j) { return j.op == job.op; });
            if (same != queue_.end()) {
                if (same->joined >= kJoinedCap) {
                    waiting = std::move(job.done);
                } else {
                    ++same->joined;
                    if (job.done) {
                        auto first = std::move(same->done);
                        same->done = [first = std::move(first), next = std::move(job.done)](const Done &d) {
                            if (first)
                                first(d);
                            next(d);
                        };
                    }
                }
            } else {
                auto at = queue_.begin();
                while (at != queue_.end() && urgent(at->op))
                    ++at;
                queue_.insert(at, std::move(job));
            }
            device_.stopWaiting(true);
        } else {
            if (queue_.size() >= kQueueCap)
                return false;
            queue_.push_back(std::move(job));
        }
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    for (Job &j : dropped)
        if (j.done)
            j.done({Done::Failed, "a STOP came first"});
    if (waiting)
        waiting({Done::Waiting, "the same STOP waits to go out already, and answers for this one"});
    return true;
}

void Worker::end()
{
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Worker::setMoving(bool moving)
{
    moving_ = moving;
    device_.setMoving(moving);
}

Done Worker::guarded(const Done &d)
{
    if (d.kind == Done::LinkLost)
        lose(d.message);
    return d;
}

void Worker::lose(const std::string &why)
{
    if (!linkUp_)
        return;
    linkUp_ = false;
    lostMessage_ = why;
    stopOwed_ = stopOwed_ || moving_;
    // The rescue STOP over a new connection was made by the task that failed
    // (DeviceSide::setMoving); its message says how it went.
    moving_ = false;
    device_.setMoving(false);
    // Nobody serves the device now: a shell reaches it directly, not
    // through a door left unserved. Only Reconnect takes it up again.
    device_.letGo();
    publish_({false, {}, lostMessage_, false});
}

void Worker::carryOut(Job &job)
{
    Done d;
    if (!linkUp_ && urgent(job.op)) {
        // A STOP is tried even so, as a shell's would be; the link stays
        // lost until someone asks for it again.
        d = device_.stopUnheld(job.op == Job::StopAll);
        if (d.ok()) {
            stopOwed_ = false;
            if (job.op == Job::StopAll)
                programRun_ = false;
        }
    } else if (!linkUp_ && job.op != Job::Reconnect) {
        d = {Done::LinkLost, lostMessage_.empty() ? "the link is lost" : lostMessage_};
    } else {
        switch (job.op) {
        case Job::Stop:
        case Job::StopAll:
        case Job::Halt:
            d = guarded(job.op == Job::StopAll ? device_.stopAll() : device_.stop());
            if (d.ok())
                setMoving(false);
            if (d.ok() && job.op == Job::StopAll)
                programRun_ = false;
            break;
        case Job::Move:
        case Job::Jog:
            d = job.op == Job::Move ? device_.move(job.target, job.speed, job.accel)
                                    : device_.jog(job.positive, job.speed);
            // Its motion command may have gone out before the link went.
            if (d.kind == Done::LinkLost)
                stopOwed_ = true;
            d = guarded(d);
            if (d.ok())
                setMoving(true);
            break;
        case Job::Program:
            d = device_.program(job.action, job.thread);
            // A run or continue may have reached the device before the link
            // went: the server's end stops it too, unless a reading says none runs.
            if ((d.ok() || d.kind == Done::LinkLost) && motion(job))
                programRun_ = true;
            d = guarded(d);
            break;
        case Job::Reconnect:
            if (linkUp_) {
                d = {};
                break;
            }
            d = device_.reopen();
            if (d.ok()) {
                linkUp_ = true;
                lostMessage_.clear();
                // A jog left running has no button held and no watchdog any more.
                if (stopOwed_) {
                    d = device_.stop();
                    if (d.kind != Done::LinkLost)
                        stopOwed_ = false;
                    d = guarded(d);
                }
                // Every page hears of it before the answer: an op sent on
                // the answer's word must not find the link still lost.
                if (linkUp_)
                    poll();
            }
            break;
        }
    }
    if (job.done)
        job.done(d);
}

void Worker::poll()
{
    // While the link is lost the pages hear so at the same pace, so that
    // their health shows the server alive and the device gone.
    if (!linkUp_) {
        publish_({false, {}, lostMessage_, false});
        return;
    }
    const Reading r = device_.read();
    if (r.done.kind == Done::LinkLost) {
        lose(r.done.message);
        return;
    }
    if (!r.done.ok())
        return;  // an unreadable reply: the next reading may do better
    if (moving_ && r.status.value("state", std::string()) == "IDLE")
        setMoving(false);
    // Until no thread runs or waits paused (a paused one may be continued).
    if (programRun_)
        programRun_ = r.threadsLive;
    publish_({true, r.status.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), {}, moving_});
}

void Worker::run()
{
    using Clock = std::chrono::steady_clock;
    auto nextPoll = Clock::now();
    std::vector<pollfd> fds;
    for (;;) {
        std::optional<Job> job;
        bool ending = false;
        {
            std::lock_guard lock(mutex_);
            ending = ending_;
            if (!ending && !queue_.empty()) {
                job = std::move(queue_.front());
                queue_.pop_front();
                if (urgent(job->op) && (queue_.empty() || !urgent(queue_.front().op)))
                    device_.stopWaiting(false);
            }
        }
        if (ending)
            break;
        if (job) {
            carryOut(*job);
            continue;
        }
        const auto now = Clock::now();
        if (now >= nextPoll) {
            poll();
            nextPoll = std::max(nextPoll + kPollEvery, Clock::now());
            continue;
        }
        // Nothing to do until the next reading: the door is served meanwhile.
        fds.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        if (linkUp_)
            device_.watchDoor(fds);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - now).count() + 1;
        const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000)));
        if (r > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        if (r > 0 && linkUp_)
            device_.serveDoor();
    }
    // The end: whatever the server set moving is stopped before the device is let go.
    // A device that answers again since its link went may still run what the
    // server owes a stop: it is taken up once more for that.
    if (!linkUp_ && (stopOwed_ || programRun_) && device_.reopen().ok())
        linkUp_ = true;
    // A program it ran would send its next move after a STOP alone: Stop all.
    if (linkUp_ && programRun_)
        device_.stopAll();
    else if (linkUp_ && (moving_ || stopOwed_))
        device_.stop();
    std::deque<Job> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(queue_);
    }
    for (Job &j : left)
        if (j.done)
            j.done({Done::Failed, "the server is ending"});
}

}  // namespace zenta::serve
