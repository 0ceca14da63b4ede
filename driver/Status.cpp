/*
 * Reads the device's status words and program states through a Session and, via StatusDecode,
 * turns them into a Reading that holds both a JSON object and a one-line text. program() asks a
 * SASTAT command and its matching SPC, for the whole program or for thread 0 or 1, and both
 * readers and the thread wait build on it. readStatus asks its questions in a fixed order and
 * checks the waiter before most of them, so a caller can cut a reading short. waitUntil polls
 * either the axis state or both threads until they stop, the waiter interrupts or the deadline
 * passes.
 */
#include "Status.h"

#include "DeviceText.h"
#include "StatusDecode.h"

#include <cctype>
#include <chrono>
#include <cstdio>

namespace zenta::driver {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using Kind = Fault::Kind;

namespace {

// Each failure to decode a reply in this file becomes this Failed fault, quoting the command and
// the reply it got.
Fault unreadable(Session &s, const std::string &command, const std::string &reply)
{
    return fault(Kind::Failed, s.name() + " gave an unreadable reply to \"" + command + "\": \"" + utf8(reply) + "\"");
}

std::string stateWord(int32_t code)
{
    // Lowercases the windows' text, so code 2 gives "paused"; a code without text, such as 3,
    // gives "unknown".
    std::string text = StatusDecode::programStateText(code);
    for (char &c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text.empty() ? "unknown" : text;
}

// The thread codes of SASTAT0 and SASTAT1.
constexpr int32_t kRunning = 1, kPaused = 2;

struct Program {
    // code is the decoded SASTAT value; index is the SPC reading asked right after it.
    int32_t code = 0, index = 0;
    // Running, or paused and so able to go on (cont): not ended.
    bool live() const { return code == kRunning || code == kPaused; }
    json object() const { return {{"status", stateWord(code)}, {"code", code}, {"index", index}}; }
    std::string text() const { return stateWord(code) + "/" + std::to_string(index); }
};

// "SASTAT" and "SPC" for the whole program, or "SASTAT<t>" and "SPC<t>".
Result<Program> program(Session &s, int thread)
{
    // Any negative thread selects the whole program ("SASTAT", "SPC"); 0 or 1 gives
    // "SASTAT0"/"SPC0" and so on. Only 0 and 1 fit threadState's two slots.
    const std::string suffix = thread < 0 ? "" : std::to_string(thread);
    const std::string stateCommand = "SASTAT" + suffix;
    ZD_TRY(reply, s.ask(stateCommand));
    StatusDecode::Replies r;
    // The reply goes into the field decode reads for this command, so an empty whole-program reply
    // and an empty thread reply are decoded by different rules.
    if (thread < 0)
        r.sastat = reply;
    else
        r.threadState[thread] = reply;
    const StatusDecode::Status st = StatusDecode::decode(r);
    const std::optional<int32_t> &code = thread < 0 ? st.programState : st.threadState[thread];
    if (!code)
        return unreadable(s, stateCommand, reply);
    // SPC is asked only once the state has decoded, so an unreadable state costs a single
    // exchange.
    ZD_TRY(index, s.readNumber("SPC" + suffix));
    return Program{*code, index};
}

// One character per flag, first flag first: inputs {1,0,1,0,0,0} give "101000".
std::string bits(const bool *b, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += b[i] ? '1' : '0';
    return s;
}

// Whether no thread runs or is paused: a paused thread may go on (cont),
// so its program has not ended. A thread that ended with an error (any
// code but idle, running and paused) is a failure.
Result<bool> threadsStopped(Session &s, std::string &still)
{
    // Both threads are read before either is judged, so every call makes the same four exchanges
    // when both replies decode.
    ZD_TRY(t0, program(s, 0));
    ZD_TRY(t1, program(s, 1));
    const Program threads[] = {t0, t1};
    still.clear();
    // still lists every live thread, e.g. "thread 0 still runs and thread 1 is paused"; one live
    // thread is enough for false, even if the other ended with an error.
    for (int t = 0; t < 2; ++t)
        if (threads[t].live())
            still += (still.empty() ? "" : " and ") + std::string("thread ") + std::to_string(t) +
                     (threads[t].code == kRunning ? " still runs" : " is paused");
    if (!still.empty())
        return false;
    json errored = json::array();
    std::string text;
    for (int t = 0; t < 2; ++t) {
        // Only idle (0) is passed over, since live threads already returned above; code 4, or any
        // code without text, counts as ending with an error.
        if (threads[t].code == 0)
            continue;
        errored.push_back({{"thread", t}, {"line", threads[t].index}, {"code", threads[t].code}});
        text += (text.empty() ? "" : "; ") + std::string("thread ") + std::to_string(t) +
                " ended with an error at line " + std::to_string(threads[t].index) + " (code " +
                std::to_string(threads[t].code) + ", " + stateWord(threads[t].code) + ")";
    }
    if (!text.empty())
        return fault(Kind::Failed, s.name() + ": " + text, {{"device", s.name()}, {"errored", errored}});
    return true;
}

}  // namespace

Result<Reading> readStatus(Session &s)
{
    // Each exchange only once the caller has nothing more urgent.
    const auto gaveWay = [&s]() -> Outcome {
        // When readingGivesWay says something more urgent waits, the reading stops with a bare
        // interruption rather than going on.
        if (!s.waiter().readingGivesWay())
            return done();
        Fault f = s.interrupted();
        f.bareInterruption = true;
        return f;
    };
    const auto ask = [&](const char *command) -> Result<std::string> {
        ZD_CHECK(gaveWay());
        return s.ask(command);
    };
    // PX is asked without the check, so a reading once started always asks at least the position.
    ZD_TRY(position, s.readNumber("PX"));
    StatusDecode::Replies r;
    ZD_TRY(mst, ask("MST"));
    ZD_TRY(di, ask("DI"));
    ZD_TRY(dout, ask("DO"));
    ZD_TRY(eo, ask("EO"));
    ZD_TRY(ai, ask("AI"));
    ZD_TRY(mm, ask("MM"));
    r.mst = mst;
    r.di = di;
    r.dout = dout;
    r.eo = eo;
    r.ai = ai;
    r.mm = mm;
    // All six replies are gathered before anything is decoded; MM is not checked, since decode
    // sets moveMode for any reply it gets, reading "INC" for every reply but "0".
    const StatusDecode::Status st = StatusDecode::decode(r);
    // Motion state and current both come from the one MST word, so a single check covers both and
    // names MST.
    if (!st.motionState || !st.currentTenths)
        return unreadable(s, "MST", mst);
    if (!st.inputs)
        return unreadable(s, "DI", di);
    if (!st.outputs)
        return unreadable(s, "DO", dout);
    if (!st.outputEnabled)
        return unreadable(s, "EO", eo);
    if (!st.analogInput)
        return unreadable(s, "AI", ai);
    const std::string state = *st.motionState;
    // Tenths to amperes: 15 becomes 1.5.
    const double current = *st.currentTenths / 10.0;
    const auto &inputs = *st.inputs;
    const auto &outputs = *st.outputs;
    const bool enabled = *st.outputEnabled;
    const int32_t analog = *st.analogInput;
    const std::string mode = *st.moveMode;
    ZD_CHECK(gaveWay());
    ZD_TRY(whole, program(s, -1));
    ZD_CHECK(gaveWay());
    ZD_TRY(t0, program(s, 0));
    ZD_CHECK(gaveWay());
    ZD_TRY(t1, program(s, 1));

    char amps[16];
    // %g drops trailing zeros: 1.5 prints "1.5", 2.0 prints "2" and 0 prints "0".
    std::snprintf(amps, sizeof amps, "%g", current);
    Reading out;
    out.text = s.name() + " position=" + std::to_string(position) + " state=" + state + " current=" + amps +
               " ai=" + std::to_string(analog) + " mode=" + mode + " di=" + bits(inputs.data(), 6) +
               " do=" + bits(outputs.data(), 2) + " eo=" + (enabled ? "1" : "0") + " program=" + whole.text() +
               " thread0=" + t0.text() + " thread1=" + t1.text();
    out.object = {{"device", s.name()},
                  {"position", position},
                  {"state", state},
                  {"current", current},
                  {"ai", analog},
                  {"mode", mode},
                  {"di", inputs},
                  {"do", outputs},
                  {"eo", enabled},
                  {"program", whole.object()},
                  {"threads", json::array({t0.object(), t1.object()})}};
    // Only threads 0 and 1 decide threadsLive; the whole program's state is shown but not judged.
    out.threadsLive = t0.live() || t1.live();
    return out;
}

Result<Reading> readPrograms(Session &s)
{
    ZD_TRY(whole, program(s, -1));
    ZD_TRY(t0, program(s, 0));
    ZD_TRY(t1, program(s, 1));
    Reading out;
    out.text = s.name() + " program=" + whole.text() + " thread0=" + t0.text() + " thread1=" + t1.text();
    out.object = {{"device", s.name()},
                  {"program", whole.object()},
                  {"threads", json::array({t0.object(), t1.object()})}};
    out.threadsLive = t0.live() || t1.live();
    return out;
}

Result<bool> axisStands(Session &s)
{
    ZD_TRY(mst, s.ask("MST"));
    StatusDecode::Replies r;
    r.mst = mst;
    const auto state = StatusDecode::decode(r).motionState;
    if (!state)
        return unreadable(s, "MST", mst);
    // Only "IDLE", which decode gives when none of the three tested motion bits is set, counts as
    // standing.
    return *state == "IDLE";
}

Outcome waitUntil(Session &s, bool threads, double timeout, const std::string &what)
{
    // The panel polls every 10 ms; so does a wait, to leave the device room.
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    for (;;) {
        // What still keeps a program from having ended, as last read.
        std::string still;
        // The state is read before the deadline is checked, so even a wait that has run out makes
        // one more reading and succeeds if that reading finds the end.
        ZD_TRY(ended, threads ? threadsStopped(s, still) : axisStands(s));
        if (ended)
            return done();
        if (s.waiter().interrupted()) {
            Fault f = s.interrupted();
            f.bareInterruption = true;
            return f;
        }
        if (Clock::now() >= deadline)
            return fault(Kind::TimedOut,
                         s.name() + ": " + (still.empty() ? what : still) + " after " + secondsText(timeout) + " s");
        // The pause serves the session's door while it waits, and an interruption during it is
        // caught on the next turn.
        pauseFor(s.waiter(), std::chrono::milliseconds(10), s.door());
    }
}

}  // namespace zenta::driver
