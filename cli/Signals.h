// SIGINT, SIGTERM and SIGHUP do not end zentactl on the spot: they are
// noted, and every loop looks at them, so that a moving axis gets its STOP
// before the program ends. Every wait zentactl does (a pause, standard
// output that cannot take more, a holder's answer) also ends at a signal,
// and serves meanwhile whatever is registered as the service: the door of
// a held device (Hold.h).
#pragma once

#include "Waiter.h"

#include <chrono>
#include <poll.h>
#include <string>
#include <vector>

namespace zentactl {

void catchSignals();
// In a process forked to run one device of a line: the parent's caught
// signal, wake pipe, service and standard output are not its own. Called
// with SIGINT, SIGTERM and SIGHUP blocked, so that none is lost meanwhile.
void startAfresh();
// The first signal caught, or 0.
int caughtSignal();
// "SIGINT", "SIGTERM" or "SIGHUP".
const char *signalName(int sig);
// The exit status a signal gives: 128+N, or 0 for a command a signal ends
// in order (a watch, a jog), which says so by signalEndsInOrder().
int signalStatus();
void signalEndsInOrder();

// What is served while zentactl waits: the door of a held device, or a
// line's runner.
using Service = zenta::driver::Service;
// One at a time; nullptr for none.
void setService(Service *s);
Service *service();

// The device tasks' waiter: a signal interrupts them, and the service is
// served while they wait.
zenta::driver::Waiter &signalWaiter();

enum class Waited { Ready, Signal, TimedOut };
// Until `fd` (none when negative) is ready for `events`, a signal comes, or
// `ms` pass (negative: no bound), serving the service meanwhile.
Waited waitFor(int fd, short events, int ms);
// Waits `d`, or less when a signal arrives.
void pauseFor(std::chrono::milliseconds d);

// Writes `data` whole to standard output, a wait for room ending at a
// signal: then the program ends with signalStatus(). False with `error`
// (an errno) when it cannot be written.
bool writeStandardOutput(const std::string &data, int &error);
// Standard output was closed when the process started: every write finds no
// reader, as a pipe's closed reader is found.
void standardOutputClosed();

}  // namespace zentactl
