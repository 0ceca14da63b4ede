// The axis: what the panel's move, DATUM, jog and STOP buttons send, the
// plain STOP and stop all of every other front-end, the move mode, the outputs and the program's run buttons.
#pragma once

#include "Fault.h"
#include "Session.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zenta::driver {

struct Motion {
    std::optional<int32_t> speed, accel;
};

// What a motion command did: the command, and the position once it ended.
struct Moved {
    std::string command;
    std::optional<int32_t> position;
};

// The motion guard ("PA" must answer "1"), speed and acceleration, ABORT,
// then "X<target>"; with `wait` until the axis stands (at most `timeout` s),
// then the position. An interruption while it moves sends STOP.
Result<Moved> move(Session &s, int32_t target, const Motion &m, bool wait, double timeout);
// The same to "X0".
Result<Moved> datum(Session &s, const Motion &m, bool wait, double timeout);

// A jog that runs until interrupted or `forSeconds` pass, reading "MST"
// every 100 ms so that a silent device ends it at once; then STOP, and the
// position.
Result<Moved> jog(Session &s, bool positive, const Motion &m, double forSeconds);
// A jog that runs until jogEnd: guard, speed and acceleration, ABORT,
// "J+"/"J-". The session keeps it as moving (a lost link gets its STOP).
Outcome jogStart(Session &s, bool positive, const Motion &m);
// STOP for a jog (judged), and the position.
Result<int32_t> jogEnd(Session &s);

// STOP or ABORT alone, judged ("OK"), as a script's emergency stop needs it:
// no guard, nothing before it, whatever the control mode, and it passes
// another zentactl's door. A refusal says what the device answered.
Outcome sendStop(Session &s, bool abort);

// Stop all: "SR=0", "ABORT", "STOP" and nothing else, whatever the control
// mode; each goes out whatever the one before answered (a running program
// would send its next move after a STOP alone). Failed, with each refusal in
// the device's own words, when one was refused; NoAnswer when the link went.
Outcome stopAll(Session &s);

// STOP (`all`: stop all, as above) on a link given up for lost: the device
// reached once as a shell's zentactl reaches it, the commands sent, the device
// let go again (Session::sendUnheld). NoAnswer, saying how far it got, when
// it did not arrive.
Outcome stopUnheld(Session &s, bool all);

// One exchange of a front-end with a link of its own (the panel's guarded
// exchange): the reply; empty when the link is closed or went (the front-end
// then sends nothing more and says so itself).
class Exchange {
public:
    virtual ~Exchange() = default;
    virtual std::string exchange(const std::string &command) = 0;
};

// The panel's motion guard: "PA" must answer "1" and USB control be chosen
// ("PA" goes out whatever the option shows); Refused, saying "Turn on USB
// Control to move.", otherwise.
Outcome guardUsbControl(Exchange &x, bool usbControlChosen);

// The panel's STOP: "PA" must answer "1" and USB control be chosen
// (Refused: "Turn on USB Control to move."), then speed and acceleration as
// `speedAndAccel` gives them (BadInput, nothing more sent, when it gives
// none: it has told why), then STOP. Replies after "PA" are not judged: STOP's
// reply is returned.
struct StopRequest {
    bool usbControlChosen = true;
    std::function<std::optional<Motion>()> speedAndAccel;
};
Result<std::string> panelStop(Exchange &x, const StopRequest &r);

// STOP alone over a front-end's exchange (the panel's Esc key): no guard and
// nothing before it. Its reply; Failed, with the device's words, when it is
// not "OK"; NoAnswer when none came (the exchange has told the operator).
Result<std::string> stopAlone(Exchange &x);

// "INC" or "ABS".
Outcome setMode(Session &s, bool incremental);
// "<output>=1" or "=0".
Outcome setOutput(Session &s, const std::string &output, bool on);

// A program's run buttons. action: '1' run, '0' stop, '2' pause, '3'
// continue; thread 0, 1 or -1 for the whole program. The commands sent.
Result<std::vector<std::string>> programControl(Session &s, char action, int thread);

}  // namespace zenta::driver
