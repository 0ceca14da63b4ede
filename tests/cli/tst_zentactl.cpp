// zentactl as a process against real zenta-sim processes (lockstep, so that
// motion moves only when a test advances time): every command, its output,
// its exit statuses, bad input that must reach no device, and signals that
// must leave no axis running.
#include "Zentactl.h"

#include "zenta/lang/compiler.hpp"
#include "zenta/lang/program.hpp"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

using namespace clitest;
using simtest::SimProcess;

namespace {

// Both counters the simulator keeps of what reached it.
std::string reached(SimProcess &sim)
{
    // Joins the two counters into one string, so a single QCOMPARE against "connections=0
    // frames=0" proves zentactl neither opened the device nor sent it a frame, and a failure
    // prints both numbers at once.
    return "connections=" + sim.state("connections") + " frames=" + sim.state("frames");
}

// Time moves on in small steps until zentactl has ended, so that a wait in
// it sees the axis stand; bounded by the count of steps.
Result finishWhileAdvancing(QProcess &p, SimProcess &sim, int stepMs = 100, int steps = 600)
{
    // Each round gives zentactl up to 20 ms of real time to end, then moves simulated time on by
    // stepMs. With the defaults that is at most 600 × 100 ms = 60 s of device time, and about 600
    // × 20 ms = 12 s of real waiting plus the control round trips.
    for (int i = 0; i < steps && !p.waitForFinished(20); ++i)
        sim.ctl("advance " + std::to_string(stepMs));
    // If the steps ran out first, finish still waits up to kRunMs and then kills zentactl, which
    // makes the Result's exit -1 rather than a status.
    return Bench::finish(p);
}

// The axis moves: its position changes while time moves on.
bool axisMoves(SimProcess &sim)
{
    // Only meaningful because the simulators run in lockstep: position changes only when a test
    // advances time.
    const long before = number(sim, "px");
    // This advances the simulator's clock as a side effect, so two calls in a row move it on 400
    // ms.
    sim.ctl("advance 200");
    return number(sim, "px") != before;
}

}  // namespace

// Every test function and every data row gets a fresh Bench from init(), destroyed by cleanup().
// Device folder, work folder and simulators therefore never carry over from one row to the next. A
// test either runs zentactl to its end with run(), or starts a QProcess of its own when time must
// be advanced, a signal sent or standard output rearranged while it runs.
class ZentactlTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Bench> bench;

    // Needs the list of simulators to be non-empty. arrange("no simulator") clears it, and the
    // rows that use that situation do not call this afterwards.
    SimProcess &sim() { return *bench->sims.front(); }
    // An empty input still closes zentactl's standard input at once, so a command reading "-" sees
    // end of file rather than waiting.
    Result run(const QStringList &args, const QByteArray &input = {}) { return bench->run(args, input); }

    // The device state a row of the refusal tables names; `held` keeps a
    // connection that holds the device for as long as the row runs.
    void arrange(const QString &situation, simtest::Fd &held)
    {
        // Each branch puts sim1 in the state a table row names, either through zentactl itself or
        // through the simulator's control channel. An empty situation matches no branch and leaves
        // the device untouched. A failing QCOMPARE here returns only from this helper, which is
        // why its callers check QTest::currentTestFailed() before going on.
        if (situation == "output disabled")
            QCOMPARE(run({"output", "EO", "off"}).exit, 0);
        else if (situation == "analog")
            QCOMPARE(run({"send", "PA=2"}).out, QByteArray("OK\n"));
        else if (situation == "no simulator")
            bench->sims.clear();
        else if (situation == "second simulator")
            bench->startSim("sim2", "CFG02");
        else if (situation == "held") {
            // Starts at -1 so that a connectDevice which never sets it fails the comparison below.
            int granted = -1;
            // The value is stored in `held`, which the caller declares before calling this, so the
            // hold lasts until the end of that row.
            held.fd = sim().connectDevice(granted);
            // 1 is required: the hold must actually have been granted, or the "in use" rows would
            // test nothing.
            QCOMPARE(granted, 1);
        } else if (situation == "silent")
            QCOMPARE(sim().ctl("silent on"), std::string("OK"));
        else if (situation == "jogging")
            QCOMPARE(run({"send", "J+"}).exit, 0);
    }

private slots:
    // Runs before every test function and every data row. withOneDevice calls qFatal when a
    // temporary folder cannot be made, which ends the whole run instead of failing one row.
    void init() { bench = Bench::withOneDevice(); }

    // Members are destroyed in reverse order of declaration, so the simulator objects go before
    // the work and device folders are removed.
    void cleanup() { bench.reset(); }

    void versionAndHelp()
    {
        // Runs without a device; the counters are checked at the end.
        const Result v = run({"--version"});
        QCOMPARE(v.exit, 0);
        // One space in the trimmed output means exactly one word after "zentactl ": the program
        // name followed by a single version token, and nothing more.
        QVERIFY2(v.out.startsWith("zentactl ") && v.out.trimmed().count(' ') == 1, v.out.constData());
        const Result h = run({"--help"});
        QCOMPARE(h.exit, 0);
        // A command counts as listed only where it starts a help line indented by two spaces and
        // is followed by a space. A name that only appears inside another word or in a description
        // does not match.
        for (const char *command : {"list", "status", "move", "datum", "jog", "stop", "mode", "output", "var", "send",
                                    "settings", "store", "program", "wait"})
            QVERIFY2(h.out.contains(QByteArray("\n  ") + command + " "), command);
        // Neither --version nor --help may open the device folder's simulator or send it anything.
        QCOMPARE(reached(sim()), std::string("connections=0 frames=0"));
    }

    // Every kind of bad input: one line on standard error naming it, its
    // status, nothing on standard output, and nothing reaches the device.
    void badInputReachesNoDevice_data()
    {
        // The arguments given to zentactl, the status it must exit with, and a part of its one
        // line on standard error.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // The parser's errors, in the house style: one sentence naming the
        // argument and what it takes.
        QTest::newRow("no command") << QStringList{} << 1
                                    << "a command is missing: list, status, move, datum, jog, stop, mode, output, var, "
                                       "send, settings, store, program, wait or serve";
        // The message is matched as a substring, so long lists are given only as far as is needed
        // to pin the message down.
        QTest::newRow("unknown command") << QStringList{"bogus"} << 1 << "\"bogus\" is not a command: list, status,";
        QTest::newRow("unknown option, no command") << QStringList{"-d", "X", "--bogus"} << 1
                                                    << "\"--bogus\" is not an option: it takes -d, --jobs, --json,";
        // The unknown option is rejected even though a valid command follows it: global options
        // are checked before the command runs.
        QTest::newRow("unknown option before the command") << QStringList{"-d", "X", "--bogus", "status"} << 1
                                                           << "\"--bogus\" is not an option: it takes -d, --jobs, --json,";
        QTest::newRow("unknown option with a value before the command")
            << QStringList{"--bogus=3", "status", "--watch"} << 1 << "\"--bogus=3\" is not an option: it takes -d,";
        QTest::newRow("unknown option") << QStringList{"status", "--bogus"} << 1
                                        << "\"--bogus\" is not an option of status: it takes --watch or --count";
        // A command that takes no options rejects one rather than ignoring it.
        QTest::newRow("unknown option of a command without options")
            << QStringList{"var", "V1", "--count", "3"} << 1 << "\"--count\" is not an option of var: it takes none";
        QTest::newRow("unknown subcommand") << QStringList{"program", "bogus"} << 1
                                            << "program: \"bogus\" is not a command: check, download, verify, upload, run, stop, "
                                               "pause, cont or status";
        QTest::newRow("missing subcommand") << QStringList{"settings"} << 1 << "settings: a command is missing: get, set or diff";
        QTest::newRow("missing argument") << QStringList{"move"} << 1
                                          << "move: TARGET is missing: a whole number, the position";
        QTest::newRow("missing file") << QStringList{"settings", "set"} << 1
                                      << "settings set: FILE is missing: a settings file, or - for standard input";
        QTest::newRow("extra argument") << QStringList{"move", "10", "20"} << 1
                                        << "move: \"20\" is not expected: move takes TARGET";
        QTest::newRow("argument to a command that takes none") << QStringList{"list", "all"} << 1
                                                               << "list: \"all\" is not expected: list takes no argument";
        QTest::newRow("option without its value") << QStringList{"move", "10", "--speed"} << 1
                                                  << "move: --speed is given no value: it takes a speed from 1 to "
                                                     "6000000 pulses per second";
        QTest::newRow("-d without its value") << QStringList{"status", "-d"} << 1 << "-d is given no value: it takes a name";
        // A second -d names two devices, which jog cannot take, even when both name the same
        // device.
        QTest::newRow("-d twice for a one-device command") << QStringList{"-d", "CFG01", "-d", "CFG01", "jog", "+"}
                                                           << 1 << "jog takes one device";
        QTest::newRow("--retry twice") << QStringList{"--retry", "1", "--retry", "2", "status"} << 1
                                       << "--retry is given more than once";
        QTest::newRow("a switch given a value") << QStringList{"stop", "--abort=x"} << 1
                                                << "stop: --abort is a switch: it takes no value";
        // An empty -d (a script's empty variable) or a # without an index
        // names no device: it must not pick the only one listed.
        QTest::newRow("-d empty") << QStringList{"-d", "", "move", "100"} << 1 << "-d: \"\" names no device";
        // The # form needs a whole index after it; letters, nothing at all, or a sign all fail.
        QTest::newRow("-d # without a number") << QStringList{"-d", "#x", "status"} << 1
                                               << "-d: \"#x\" is not #N with N an index from list";
        QTest::newRow("-d # alone") << QStringList{"--device", "#", "stop"} << 1 << "-d: \"#\" is not #N";
        QTest::newRow("-d # negative") << QStringList{"-d", "#-1", "stop"} << 1 << "-d: \"#-1\" is not #N";
        // An empty output file name is refused rather than taken as "no -o".
        QTest::newRow("-o empty") << QStringList{"program", "upload", "-o", ""} << 1 << "-o: \"\" is not a file name";
        // Nor is any other option given empty taken for one left out.
        QTest::newRow("--for empty") << QStringList{"jog", "+", "--for", ""} << 1
                                     << "jog: --for: \"\" is no value: it takes a number of seconds from 0 to 3600";
        QTest::newRow("--count empty") << QStringList{"status", "--watch", "--count", ""} << 1
                                       << "status: --count: \"\" is no value";
        QTest::newRow("--speed empty") << QStringList{"move", "100", "--speed", ""} << 1 << "move: --speed: \"\" is no value";
        QTest::newRow("--timeout empty") << QStringList{"wait", "idle", "--timeout", ""} << 1
                                         << "wait: --timeout: \"\" is no value";
        QTest::newRow("--retry empty") << QStringList{"--retry", "", "status"} << 1 << "--retry: \"\" is no value";
        QTest::newRow("serve --listen empty") << QStringList{"serve", "--listen", ""} << 1
                                              << "serve: --listen: \"\" is no value";
        // TARGET must be a decimal integer that fits in 32 bits. 2147483648 is one above the
        // largest such value and -2147483649 one below the smallest. Fractions and the 0x form are
        // refused as well.
        QTest::newRow("fraction") << QStringList{"move", "1.5"} << 1 << "\"1.5\" is not a whole number";
        QTest::newRow("beyond 32 bits") << QStringList{"move", "2147483648"} << 1 << "\"2147483648\" is not a whole";
        QTest::newRow("below 32 bits") << QStringList{"move", "-2147483649"} << 1 << "\"-2147483649\" is not a whole";
        QTest::newRow("hexadecimal") << QStringList{"move", "0x10"} << 1 << "\"0x10\" is not a whole number";
        // Rejected while parsing, before any speed could be sent to the device.
        QTest::newRow("speed not a number, before any speed is sent")
            << QStringList{"move", "100", "--speed", "fast"} << 1 << "--speed: \"fast\"";
        QTest::newRow("acceleration beyond 32 bits")
            << QStringList{"datum", "--accel", "99999999999"} << 1 << "--accel: \"99999999999\"";
        // Variables run from V1 to V50; both ends just outside that range are refused, whether
        // read or set.
        QTest::newRow("variable V0") << QStringList{"var", "V0"} << 1 << "\"V0\" is not a variable V1 to V50";
        QTest::newRow("variable V51") << QStringList{"var", "V1", "V51=3"} << 1 << "\"V51=3\" is not a variable";
        QTest::newRow("variable value") << QStringList{"var", "V3=x"} << 1 << "V3: \"x\" is not a whole number";
        QTest::newRow("output word") << QStringList{"output", "DO3", "on"} << 1 << "\"DO3\" is not an output";
        // Only on/off or 1/0 are states; "2" names neither.
        QTest::newRow("output state") << QStringList{"output", "EO", "2"} << 1
                                      << "output: \"2\" is not a state: on or off (1 or 0)";
        QTest::newRow("mode word") << QStringList{"mode", "absolute"} << 1 << "\"absolute\" is not a move mode";
        QTest::newRow("jog direction") << QStringList{"jog", "up"} << 1 << "\"up\" is not a direction";
        QTest::newRow("jog longer than an hour")
            << QStringList{"jog", "+", "--for", "100000"} << 1 << "--for: \"100000\" is not a number of seconds from 0 to 3600";
        // Threads are 0, 1 or "all" (as programRunControl uses them), so "2" and an empty string
        // are refused.
        QTest::newRow("thread") << QStringList{"program", "run", "2"} << 1 << "\"2\" is not a program thread";
        QTest::newRow("thread empty") << QStringList{"program", "cont", ""} << 1 << "\"\" is not a program thread";
        QTest::newRow("wait word") << QStringList{"wait", "moving"} << 1 << "\"moving\" is not idle or stopped";
        // Only the option name is matched here, so this row fixes the rejection and not its
        // wording.
        QTest::newRow("negative timeout") << QStringList{"wait", "idle", "--timeout", "-1"} << 1 << "--timeout";
        // These pairs check options that only mean something together with another option.
        QTest::newRow("count without watch") << QStringList{"status", "--count", "2"} << 1
                                             << "status: --count is taken only with --watch";
        QTest::newRow("timeout without wait") << QStringList{"move", "5", "--timeout", "3"} << 1
                                              << "move: --timeout is taken only with --wait";
        // Speed and acceleration within the device's ranges, or nothing is sent.
        QTest::newRow("negative speed") << QStringList{"move", "100", "--speed", "-5"} << 1
                                        << "--speed: \"-5\" is not a speed from 1 to 6000000 pulses per second";
        QTest::newRow("speed 0") << QStringList{"datum", "--speed", "0"} << 1 << "--speed: \"0\" is not a speed";
        QTest::newRow("speed beyond the device's") << QStringList{"jog", "+", "--speed", "6000001"} << 1
                                                   << "--speed: \"6000001\" is not a speed from 1 to 6000000";
        QTest::newRow("acceleration beyond the device's")
            << QStringList{"move", "100", "--accel", "70000"} << 1
            << "--accel: \"70000\" is not an acceleration time from 1 to 65535 milliseconds";
        QTest::newRow("acceleration 0") << QStringList{"datum", "--accel", "0", "--wait"} << 1
                                        << "--accel: \"0\" is not an acceleration time";
        QTest::newRow("retry") << QStringList{"--retry", "soon", "status"} << 1 << "--retry: \"soon\"";
        // 65 characters are one more than a 64-character frame holds; the row builds the command
        // from 65 'A's.
        QTest::newRow("command longer than a frame")
            << QStringList{"send", QString(65, 'A')} << 1 << "65 characters, more than the 64 of a frame";
        // The command holds a character outside Latin-1; the message names its code point.
        QTest::newRow("text Latin-1 cannot hold")
            << QStringList{"send", QString::fromUtf8("DN=CFG\u20ac1")} << 1 << "U+20AC";
        // File problems exit with 2, as device refusals do, not with 1: the command line itself is
        // well formed.
        QTest::newRow("settings file missing") << QStringList{"settings", "set", "missing.ini"} << 2 << "missing.ini";
        QTest::newRow("settings file invalid")
            << QStringList{"settings", "set", "bad.ini"} << 2 << "line 5, key \"Microstep\": \"8\" is not one of";
        QTest::newRow("program missing") << QStringList{"program", "download", "none.prg"} << 2 << "none.prg";
        QTest::newRow("program that does not compile")
            << QStringList{"program", "download", "bad.prg"} << 2 << "bad.prg:2: unknown command FOO";
        QTest::newRow("compiled file cut short")
            << QStringList{"program", "download", "cut.txt"} << 2 << "announces 3 compiled lines";
        // Exit 3: the name matches no listed device.
        QTest::newRow("a device that is not there") << QStringList{"-d", "CFG09", "status"} << 3 << "no device CFG09";
    }
    void badInputReachesNoDevice()
    {
        // The three files below are written for every row, but only the rows that name them read
        // them. missing.ini and none.prg are never written.
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, message);
        // Only the Microstep value differs from the panel's file, so that line alone fails.
        writeFile(bench->file("bad.ini"), QByteArray(kSettingsFile).replace("Microstep=2", "Microstep=8"));
        writeFile(bench->file("bad.prg"), "X1000\r\nFOO\r\n");
        // The header announces 3 lines but only 2 follow.
        writeFile(bench->file("cut.txt"), "COMPILE OK 3 lines\r\n1 X1\r\n2 X2\r\n");
        const Result r = run(args);
        QCOMPARE(r.exit, status);
        // The error is exactly one line, whatever kind of input failed.
        QCOMPARE(r.errLines().size(), 1);
        QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
        QCOMPARE(r.out, QByteArray());
        // Even the row naming a device that does not exist must not connect to sim1.
        QCOMPARE(reached(sim()), std::string("connections=0 frames=0"));
    }

    void statusReadsEverythingTheMainWindowShows()
    {
        sim().ctl("di 37");  // DI1, DI3, DI6
        // Read back as "ai" below.
        sim().ctl("ai 700");
        QCOMPARE(run({"output", "DO2", "on"}).exit, 0);
        QCOMPARE(run({"mode", "inc"}).exit, 0);
        // In INC mode from position 0, this makes 250 the target the status below must report.
        QCOMPARE(run({"move", "250", "--speed", "100000"}).exit, 0);
        // 5 s of device time is enough for the 250 pulses at 100000 per second, so the axis stands
        // and reads IDLE.
        sim().ctl("advance 5000");
        const Result r = run({"--json", "status"});
        QCOMPARE(r.exit, 0);
        // --json status is exactly one line: one object.
        QCOMPARE(r.out.count('\n'), 1);
        const QJsonObject s = jsonOf(r.out);
        QCOMPARE(s["device"].toString(), QString("CFG01"));
        QVERIFY(s["position"].isDouble());
        // Position must be a JSON number, not a string, as the isDouble check above requires.
        QCOMPARE(s["position"].toInteger(), 250);
        QCOMPARE(s["state"].toString(), QString("IDLE"));
        // Standing still the idle current flows: P8 = 5, half an ampere.
        QCOMPARE(s["current"].toDouble(), 0.5);
        QCOMPARE(s["ai"].toInteger(), 700);
        QCOMPARE(s["mode"].toString(), QString("INC"));
        // Follows from "di 37": DI1, DI3 and DI6 are on, with index 0 being DI1.
        QCOMPARE(s["di"].toArray(), (QJsonArray{true, false, true, false, false, true}));
        // Only DO2 was switched on; index 0 is DO1.
        QCOMPARE(s["do"].toArray(), (QJsonArray{false, true}));
        // EO was never switched off on this fresh simulator.
        QCOMPARE(s["eo"].toBool(), true);
        // No program has been downloaded or run; each program and thread entry still carries an
        // index.
        QCOMPARE(s["program"].toObject()["status"].toString(), QString("idle"));
        QVERIFY(s["program"].toObject()["index"].isDouble());
        const QJsonArray threads = s["threads"].toArray();
        QCOMPARE(threads.size(), 2);
        for (const auto &t : threads) {
            QCOMPARE(t.toObject()["status"].toString(), QString("idle"));
            QVERIFY(t.toObject()["index"].isDouble());
        }

        // While it moves: the state and the run current (P6 = 10, one ampere).
        QCOMPARE(run({"send", "J+"}).exit, 0);
        // After 1 s of device time the jog has reached its constant speed, which status reports as
        // CONST.
        sim().ctl("advance 1000");
        const QJsonObject moving = jsonOf(run({"--json", "status"}).out);
        QCOMPARE(moving["state"].toString(), QString("CONST"));
        QCOMPARE(moving["current"].toDouble(), 1.0);
        const Result text = run({"status"});
        QCOMPARE(text.exit, 0);
        // The text form holds the same readings as key=value pairs. di and do are the JSON arrays
        // written as digits, first input first.
        QVERIFY2(text.out.startsWith("CFG01 position=") && text.out.contains(" state=CONST current=1 ai=700 mode=INC "
                                                                              "di=101001 do=01 eo=1 program=idle/"),
                 text.out.constData());
        // Ends the jog started by send.
        QCOMPARE(run({"stop", "--abort"}).exit, 0);
    }

    void watchGivesOneObjectPerReading()
    {
        // --count 3 ends the watch after three readings, so zentactl exits by itself.
        const Result r = run({"status", "--watch", "--count", "3", "--json"});
        QCOMPARE(r.exit, 0);
        // Trimming drops the final newline, so three readings must give exactly three lines, each
        // its own object.
        const QList<QByteArray> lines = r.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        for (const QByteArray &l : lines)
            QCOMPARE(jsonOf(l)["device"].toString(), QString("CFG01"));
        // 13 exchanges a reading, nothing else.
        QCOMPARE(sim().state("frames"), std::to_string(3 * 13));
    }

    // Each command against the device: what it answers, and what it did.
    void everyCommand_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("output");  // a part of standard output
        QTest::addColumn<QString>("key");     // a key of the simulator's state afterwards
        QTest::addColumn<QString>("value");
        // Tab-separated: the index, the name and the product (both CFG01 here, since startSim was
        // given no product), and the serial sim1. Listing sends no frame.
        QTest::newRow("list") << QStringList{"list"} << "0\tCFG01\tCFG01\tsim1\n" << "frames" << "0";
        // The target key holds the position the move was sent to.
        QTest::newRow("move") << QStringList{"move", "-250"} << "CFG01: X-250 sent" << "target" << "-250";
        QTest::newRow("move with speed") << QStringList{"move", "7", "--speed", "2000", "--accel", "50"}
                                         << "X7 sent" << "hspd" << "2000";
        // From position 0 the datum goes nowhere, but --wait still needs the device's clock
        // advanced to see the axis stand.
        QTest::newRow("datum") << QStringList{"datum", "--wait"} << "X0 done, position 0" << "px" << "0";
        QTest::newRow("mode inc") << QStringList{"mode", "INC"} << "mode INC" << "mm" << "1";
        QTest::newRow("output EO off") << QStringList{"output", "eo", "off"} << "EO off" << "eo" << "0";
        QTest::newRow("output DO1 on") << QStringList{"output", "DO1", "on"} << "DO1 on" << "do" << "1";
        // Each row starts with a fresh simulator, so "do" shows this row's output alone: 1 for
        // DO1, 2 for DO2.
        QTest::newRow("output DO2 1") << QStringList{"output", "DO2", "1"} << "DO2 on" << "do" << "2";
        QTest::newRow("output EO 0") << QStringList{"output", "EO", "0"} << "EO off" << "eo" << "0";
        // State words are taken in any case.
        QTest::newRow("output EO OFF") << QStringList{"output", "EO", "OFF"} << "EO off" << "eo" << "0";
        // One frame sets V7 and one reads it back.
        QTest::newRow("var set and read") << QStringList{"var", "V7=-12", "V7"} << "V7=-12\n" << "frames" << "2";
        QTest::newRow("send") << QStringList{"send", "VER"} << "V113BLSA\n" << "frames" << "1";
        QTest::newRow("send a set") << QStringList{"send", "HSPD=1234"} << "OK\n" << "hspd" << "1234";
        QTest::newRow("stop") << QStringList{"stop"} << "STOP sent" << "frames" << "1";
        // A program status takes 6 exchanges; waiting for idle on a standing axis takes 1, and
        // waiting for stopped takes 4.
        QTest::newRow("program status") << QStringList{"program", "status"}
                                        << "program=idle/0 thread0=idle/0 thread1=idle/0" << "frames" << "6";
        QTest::newRow("wait idle") << QStringList{"wait", "idle"} << "the axis stands" << "frames" << "1";
        QTest::newRow("wait stopped") << QStringList{"wait", "stopped"} << "no thread runs or is paused" << "frames"
                                      << "4";
        QTest::newRow("store") << QStringList{"store"} << "CFG01: Store to Flash done!\n" << "frames" << "1";
    }
    // Every row goes through finishWhileAdvancing, even the rows that do not wait, because only
    // datum --wait needs time to move on and advancing does no harm to the others.
    void everyCommand()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, output);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QProcess p;
        bench->start(p, args);
        const Result r = finishWhileAdvancing(p, sim());
        // The message shown on failure is zentactl's standard error.
        QVERIFY2(r.exit == 0, r.err.constData());
        QVERIFY2(QString::fromUtf8(r.out).contains(output), r.out.constData());
        // The simulator's state is read after zentactl has ended, so it shows what the command
        // left behind.
        QCOMPARE(sim().state(key.toStdString()), value.toStdString());
    }

    void variablesAllAndJson()
    {
        // Two sets in one call; every other variable keeps its power-up value of 0.
        QCOMPARE(run({"var", "V2=5", "V50=-7"}).exit, 0);
        // With no arguments var reads all 50 variables, one Vn=value line each, from V1 to V50.
        const Result all = run({"var"});
        QCOMPARE(all.exit, 0);
        const QList<QByteArray> lines = all.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 50);
        QCOMPARE(lines[0], QByteArray("V1=0"));
        QCOMPARE(lines[1], QByteArray("V2=5"));
        QCOMPARE(lines[49], QByteArray("V50=-7"));
        // Reads and sets can be mixed in one call; --json groups them under "read" and "set" with
        // lowercase variable names.
        const QJsonObject o = jsonOf(run({"--json", "var", "V2", "V3=9"}).out);
        QCOMPARE(o["read"].toObject()["v2"].toInteger(), 5);
        QCOMPARE(o["set"].toObject()["v3"].toInteger(), 9);
    }

    void exitStatuses_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // An empty situation arranges nothing, and an empty message means standard error must stay
        // empty.
        QTest::newRow("0 success") << "" << QStringList{"status"} << 0 << "";
        QTest::newRow("2 refused") << "output disabled" << QStringList{"move", "100"} << 2
                                   << "CFG01 refused \"X100\": ?DISABLED";
        // The device's control mode is analog, so the jog is refused with the advice and the
        // device's own answer to "PA".
        QTest::newRow("2 analog control") << "analog" << QStringList{"jog", "+"} << 2
                                          << "Turn on USB Control to move. (CFG01 answers \"PA\" with \"2\")";
        QTest::newRow("3 no device at all") << "no simulator" << QStringList{"status"} << 3 << "no device is listed";
        // With two devices listed and no -d, zentactl names each device with its index rather than
        // picking one.
        QTest::newRow("4 two devices, none chosen") << "second simulator" << QStringList{"status"} << 4
                                                    << "several devices are listed, choose one with -d: CFG01 (#0), "
                                                       "CFG02 (#1)";
        QTest::newRow("5 in use") << "held" << QStringList{"status"} << 5
                                  << "device CFG01 is in use by another program";
        // --retry takes seconds; 0.3 s of refusals still ends with exit 5, and the message names
        // that time.
        QTest::newRow("5 in use after --retry") << "held" << QStringList{"--retry", "0.3", "status"} << 5
                                                << "stayed busy for the 0.3 s of --retry";
        // The silent device is named by the first query that got no reply.
        QTest::newRow("6 silent") << "silent" << QStringList{"status"} << 6
                                  << "CFG01 stopped answering (no reply to \"PX\")";
        // The jog started by arrange never ends by itself, so the wait must run out after 0.2 s
        // with exit 7.
        QTest::newRow("7 wait timed out") << "jogging" << QStringList{"wait", "idle", "--timeout", "0.2"} << 7
                                          << "the axis still moves after 0.2 s";
    }
    void exitStatuses()
    {
        QFETCH(QString, situation);
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, message);
        // Declared before arrange so that a hold made there lasts through the run below; it ends
        // when the row returns.
        simtest::Fd held;
        arrange(situation, held);
        // Stops the row if arrange failed, since a QCOMPARE inside arrange returned only from
        // arrange.
        QVERIFY(!QTest::currentTestFailed());
        const Result r = run(args);
        // Standard error is shown on failure, since it usually says why the status differs.
        QVERIFY2(r.exit == status, r.err.constData());
        if (message.isEmpty())
            QCOMPARE(r.err, QByteArray());
        else {
            QCOMPARE(r.errLines().size(), 1);
            QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
        }
    }

    void retryWaitsForTheDeviceToBeFree()
    {
        int granted = -1;
        // The hold is kept in a unique_ptr so that it can be let go at a chosen moment with
        // reset().
        auto held = std::make_unique<simtest::Fd>(sim().connectDevice(granted));
        QCOMPARE(granted, 1);
        // Read after the hold was granted, so the holder's own connection is not counted among
        // zentactl's attempts.
        const long offered = number(sim(), "connections");
        QProcess p;
        // 20 s of --retry leave room for the two refused attempts and for the one that follows the
        // release.
        bench->start(p, {"--retry", "20", "var", "V1=4"});
        // Let go once zentactl has been turned away at least twice.
        QTRY_VERIFY_WITH_TIMEOUT(number(sim(), "connections") >= offered + 2, kRunMs);
        // Releasing the hold lets zentactl's next attempt through.
        held.reset();
        const Result r = Bench::finish(p);
        QVERIFY2(r.exit == 0, r.err.constData());
        // V1=4 read back proves the retried command actually reached the device.
        QCOMPARE(run({"var", "V1"}).out, QByteArray("V1=4\n"));
    }

    void twoDevicesChosenByNameOrIndex()
    {
        // The second device runs in lockstep as well, with serial sim2 and name CFG02.
        SimProcess &second = bench->startSim("sim2", "CFG02");
        const QJsonObject listed = jsonOf(run({"--json", "list"}).out);
        const QJsonArray devices = listed["devices"].toArray();
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices[1].toObject()["index"].toInt(), 1);
        QCOMPARE(devices[1].toObject()["name"].toString(), QString("CFG02"));
        // startSim was given no product, so the product published is the name.
        QCOMPARE(devices[1].toObject()["product"].toString(), QString("CFG02"));

        QCOMPARE(run({"-d", "CFG02", "var", "V1=22"}).exit, 0);
        // --device is taken after the command as well as before it, and #0 is the index that list
        // shows.
        QCOMPARE(run({"var", "V1=11", "--device", "#0"}).exit, 0);
        QCOMPARE(run({"-d", "#1", "var", "V1"}).out, QByteArray("V1=22\n"));
        // Names are matched without regard to case: "cfg01" picks CFG01.
        QCOMPARE(run({"-d", "cfg01", "var", "V1"}).out, QByteArray("V1=11\n"));
        QCOMPARE(jsonOf(run({"--json", "-d", "CFG02", "status"}).out)["device"].toString(), QString("CFG02"));
        // Only what was meant for it: a set, a read and one status reading of 13 exchanges.
        QCOMPARE(second.state("frames"), std::string("15"));
    }

    // A signal ends jog and move --wait, and the axis gets its STOP first.
    void signalStopsTheAxis_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("status");
        // A jog ended by a signal exits 0, since ending is how a jog finishes. move --wait and
        // datum --wait exit 128 plus the signal number, e.g. 130 where SIGINT is 2.
        QTest::newRow("jog, SIGINT") << QStringList{"jog", "+", "--speed", "2000"} << int(SIGINT) << 0;
        QTest::newRow("jog, SIGTERM") << QStringList{"jog", "-"} << int(SIGTERM) << 0;
        // A target this far away cannot be reached during the test, so the axis is still moving
        // when the signal lands.
        QTest::newRow("move --wait, SIGINT") << QStringList{"move", "100000000", "--wait", "--speed", "1000"}
                                             << int(SIGINT) << 128 + SIGINT;
        QTest::newRow("move --wait, SIGTERM") << QStringList{"move", "-100000000", "--wait"} << int(SIGTERM)
                                              << 128 + SIGTERM;
        QTest::newRow("datum --wait, SIGINT") << QStringList{"datum", "--wait"} << int(SIGINT) << 128 + SIGINT;
    }
    void signalStopsTheAxis()
    {
        QFETCH(QStringList, args);
        QFETCH(int, signal);
        QFETCH(int, status);
        // Starting from 0, a datum would stand at once, and there would be no motion for the
        // signal to stop.
        if (args.first() == "datum") {
            // Somewhere far from 0, for the datum to have a way to go.
            QCOMPARE(run({"send", "PX=5000000"}).exit, 0);
        }
        // Started as a QProcess of its own so that the test can signal it while it runs.
        QProcess p;
        bench->start(p, args);
        QVERIFY(p.waitForStarted(kRunMs));
        // Moving, as far as the device is concerned.
        QTRY_VERIFY_WITH_TIMEOUT(number(sim(), "mst") % 8 != 0, kRunMs);
        // Also checks that the position changes, not just the state. This advances device time by
        // 200 ms.
        QVERIFY(axisMoves(sim()));
        // kill() is used rather than QProcess::terminate so that SIGINT rows can be sent too.
        QCOMPARE(::kill(pid_t(p.processId()), signal), 0);
        // The result is collected before the axis is checked, so the STOP that zentactl sends on
        // the signal has already gone out.
        const Result r = Bench::finish(p);
        QVERIFY2(r.exit == status, r.err.constData());
        // STOP decelerates: after a while the axis stands for good.
        sim().ctl("advance 10000");
        QCOMPARE(number(sim(), "mst") % 8, 0L);
        // Neither the state nor the position may change any more.
        QVERIFY(!axisMoves(sim()));
    }

    // Ended by its time, a jog stops the axis just the same.
    void jogForSecondsStops()
    {
        QProcess p;
        // --for counts zentactl's own time, so this ends without the test advancing the simulator.
        bench->start(p, {"jog", "+", "--for", "0.3"});
        QVERIFY(p.waitForStarted(kRunMs));
        const Result r = Bench::finish(p);
        QVERIFY2(r.exit == 0, r.err.constData());
        // The report names both the end of the jog and the STOP that followed it.
        QVERIFY2(r.out.contains("J+ ended, STOP sent"), r.out.constData());
        // Lets the deceleration finish before checking that the axis stands.
        sim().ctl("advance 10000");
        QVERIFY(!axisMoves(sim()));
    }

    void moveWaitReturnsWhenTheAxisStands()
    {
        QProcess p;
        // At 1000 pulses per second the 3000 pulses take at least 3 s of device time, that is 30
        // or more of finishWhileAdvancing's 100 ms steps.
        bench->start(p, {"--json", "move", "3000", "--wait", "--speed", "1000", "--accel", "100"});
        const Result r = finishWhileAdvancing(p, sim());
        QVERIFY2(r.exit == 0, r.err.constData());
        const QJsonObject o = jsonOf(r.out);
        // The JSON object names the command exactly as it was sent, and the position where the
        // wait ended.
        QCOMPARE(o["command"].toString(), QString("X3000"));
        QCOMPARE(o["position"].toInteger(), 3000);
        // The simulator agrees that the axis stands at the target.
        QCOMPARE(sim().state("px"), std::string("3000"));
    }

    // A wait that runs out stops the move it was waiting for.
    void moveWaitTimeoutStops()
    {
        // No one advances device time, so the axis cannot reach a target this far away in 0.2 s
        // and the wait must run out.
        const Result r = run({"move", "100000000", "--wait", "--timeout", "0.2"});
        QCOMPARE(r.exit, 7);
        // The message says the STOP went out after the timeout.
        QVERIFY2(r.err.contains("STOP sent after 0.2 s"), r.err.constData());
        sim().ctl("advance 10000");
        // After the deceleration the axis must stand, so the timeout did stop the move.
        QVERIFY(!axisMoves(sim()));
    }

    void programDownloadRunWaitUpload()
    {
        // Two threads: PRG 0 counts V1 up to 5 with a 100 ms delay each time round, and PRG 1 sets
        // V2 to 7, moves to 500 and waits for the move.
        const QByteArray source = "PRG 0\r\nV1=0\r\nWHILE V1<5\r\n  V1=V1+1\r\n  DELAY=100\r\nENDWHILE\r\nEND\r\n"
                                  "PRG 1\r\nV2=7\r\nX500\r\nWAITX\r\nEND\r\n";
        writeFile(bench->file("count.prg"), source);
        const Result check = run({"program", "check", "count.prg"});
        QVERIFY2(check.exit == 0, check.err.constData());
        QVERIFY2(check.out.contains("count.prg: 12 compiled lines"), check.out.constData());
        // "check" compiles locally; the simulator's frame counter stays at 0.
        QCOMPARE(sim().state("frames"), std::string("0"));  // checking needs no device

        const Result down = run({"--json", "program", "download", "count.prg"});
        QVERIFY2(down.exit == 0, down.err.constData());
        // The compiled line count in the JSON object matches check's report and the simulator's
        // line count.
        QCOMPARE(jsonOf(down.out)["lines"].toInt(), 12);
        QCOMPARE(sim().state("lines"), std::string("12"));

        QCOMPARE(run({"program", "run", "all"}).exit, 0);
        // The state recorded for thread 0 once both threads run.
        QCOMPARE(sim().state("sastat"), std::string("1"));
        // Refused, with the device's reason, while a thread runs.
        const Result refused = run({"program", "download", "count.prg"});
        QCOMPARE(refused.exit, 2);
        QVERIFY2(refused.err.contains("A program runs or is paused on the device"), refused.err.constData());

        QProcess wait;
        bench->start(wait, {"wait", "stopped"});
        // Both threads need device time: the five 100 ms delays of thread 0, and the move to 500
        // of thread 1.
        const Result waited = finishWhileAdvancing(wait, sim());
        QVERIFY2(waited.exit == 0, waited.err.constData());
        // Both threads ran to the end: the loop left V1 at 5, and thread 1 set V2.
        QCOMPARE(run({"var", "V1", "V2"}).out, QByteArray("V1=5\nV2=7\n"));
        QCOMPARE(sim().state("px"), std::string("500"));

        // Back as program text, which compiles to the very same program.
        const Result up = run({"program", "upload"});
        QVERIFY2(up.exit == 0, up.err.constData());
        // Upload need not give back the source text: both texts are compiled with the project's
        // compiler, and their formatted code must be equal.
        QCOMPARE(zenta::lang::formatCompiled(zenta::lang::compile(up.out.toStdString()).program.code),
                 zenta::lang::formatCompiled(zenta::lang::compile(source.toStdString()).program.code));
        QCOMPARE(run({"program", "upload", "-o", "back.prg"}).exit, 0);
        // -o writes the same bytes that go to standard output without it.
        QCOMPARE(readFile(bench->file("back.prg")), up.out);

        // A compiled file goes as it is: the upload's own, for one.
        writeFile(bench->file("compiled.txt"),
                  "1 V1=1\r\n2 X-40\r\n");
        QCOMPARE(run({"program", "download", "compiled.txt"}).exit, 0);
        QCOMPARE(sim().state("lines"), std::string("2"));
    }

    void programRunControl_data()
    {
        QTest::addColumn<QStringList>("args");
        // The text expected between "CFG01: " and " sent", followed by the sastat0 and sastat1
        // states the simulator holds afterwards.
        QTest::addColumn<QString>("sent");  // the commands, as zentactl reports them
        QTest::addColumn<QString>("sastat0");
        QTest::addColumn<QString>("sastat1");
        // Only the command in args runs here; the setup is chosen by the row's name at the "run
        // all" and "pause, cont" checks below.
        QTest::newRow("run 0") << QStringList{"run", "0"} << "SR0=1" << "1" << "0";
        QTest::newRow("run all, pause 1") << QStringList{"pause", "1"} << "SR1=2, ABORT" << "1" << "2";
        QTest::newRow("run all, pause all") << QStringList{"pause"} << "SR=2" << "2" << "2";
        QTest::newRow("run all, stop 0") << QStringList{"stop", "0"} << "SR0=0, ABORT" << "0" << "1";
        QTest::newRow("run all, stop") << QStringList{"stop", "all"} << "SR=0, ABORT" << "0" << "0";
        QTest::newRow("run all, pause, cont 0") << QStringList{"cont", "0"} << "SR0=3" << "1" << "2";
    }
    void programRunControl()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, sent);
        QFETCH(QString, sastat0);
        QFETCH(QString, sastat1);
        // Two threads that loop forever, so they keep running until stopped.
        writeFile(bench->file("loop.prg"), "PRG 0\r\nl:\r\nV1=V1+1\r\nGOTO l\r\nEND\r\n"
                                           "PRG 1\r\nm:\r\nV2=V2+1\r\nGOTO m\r\nEND\r\n");
        QCOMPARE(run({"program", "download", "loop.prg"}).exit, 0);
        // The setup depends on the data tag's wording: a renamed row changes what runs before the
        // command.
        const QString name = QTest::currentDataTag();
        if (name.startsWith("run all"))
            QCOMPARE(run({"program", "run", "all"}).exit, 0);
        if (name.contains("pause, cont"))
            QCOMPARE(run({"program", "pause"}).exit, 0);
        // args are the words after "program".
        const Result r = run(QStringList{"program"} + args);
        QVERIFY2(r.exit == 0, r.err.constData());
        // Compared whole: one line naming the device and every command sent.
        QCOMPARE(QString::fromUtf8(r.out), "CFG01: " + sent + " sent\n");
        QCOMPARE(sim().state("sastat0"), sastat0.toStdString());
        QCOMPARE(sim().state("sastat1"), sastat1.toStdString());
        // Ends every thread before cleanup.
        QCOMPARE(run({"program", "stop"}).exit, 0);
    }

    void settingsSetReadsBackAndStores()
    {
        writeFile(bench->file("s.ini"), kSettingsFile);
        // --store stores the values to flash once they have all read back.
        const Result r = run({"settings", "set", "s.ini", "--store"});
        QVERIFY2(r.exit == 0, r.err.constData());
        QVERIFY2(r.out.contains("every value reads back as sent") && r.out.contains("Store to Flash done!"),
                 r.out.constData());
        // Stored: the values outlive a power cycle.
        QCOMPARE(sim().ctl("power-cycle"), std::string("OK"));
        // p6 is 15 because RunCurrent=1.5 counts ten to the ampere, as the status test's "P6 = 10,
        // one ampere" shows.
        for (const auto &[key, value] : {std::pair{"p6", "15"}, {"p8", "21"}, {"p9", "2"}, {"pa", "1"}, {"pb", "250"},
                                         {"pol", "1"}, {"doboot", "2"}, {"sload", "2"}})
            QCOMPARE(sim().state(key), std::string(value));

        // Back out: the same file, byte for byte, on standard output.
        const Result got = run({"settings", "get", "-"});
        QCOMPARE(got.exit, 0);
        QCOMPARE(got.out, kSettingsFile);
        // And in from standard input, with another device ID: kept, as the
        // panel keeps it on a No; set, for the next power-up, with --rename.
        const QByteArray other = QByteArray(kSettingsFile).replace("DeviceName=01", "DeviceName=07");
        const Result kept = run({"settings", "set", "-"}, other);
        QVERIFY2(kept.exit == 0, kept.err.constData());
        QVERIFY2(kept.out.contains("CFG01 keeps its device ID 01 (the file has 07; --rename sets it)"),
                 kept.out.constData());
        // Without --rename the ID waiting for the next power-up stays the one in use.
        QCOMPARE(sim().state("pending"), std::string("CFG01"));
        // With --rename, CFG07 waits for the next power-up while the device still answers as
        // CFG01.
        const Result renamed = run({"settings", "set", "-", "--rename"}, other);
        QVERIFY2(renamed.exit == 0, renamed.err.constData());
        QVERIFY(renamed.out.contains("CFG01: Device ID Set.  Perform store to flash and reset power"));
        QCOMPARE(sim().state("pending"), std::string("CFG07"));
        // Stored as well: no advice to store, only what is so, each line
        // named for its device.
        const Result stored = run({"settings", "set", "-", "--rename", "--store"}, other);
        QVERIFY2(stored.exit == 0, stored.err.constData());
        // With --store the advice to store is left out, and all three lines begin with the
        // device's name.
        QCOMPARE(stored.out, QByteArray("CFG01: settings set, every value reads back as sent\n"
                                        "CFG01: Store to Flash done!\n"
                                        "CFG01: Device ID Set and stored: the device is CFG07 from its next power-up.\n"));
        QCOMPARE(sim().ctl("power-cycle"), std::string("OK"));
        // After the power cycle the device answers DN with its new ID.
        QCOMPARE(run({"send", "DN"}).out, QByteArray("CFG07\n"));
    }

    void settingsThatDoNotReadBackAreReported()
    {
        // The device takes no such time-out: refused, reported, and not stored.
        writeFile(bench->file("s.ini"), QByteArray(kSettingsFile).replace("TimeOut=250", "TimeOut=soon"));
        const Result r = run({"settings", "set", "s.ini", "--store"});
        QCOMPARE(r.exit, 2);
        // Refusal, read-back and "nothing stored" are reported together on one line.
        QCOMPARE(r.errLines().size(), 1);
        QVERIFY2(r.err.contains("\"PB=soon\" refused: ?SYNTAX") && r.err.contains("TimeOut (PB) reads back \"100\", "
                                                                                 "not \"soon\"")
                     && r.err.contains("nothing stored"),
                 r.err.constData());
        QCOMPARE(sim().ctl("power-cycle"), std::string("OK"));
        // Had the file been stored, p6 would read 15 here; it stays at 10.
        QCOMPARE(sim().state("p6"), std::string("10"));
    }

    void storeKeepsWhatTheDeviceHolds()
    {
        // Set live only; the store below makes it outlast a power cycle.
        QCOMPARE(run({"send", "P6=3"}).exit, 0);
        const Result r = run({"store"});
        QVERIFY2(r.exit == 0, r.err.constData());
        QCOMPARE(r.out, QByteArray("CFG01: Store to Flash done!\n"));
        // Set but not stored, so the power cycle loses it and p6 reads 3 again.
        QCOMPARE(run({"send", "P6=7"}).exit, 0);
        QCOMPARE(sim().ctl("power-cycle"), std::string("OK"));
        QCOMPARE(sim().state("p6"), std::string("3"));
    }

    // A file is replaced whole; nothing is left beside it.
    void settingsGetReplacesAFile()
    {
        // Control mode and run current are changed first so that the saved file shows values read
        // from the device, not defaults.
        QCOMPARE(run({"send", "PA=2"}).exit, 0);
        QCOMPARE(run({"send", "P6=20"}).exit, 0);
        // The file exists beforehand with other content.
        writeFile(bench->file("s.ini"), "old");
        const Result r = run({"--json", "settings", "get", "s.ini"});
        QVERIFY2(r.exit == 0, r.err.constData());
        const QByteArray saved = readFile(bench->file("s.ini"));
        QVERIFY2(saved.contains("\r\nRunCurrent=2.0\r\n") && saved.contains("\r\nControlMode=Analog\r\n"),
                 saved.constData());
        const QJsonObject o = jsonOf(r.out);
        // The JSON object holds the settings under lowercase keys, with the values as text, and
        // the file name as given.
        QCOMPARE(o["settings"].toObject()["runcurrent"].toString(), QString("2.0"));
        QCOMPARE(o["file"].toString(), QString("s.ini"));
        // Hidden files count as well: the work folder holds s.ini and nothing else after the save.
        QCOMPARE(QDir(bench->work.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"s.ini"});
        // Where no file can be made, it says so and leaves nothing.
        const Result nowhere = run({"settings", "get", "no/such/folder/s.ini"});
        QCOMPARE(nowhere.exit, 2);
        QVERIFY2(nowhere.err.contains("the settings were not saved"), nowhere.err.constData());
    }

    // A file whose every line passes the file's own rules but which the
    // device refuses in part must not leave the driver half set: the run
    // current, polarity and auto-run it holds must not reach the live
    // driver while zentactl reports failure.
    void aRefusedFileLeavesTheLiveDriverAsItWas_data()
    {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        // Every row passes the file's own rules and fails only at the device.
        QTest::newRow("a letter O in the time-out") << QByteArray("TimeOut=250") << QByteArray("TimeOut=25O");
        QTest::newRow("a time-out with a fraction") << QByteArray("TimeOut=250") << QByteArray("TimeOut=2.5");
        QTest::newRow("a boot output the device has not") << QByteArray("DOBoot=2") << QByteArray("DOBoot=9");
    }
    void aRefusedFileLeavesTheLiveDriverAsItWas()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        writeFile(bench->file("s.ini"), QByteArray(kSettingsFile).replace(from, to));
        // The run current, polarity, auto-run and p9 as one string, so that a change to any of
        // them shows up in a single comparison.
        const auto live = [this] {
            return QString::fromStdString("p6=" + sim().state("p6") + " pol=" + sim().state("pol") +
                                          " sload=" + sim().state("sload") + " p9=" + sim().state("p9"));
        };
        const QString before = live();
        const Result r = run({"settings", "set", "s.ini"});
        // Exit 2: the device refused part of the file.
        QCOMPARE(r.exit, 2);
        QVERIFY2(r.err.contains("the settings it held before were put back"), r.err.constData());
        // The four values zentactl sent before the refusal were put back.
        QCOMPARE(live(), before);
    }

    // A device ID set earlier and waiting for a store (the panel's "Down"
    // or an earlier --rename) is part of what the driver holds: a refused
    // file put back with --rename must leave it waiting, not replace it by
    // the name in use.
    void aRefusedRenameKeepsTheDeviceIdThatWaits()
    {
        // Sets an ID waiting for store, without storing it.
        QCOMPARE(run({"send", "DN=CFG07"}).exit, 0);
        QCOMPARE(sim().state("pending"), std::string("CFG07"));
        // Both changes are made: the ID 09 that --rename would set, and a time-out the device
        // refuses.
        writeFile(bench->file("s.ini"),
                  QByteArray(kSettingsFile).replace("DeviceName=01", "DeviceName=09").replace("TimeOut=250", "TimeOut=99999"));
        const Result r = run({"settings", "set", "s.ini", "--rename"});
        QCOMPARE(r.exit, 2);
        QVERIFY2(r.err.contains("the settings it held before were put back"), r.err.constData());
        // The ID waiting from before stays CFG07, not the name in use and not 09.
        QCOMPARE(sim().state("pending"), std::string("CFG07"));
    }

    // A device that goes silent while it takes a file: nothing can be put
    // back, and the message says what may have been sent.
    void aDeviceSilentDuringSetIsNamedAsHalfSet()
    {
        writeFile(bench->file("s.ini"), kSettingsFile);
        // At the scale where the 1500000 below is called 1.5 s, each reply comes 0.3 s late.
        QCOMPARE(sim().ctl("latency 300000"), std::string("OK"));
        QProcess p;
        bench->start(p, {"settings", "set", "s.ini"});
        QVERIFY(p.waitForStarted(kRunMs));
        // At 25 frames the reads of what the driver holds are over and the file's values are going
        // out, as the signal test below notes.
        QTRY_VERIFY_WITH_TIMEOUT(number(sim(), "frames") >= 25, kRunMs);
        // From here on the device answers nothing, while zentactl is still sending the file.
        QCOMPARE(sim().ctl("silent on"), std::string("OK"));
        const Result r = Bench::finish(p);
        // Turned off again before the checks, so the simulator answers normally when the row ends.
        QCOMPARE(sim().ctl("silent off"), std::string("OK"));
        QCOMPARE(sim().ctl("latency 0"), std::string("OK"));
        // Exit 6, the status of a silent device; the message shows the status too.
        QVERIFY2(r.exit == 6, (QByteArray::number(r.exit) + " " + r.err).constData());
        // The message says the device may hold part of the file and that nothing could be put
        // back.
        QVERIFY2(r.err.contains("it may hold part of the file") && r.err.contains("nothing could be put back"),
                 r.err.constData());
    }

    // SIGTERM while a slow device takes a settings file: served then, not
    // after every remaining exchange, and the driver is left as it was.
    void signalDuringSetIsServedAndPutsBack()
    {
        writeFile(bench->file("s.ini"), kSettingsFile);
        // Read before the latency is raised, to compare after zentactl has ended.
        const std::string p6 = sim().state("p6"), pb = sim().state("pb");
        // Each reply comes 0.5 s late, so going through every remaining exchange would take many
        // seconds.
        QCOMPARE(sim().ctl("latency 500000"), std::string("OK"));
        QProcess p;
        bench->start(p, {"settings", "set", "s.ini"});
        QVERIFY(p.waitForStarted(kRunMs));
        // Past the reads of what the driver holds: the file's values go out.
        QTRY_VERIFY_WITH_TIMEOUT(number(sim(), "frames") >= 25, kRunMs);
        // SIGTERM lands while values of the file are going out.
        QCOMPARE(::kill(pid_t(p.processId()), SIGTERM), 0);
        const Result r = Bench::finish(p);
        // 128 plus the signal number, as for a move --wait.
        QVERIFY2(r.exit == 128 + SIGTERM, (QByteArray::number(r.exit) + " " + r.out + r.err).constData());
        QCOMPARE(sim().ctl("latency 0"), std::string("OK"));
        // Once latency is back to 0, p6 and pb read as before the set.
        QCOMPARE(sim().state("p6"), p6);
        QCOMPARE(sim().state("pb"), pb);
    }

    // Every failing line, one a line, as the editor's check marks them all,
    // in line order (a label the compiler finds missing only at the end included).
    void checkNamesEveryFailingLine()
    {
        writeFile(bench->file("bad.prg"), "GOTO nowhere\r\nFOO\r\nV1=1\r\nBAR 3\r\nEND\r\n");
        const Result r = run({"program", "check", "bad.prg"});
        QCOMPARE(r.exit, 2);
        QCOMPARE(r.errLines(), (QList<QByteArray>{"bad.prg:1: label NOWHERE is not defined",
                                                  "bad.prg:2: unknown command FOO", "bad.prg:4: unknown command BAR"}));
        QCOMPARE(r.out, QByteArray());
        // With --json the lines are in the one object, and standard error
        // has one line for people rather than the list again.
        const Result j = run({"--json", "program", "check", "bad.prg"});
        QCOMPARE(j.exit, 2);
        // With --json, standard error gets one summary line instead of the list.
        QCOMPARE(j.errLines(), QList<QByteArray>{"zentactl: bad.prg: 3 failing lines"});
        QCOMPARE(j.out.count('\n'), 1);
        const QJsonObject o = jsonOf(j.out);
        // No device was chosen for a check, so "device" is null.
        QVERIFY(o["device"].isNull());
        // The default of true makes a missing "ok" key fail the comparison.
        QCOMPARE(o["ok"].toBool(true), false);
        QCOMPARE(o["count"].toInt(), 3);
        const QJsonArray errors = o["errors"].toArray();
        QCOMPARE(errors.size(), 3);
        QCOMPARE(errors[0].toObject()["line"].toInt(), 1);
        QCOMPARE(errors[2].toObject()["message"].toString(), QString("unknown command BAR"));
        // The error object carries the same status zentactl exits with.
        QCOMPARE(o["error"].toObject()["exit"].toInt(), 2);
        QCOMPARE(o["error"].toObject()["message"].toString(), QString("bad.prg: 3 failing lines"));
        // Neither form of check touches the device.
        QCOMPARE(reached(sim()), std::string("connections=0 frames=0"));
    }

    // Ctrl+C while a slow device still answers the exchanges before the
    // move: the move must not go out after it, nor the program end as if
    // all went well.
    void signalBeforeTheMoveSendsNoMove_data()
    {
        QTest::addColumn<QStringList>("args");
        // One row returns once the move is sent, the other waits for the axis; the signal must
        // stop both before the move.
        QTest::newRow("move") << QStringList{"move", "100000", "--speed", "2000"};
        QTest::newRow("move --wait") << QStringList{"move", "100000", "--wait"};
    }
    void signalBeforeTheMoveSendsNoMove()
    {
        QFETCH(QStringList, args);
        // Each reply comes 1.5 s late: the signal lands while "PA" waits for
        // its reply, seconds before a move could go out.
        QCOMPARE(sim().ctl("latency 1500000"), std::string("OK"));
        QProcess p;
        bench->start(p, args);
        QVERIFY(p.waitForStarted(kRunMs));
        // One frame means zentactl is talking to the device, and with 1.5 s per reply it is still
        // seconds away from the move.
        QTRY_VERIFY_WITH_TIMEOUT(number(sim(), "frames") >= 1, kRunMs);
        QCOMPARE(::kill(pid_t(p.processId()), SIGINT), 0);
        const Result r = Bench::finish(p);
        // The target stays at its power-up 0: no move reached the device.
        QCOMPARE(QString::fromStdString(sim().state("target")), QString("0"));
        // Advances device time 200 ms and checks that the position holds.
        QVERIFY(!axisMoves(sim()));
        // A signal before the move is a failure, 128 plus the signal number, not a success.
        QVERIFY2(r.exit == 128 + SIGINT, (r.out + r.err).constData());
    }

    // A reader that is gone before it has the result: a file or a program
    // that never arrived is no success; a watch simply ends, and a move that
    // was made is not reported as failed for its lost confirmation.
    void closedReader_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exit");
        QTest::addColumn<bool>("closed");  // no standard output at all, rather than a pipe nobody reads
        // Output lost while reading settings, a program, a status or a variable exits 2. The watch
        // and the move's confirmation exit 0.
        QTest::newRow("settings get -") << QStringList{"settings", "get", "-"} << 2 << false;
        QTest::newRow("program upload") << QStringList{"program", "upload"} << 2 << false;
        QTest::newRow("program upload --json") << QStringList{"--json", "program", "upload"} << 2 << false;
        QTest::newRow("status") << QStringList{"status"} << 2 << false;
        QTest::newRow("var") << QStringList{"var", "V1"} << 2 << false;
        QTest::newRow("status --watch") << QStringList{"status", "--watch", "--count", "3"} << 0 << false;
        QTest::newRow("a move's confirmation") << QStringList{"move", "10"} << 0 << false;
        // Its number must not go to the signal pipe or the device link, which
        // would take the output as theirs.
        QTest::newRow("status, output closed") << QStringList{"status"} << 2 << true;
        QTest::newRow("program upload, output closed") << QStringList{"program", "upload"} << 2 << true;
        QTest::newRow("a move's confirmation, output closed") << QStringList{"move", "10"} << 0 << true;
    }
    void closedReader()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exit);
        QFETCH(bool, closed);
        // A program is downloaded first so that upload has something to read.
        writeFile(bench->file("p.prg"), "V1=1\r\nEND\r\n");
        QCOMPARE(run({"program", "download", "p.prg"}).exit, 0);
        QProcess p;
        // Standard output: a pipe whose reading end is closed before it starts.
        p.setChildProcessModifier([closed] {
            // With descriptor 1 closed, the next file zentactl opens may be given number 1; the
            // rows marked closed check that this does not happen to the signal pipe or the device
            // link.
            if (closed) {
                ::close(STDOUT_FILENO);
                return;
            }
            // A fresh pipe whose reading end is closed right away: zentactl's writes to standard
            // output fail because no reader exists.
            int ends[2];
            if (::pipe(ends) == 0) {
                ::close(ends[0]);
                ::dup2(ends[1], STDOUT_FILENO);
                ::close(ends[1]);
            }
        });
        bench->start(p, args);
        QVERIFY(p.waitForStarted(kRunMs));
        const Result r = Bench::finish(p);
        QVERIFY2(r.exit == exit, r.err.constData());
        // Only the failing rows must give a reason on standard error.
        if (exit != 0)
            QVERIFY2(r.err.contains("standard output was closed"), r.err.constData());
        // A move counts as made: the target reached the device even though its confirmation was
        // lost.
        if (args.contains("move"))
            QCOMPARE(sim().state("target"), std::string("10"));
    }

    // --json settings set says what the device holds, its own device ID
    // included, and what became of the file's.
    void settingsSetJsonSaysWhatTheDeviceHolds_data()
    {
        // The device ID written into the file, whether --rename is given, and what the JSON object
        // must report about the ID.
        QTest::addColumn<QByteArray>("fileId");
        QTest::addColumn<bool>("rename");
        QTest::addColumn<QString>("id");     // "same", "kept" or "set"
        QTest::addColumn<QString>("newId");  // empty: no "newid"
        QTest::newRow("the same ID") << QByteArray("01") << false << "same" << "";
        QTest::newRow("another ID, kept") << QByteArray("07") << false << "kept" << "";
        QTest::newRow("another ID, --rename") << QByteArray("07") << true << "set" << "07";
    }
    void settingsSetJsonSaysWhatTheDeviceHolds()
    {
        QFETCH(QByteArray, fileId);
        QFETCH(bool, rename);
        QFETCH(QString, id);
        QFETCH(QString, newId);
        // Only DeviceName differs from the panel's file.
        writeFile(bench->file("s.ini"), QByteArray(kSettingsFile).replace("DeviceName=01", "DeviceName=" + fileId));
        QStringList args{"--json", "settings", "set", "s.ini"};
        if (rename)
            args << "--rename";
        const Result r = run(args);
        QVERIFY2(r.exit == 0, r.err.constData());
        QCOMPARE(r.out.count('\n'), 1);
        const QJsonObject o = jsonOf(r.out);
        // Until a store and a power-up the device answers to its own ID.
        QCOMPARE(o["settings"].toObject()["devicename"].toString(), QString("01"));
        QCOMPARE(o["settings"].toObject()["runcurrent"].toString(), QString("1.5"));
        QCOMPARE(o["id"].toString(), id);
        // "newid" appears only where --rename set an ID.
        QCOMPARE(o.contains("newid"), !newId.isEmpty());
        if (!newId.isEmpty())
            QCOMPARE(o["newid"].toString(), newId);
        // No --store, so "stored" must be false; the default of true makes a missing key fail.
        QCOMPARE(o["stored"].toBool(true), false);
        // --rename leaves CFG07 waiting for the next power-up; without it the ID in use stays
        // waiting.
        QCOMPARE(sim().state("pending"), std::string(rename ? "CFG07" : "CFG01"));
    }

    // check judges a file exactly as download does: the same reader, the
    // same rules, the same status, and a refused file reaches no device.
    void checkJudgesAsDownloadDoes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");  // part of standard error, or of standard output on success
        // Empty files, and files of blank lines alone, hold no program.
        QTest::newRow("an empty program") << "empty.prg" << QByteArray() << 2 << "empty.prg: The program is empty";
        QTest::newRow("a program of blank lines") << "blank.prg" << QByteArray("\r\n\r\n") << 2 << "The program is empty";
        QTest::newRow("program text not named .prg, read as compiled")
            << "source.txt" << QByteArray("V1=1\r\nEND\r\n") << 2 << "source.txt: Compiled line 1 is not valid";
        QTest::newRow("a compiled file cut short")
            << "cut.txt" << QByteArray("COMPILE OK 3 lines\r\n1 X1\r\n2 X2\r\n") << 2 << "announces 3 compiled lines";
        QTest::newRow("a program that does not compile") << "bad.prg" << QByteArray("X1\r\nFOO\r\n") << 2
                                                         << "bad.prg:2: unknown command FOO";
        // The two success rows are both 2 compiled lines. The .PRG row shows the extension is
        // matched without regard to case.
        QTest::newRow("a compiled file") << "ok.txt" << QByteArray("1 V1=1\r\n2 X-40\r\n") << 0 << "ok.txt: 2 compiled lines";
        QTest::newRow("a program text") << "ok.PRG" << QByteArray("V1=1\r\nEND\r\n") << 0 << "ok.PRG: 2 compiled lines";
    }
    void checkJudgesAsDownloadDoes()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        QFETCH(QString, message);
        writeFile(bench->file(name), bytes);
        // Check runs first, and the device must stay untouched by it.
        const Result check = run({"program", "check", name});
        QVERIFY2(check.exit == status, (QByteArray::number(check.exit) + " " + check.out + check.err).constData());
        // A failure's message is looked for on standard error, a success's on standard output.
        QVERIFY2(QString::fromUtf8(status ? check.err : check.out).contains(message), (check.out + check.err).constData());
        QCOMPARE(reached(sim()), std::string("connections=0 frames=0"));
        const Result download = run({"program", "download", name});
        QVERIFY2(download.exit == status, (QByteArray::number(download.exit) + " " + download.err).constData());
        // A refused file gives the same error text from download as from check, and still nothing
        // reaches the device.
        if (status) {
            QCOMPARE(download.err, check.err);
            QCOMPARE(reached(sim()), std::string("connections=0 frames=0"));
        }
    }

    // wait stopped: a program that ended with an error is a failure that
    // names its thread, line and code; a paused thread has not ended.
    void waitStoppedJudgesTheEnd_data()
    {
        QTest::addColumn<QByteArray>("program");
        QTest::addColumn<QStringList>("before");  // a program command before the wait
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // Each message names the thread, the line and the code, as the device reports them.
        QTest::newRow("ended with an error") << QByteArray("PRG 0\r\nV1=0\r\nEO=V1\r\nX100\r\nEND\r\n") << QStringList{}
                                             << 2 << "CFG01: thread 0 ended with an error at line 4 (code 4, errored)";
        QTest::newRow("thread 1 ended with an error")
            << QByteArray("PRG 0\r\nEND\r\nPRG 1\r\nV1=0\r\nV2=5/V1\r\nEND\r\n") << QStringList{} << 2
            << "CFG01: thread 1 ended with an error at line 5 (code 4, errored)";
        // The thread loops forever and is paused before the wait, so it neither ends nor runs, and
        // the wait runs out with exit 7 after 0.5 s.
        QTest::newRow("paused") << QByteArray("PRG 0\r\nl:\r\nDELAY=100\r\nGOTO l\r\nEND\r\n")
                                << QStringList{"pause", "0"} << 7 << "CFG01: thread 0 is paused after 0.5 s";
        // A program that ends well gives exit 0 and nothing on standard error.
        QTest::newRow("ended well") << QByteArray("PRG 0\r\nV1=3\r\nEND\r\n") << QStringList{} << 0 << "";
    }
    void waitStoppedJudgesTheEnd()
    {
        QFETCH(QByteArray, program);
        QFETCH(QStringList, before);
        QFETCH(int, status);
        QFETCH(QString, message);
        writeFile(bench->file("p.prg"), program);
        // Download and run all come before the row's own step.
        QCOMPARE(run({"program", "download", "p.prg"}).exit, 0);
        QCOMPARE(run({"program", "run", "all"}).exit, 0);
        if (!before.isEmpty())
            QCOMPARE(run(QStringList{"program"} + before).exit, 0);
        QProcess p;
        bench->start(p, {"wait", "stopped", "--timeout", "0.5"});
        // Device time must move on for the program to reach its end.
        const Result r = finishWhileAdvancing(p, sim());
        QVERIFY2(r.exit == status, (QByteArray::number(r.exit) + " " + r.out + r.err).constData());
        if (status == 0) {
            QCOMPARE(r.err, QByteArray());
            return;
        }
        QCOMPARE(r.errLines().size(), 1);
        QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
        // On failure nothing goes to standard output.
        QCOMPARE(r.out, QByteArray());
    }

    // "-o -" is standard output, as "settings get -" is: no file named "-".
    void uploadDashIsStandardOutput()
    {
        writeFile(bench->file("p.prg"), "PRG 0\r\nV1=2\r\nX10\r\nEND\r\n");
        QCOMPARE(run({"program", "download", "p.prg"}).exit, 0);
        const Result plain = run({"program", "upload"});
        // The plain upload, written to standard output, gives the bytes to compare with.
        QVERIFY2(plain.exit == 0 && plain.out.contains("X10"), plain.err.constData());
        const Result dash = run({"program", "upload", "-o", "-"});
        QVERIFY2(dash.exit == 0, dash.err.constData());
        QCOMPARE(dash.out, plain.out);
        // No file named "-" was made in zentactl's working folder.
        QVERIFY(!QFile::exists(bench->file("-")));
    }

    // A paused program is called paused: the device refuses a download then
    // as it does while a program runs.
    void aPausedProgramIsNotCalledRunning()
    {
        writeFile(bench->file("loop.prg"), "PRG 0\r\nl:\r\nDELAY=100\r\nGOTO l\r\nEND\r\n");
        QCOMPARE(run({"program", "download", "loop.prg"}).exit, 0);
        // The loop never ends, so the thread is still there to be paused.
        QCOMPARE(run({"program", "run", "0"}).exit, 0);
        QCOMPARE(run({"program", "pause", "0"}).exit, 0);
        const Result r = run({"program", "download", "loop.prg"});
        QCOMPARE(r.exit, 2);
        // The message says "paused on the device" and never calls the program running.
        QVERIFY2(r.err.contains("CFG01: A program runs or is paused on the device") && !r.err.contains("running"),
                 r.err.constData());
        // Status reports thread 0 as paused.
        QVERIFY(run({"program", "status"}).out.contains("thread0=paused/"));
    }

    // An error reply to send is a failure: the reply is printed, status 2;
    // with --json one object holds the reply and the error.
    void sendErrorReply_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("reply");
        // Each command draws the error reply named beside it; an empty command draws ?EMPTY.
        QTest::newRow("?RANGE") << "HSPD=0" << "?RANGE";
        QTest::newRow("?UNKNOWN") << "BOGUS" << "?UNKNOWN";
        QTest::newRow("?EMPTY") << "" << "?EMPTY";
        QTest::newRow("?READONLY") << "VER=1" << "?READONLY";
    }
    void sendErrorReply()
    {
        QFETCH(QString, command);
        QFETCH(QString, reply);
        const Result r = run({"send", command});
        QCOMPARE(r.exit, 2);
        // The device's reply is still printed on standard output, even though the command failed.
        QCOMPARE(QString::fromUtf8(r.out), reply + "\n");
        QCOMPARE(r.errLines().size(), 1);
        // Standard error names the device, the command as given, and the reply.
        QVERIFY2(QString::fromUtf8(r.err).contains("CFG01 refused \"" + command + "\": " + reply), r.err.constData());

        const Result j = run({"--json", "send", command});
        QCOMPARE(j.exit, 2);
        QCOMPARE(j.out.count('\n'), 1);
        const QJsonObject o = jsonOf(j.out);
        QCOMPARE(o["device"].toString(), QString("CFG01"));
        // The JSON object holds the command and the reply together with the error and its status.
        QCOMPARE(o["command"].toString(), command);
        QCOMPARE(o["reply"].toString(), reply);
        QCOMPARE(o["error"].toObject()["exit"].toInt(), 2);
        QVERIFY(o["error"].toObject()["message"].toString().contains(reply));
        // Standard error keeps its one line with --json as well.
        QCOMPARE(j.errLines().size(), 1);
    }

    // With --json a failure is also one object on standard output, whatever
    // failed; standard error keeps its one line.
    void jsonFailures_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        // An empty device column means "device" must be null: no device had been chosen when the
        // failure came.
        QTest::addColumn<QString>("device");  // empty: null
        QTest::addColumn<QString>("message");
        QTest::newRow("1 a bad number") << "" << QStringList{"--json", "move", "1.5"} << 1 << ""
                                        << "TARGET: \"1.5\" is not a whole number";
        // --json given after the command still applies, even to the parser's own errors.
        QTest::newRow("1 the parser's") << "" << QStringList{"move", "--json"} << 1 << ""
                                        << "move: TARGET is missing";
        QTest::newRow("1 an unknown command") << "" << QStringList{"--json", "bogus"} << 1 << ""
                                              << "\"bogus\" is not a command";
        QTest::newRow("1 a speed out of range") << "" << QStringList{"--json", "jog", "+", "--speed", "0"} << 1 << ""
                                                << "--speed: \"0\" is not a speed";
        QTest::newRow("2 a file that cannot be read") << "" << QStringList{"--json", "settings", "set", "none.ini"} << 2 << ""
                                                  << "none.ini: cannot be read";
        QTest::newRow("2 refused") << "output disabled" << QStringList{"--json", "move", "100"} << 2 << "CFG01"
                                   << "CFG01 refused \"X100\": ?DISABLED";
        QTest::newRow("3 no such device") << "" << QStringList{"--json", "-d", "CFG09", "status"} << 3 << ""
                                          << "no device CFG09 is listed";
        QTest::newRow("4 none chosen") << "second simulator" << QStringList{"--json", "var", "V1"} << 4 << ""
                                       << "several devices are listed";
        // Here a device has been chosen, so the object names it even though zentactl could not
        // connect.
        QTest::newRow("5 in use") << "held" << QStringList{"--json", "status"} << 5 << "CFG01"
                                  << "device CFG01 is in use by another program";
        QTest::newRow("6 silent") << "silent" << QStringList{"--json", "stop"} << 6 << "CFG01"
                                  << "CFG01 stopped answering";
        QTest::newRow("7 a wait timed out") << "jogging" << QStringList{"--json", "wait", "idle", "--timeout", "0.2"}
                                            << 7 << "CFG01" << "the axis still moves after 0.2 s";
    }
    void jsonFailures()
    {
        QFETCH(QString, situation);
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, device);
        QFETCH(QString, message);
        simtest::Fd held;
        arrange(situation, held);
        QVERIFY(!QTest::currentTestFailed());
        // Taken after arrange, since some situations run zentactl against the device themselves.
        const std::string before = reached(sim());
        const Result r = run(args);
        QVERIFY2(r.exit == status, (QByteArray::number(r.exit) + " " + r.err).constData());
        QCOMPARE(r.errLines().size(), 1);
        QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
        QCOMPARE(r.out.count('\n'), 1);
        const QJsonObject o = jsonOf(r.out);
        // keys() is sorted, so this requires exactly the two keys, "device" and "error".
        QCOMPARE(o.keys(), (QStringList{"device", "error"}));
        if (device.isEmpty())
            QVERIFY2(o["device"].isNull(), r.out.constData());
        else
            QCOMPARE(o["device"].toString(), device);
        const QJsonObject e = o["error"].toObject();
        // The error object holds just the exit status and the message.
        QCOMPARE(e.keys(), (QStringList{"exit", "message"}));
        QCOMPARE(e["exit"].toInt(), status);
        QVERIFY2(e["message"].toString().contains(message), r.out.constData());
        // The one line on standard error is the same message.
        QCOMPARE(r.err.trimmed(), "zentactl: " + e["message"].toString().toUtf8());
        // Only parse errors (status 1) are required to leave the counters as they were; the other
        // statuses come from reaching for a device.
        if (status == 1)
            QCOMPARE(reached(sim()), before);
    }
};

// Runs the test object with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(ZentactlTest)
#include "tst_zentactl.moc"
