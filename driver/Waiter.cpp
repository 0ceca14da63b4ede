/*
 * Implements PollWaiter's blocking wait. It polls the given descriptor together with the waiter's
 * wake descriptor and serves the caller's Service and a task's Service whenever poll reports
 * activity. It stops when the descriptor is ready, the deadline passes or an interruption is seen.
 * pauseFor reuses it with no descriptor as a sleep that can be cut short and keeps serving
 * meanwhile.
 */
#include "Waiter.h"

#include <algorithm>
#include <cerrno>
#include <time.h>

namespace zenta::driver {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0, so a deadline already past means no time left rather than a negative poll
    // timeout, which poll would take as waiting without end.
    return left < 0 ? 0 : static_cast<int>(left);
}

Waited PollWaiter::waitFor(int fd, short events, int ms, Service *meanwhile)
{
    // A negative ms waits without end: left then stays -1, and the deadline is never consulted.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    Service *const own = callerService();
    // The caller's service may be the task's own (the door zentactl serves
    // while it writes): served once.
    Service *const task = meanwhile == own ? nullptr : meanwhile;
    std::vector<pollfd> fds;
    for (;;) {
        // Checked at the start of every turn, so an interruption already pending returns before
        // any poll.
        if (interrupted())
            return Waited::Interrupted;
        int left = -1;
        if (ms >= 0) {
            left = msLeft(deadline);
            if (left <= 0)
                return Waited::TimedOut;
        }
        // Rebuilt on each turn so last turn's revents do not linger; fds[0] is the waited
        // descriptor and fds[1] the wake descriptor.
        fds.assign({{fd, events, 0}, {wakeFd(), POLLIN, 0}});
        if (own)
            own->watch(fds);
        if (task)
            task->watch(fds);
        const int r = ::poll(fds.data(), fds.size(), left);
        if (r < 0 && errno != EINTR) {
            // poll failed: a plain sleep, which an interruption still cuts short.
            const int nap = left < 0 ? 100 : std::min(left, 100);
            const timespec t{0, static_cast<long>(nap) * 1000000L};
            ::nanosleep(&t, nullptr);
            continue;
        }
        if (r > 0) {
            if (own)
                own->serve();
            if (task)
                task->serve();
        }
        // With fd -1, as pauseFor passes, poll ignores the entry and this never holds, so the loop
        // ends only by timeout or interruption.
        if (fd >= 0 && fds[0].revents)
            return Waited::Ready;
    }
}

void pauseFor(Waiter &w, std::chrono::milliseconds d, Service *meanwhile)
{
    // The result is dropped: an interruption only ends the pause early, and waitUntil sees it
    // through the waiter on its next turn.
    w.waitFor(-1, 0, static_cast<int>(d.count()), meanwhile);
}

}  // namespace zenta::driver
