// The pendant's rules end to end: zenta-serve against a real simulator,
// driven through its WebSocket and HTTP by a small client. The simulator
// runs in lockstep, so the axis is where the commands put it, and a STOP
// shows as the motion bits turning to "decelerating" (or none).
#include "ServeFixture.h"
#include "Worker.h"

#include <QFile>
#include <QtTest>

#include <fcntl.h>
#include <set>
#include <unistd.h>

using namespace servetest;

namespace {

// The answer (reply or error) to the op sent with `id`.
std::optional<json> answerTo(WebSocket &ws, const std::string &id, int waitMs = kWaitMs)
{
    return ws.next(
        [&](const json &j) {
            const std::string type = j.value("type", "");
            return (type == "reply" || type == "error") && j.contains("id") && j["id"] == id;
        },
        waitMs);
}

std::string errorOf(const std::optional<json> &a)
{
    if (!a)
        return "(no answer)";
    return a->value("type", "") == "reply" ? std::string("ok") : a->value("error", "?");
}

// Whether a jog_stopped for `reason` reaches `ws` (other messages are passed over).
bool jogStoppedFor(WebSocket &ws, const std::string &reason, int waitMs = kWaitMs)
{
    const auto m = ws.nextOf("jog_stopped", {}, waitMs);
    return m && m->value("reason", "") == reason;
}

// The jog watchdog is real time (300 ms) while the device is not: on a
// starved machine it may stop a jog before the test's next "alive" arrives.
// Such a round proves nothing either way and is tried again, a few times.
constexpr int kJogTries = 5;

// Starts a jog held by `ws`, and brings the simulated axis up to speed.
bool jogRunning(Serve &s, WebSocket &ws)
{
    for (int attempt = 0; attempt < kJogTries; ++attempt) {
        const std::string id = "jog" + std::to_string(attempt);
        ws.send({{"op", "jog"}, {"dir", "+"}, {"speed", 2000}, {"id", id}});
        // The watchdog may speak even before the jog's answer.
        bool watchdog = false;
        const auto a = ws.next([&](const json &j) {
            const std::string type = j.value("type", "");
            if (type == "jog_stopped" && j.value("reason", "") == "watchdog")
                watchdog = true;
            return (type == "reply" || type == "error") && j.contains("id") && j["id"] == id;
        });
        // A jog the watchdog interrupted before it was sent fails, and says why after.
        const bool ok = errorOf(a) == "ok";
        if (ok) {
            ws.send({{"op", "alive"}});
            s.sim->ctl("advance 50");
            ws.send({{"op", "alive"}});
            if (simDriving(*s.sim))
                return true;
        }
        if (!watchdog && !jogStoppedFor(ws, "watchdog")) {
            qWarning("jog: %s", a ? a->dump().c_str() : "(none)");
            return false;
        }
        qInfo("the watchdog stopped the jog before the test kept it alive: again");
        s.sim->ctl("advance 1000");
    }
    return false;
}

// Makes the device fall silent while `ws`'s jog runs. False when the
// real-time watchdog had stopped the jog first: such a round has nothing to
// rescue and is tried again.
bool silentMidJog(Serve &s, WebSocket &ws)
{
    ws.send({{"op", "alive"}});
    if (s.sim->ctl("silent on") != "OK")
        qFatal("the simulator did not fall silent");
    if (simDriving(*s.sim))
        return true;
    qInfo("the watchdog stopped the jog before the device fell silent: again");
    return false;
}

// A STOP (`how`: "stop" or "stopall" from `ws`, "http" by POST /api/stop)
// and its answer: "ok" or the error code.
std::string stopBy(Serve &s, WebSocket &ws, const QString &how)
{
    if (how == "http") {
        const HttpAnswer a = request(s.port, "POST", "/api/stop", s.bearer(), {}, 3 * kWaitMs);
        if (a.status != 200)
            qWarning("/api/stop: %d %s", a.status, a.body.c_str());
        return a.status == 200 ? "ok" : std::to_string(a.status);
    }
    ws.send({{"op", how.toStdString()}, {"id", "stop"}});
    const auto a = answerTo(ws, "stop", 3 * kWaitMs);
    if (errorOf(a) != "ok")
        qWarning("%s: %s", qPrintable(how), a ? a->dump().c_str() : "(none)");
    return errorOf(a);
}

// The "stopped" event every page is told of a STOP from `how`, asked by `by`.
bool toldStopped(WebSocket &ws, const QString &how, const json &by, bool ok, const std::string &link)
{
    const auto m = ws.nextOf("stopped", {}, 3 * kWaitMs);
    if (!m) {
        qWarning("no \"stopped\"");
        return false;
    }
    const bool right = m->value("op", "") == (how == "stopall" ? "stopall" : "stop") && (*m)["by"] == by &&
                       (*m)["ok"] == ok && m->value("link", "") == link && m->contains("message") == !ok;
    if (!right)
        qWarning("stopped: %s", m->dump().c_str());
    return right;
}

// A program that moves far and waits there: while it runs, the axis moves.
const QByteArray kFarProgram = "PRG 0\r\nX900000\r\nWAITX\r\nEND\r\n";

// `text` downloaded to the device, before the server takes it.
bool storeProgram(Serve &s, const QByteArray &text = kFarProgram)
{
    QFile prg(s.work.filePath("far.prg"));
    if (!prg.open(QIODevice::WriteOnly))
        return false;
    prg.write(text);
    prg.close();
    const Serve::Run down = s.run("zentactl", {"-d", "CFG11", "program", "download", "far.prg"});
    if (down.exit != 0)
        qWarning("the download failed: %s", down.err.constData());
    return down.exit == 0;
}

// The leaseholder `ws` runs the stored program, and the axis gets under way.
bool runFromThePage(Serve &s, WebSocket &ws)
{
    ws.send({{"op", "program"}, {"action", "run"}, {"id", "p"}});
    if (errorOf(answerTo(ws, "p")) != "ok")
        return false;
    s.sim->ctl("advance 50");
    return simDriving(*s.sim);
}

}  // namespace

class ServePendant : public QObject {
    Q_OBJECT

private slots:
    void jogEnds_data();
    void jogEnds();
    void jogStoppedNamesWhoseJog();
    void leaseRules();
    void moveAndProgram();
    void stopAheadOfQueuedWork();
    void badInput_data();
    void badInput();
    void oversizedMessage();
    void doorWhileServing();
    void programStoppedThroughTheDoor_data();
    void programStoppedThroughTheDoor();
    void inUseByTheServer();
    void lostLinkAndReconnect_data();
    void lostLinkAndReconnect();
    void lostLinkEndsTheJogAloud();
    void signalStopsWhatItSetMoving_data();
    void signalStopsWhatItSetMoving();
    void sigtermWhileOutputBlocked();
    void queuedProgramRunNeverOutlivesStop_data();
    void queuedProgramRunNeverOutlivesStop();
    void jogTurnedAwayStillEnds();
    void stopFloodStaysBounded();
    void stopsGoOutWhateverTheMode_data();
    void stopsGoOutWhateverTheMode();
    void stopOnALostLink_data();
    void stopOnALostLink();
    void jogStoppedOnlyWhenItWas();
};

void ServePendant::jogEnds_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");  // of the jog_stopped message every page gets
    QTest::newRow("alive stops") << "silence" << "watchdog";
    QTest::newRow("jogend") << "jogend" << "jogend";
    QTest::newRow("socket closes") << "close" << "closed";
    QTest::newRow("lease released") << "release" << "lease";
    QTest::newRow("a watcher's STOP") << "watcher" << "stop";
    QTest::newRow("STOP over HTTP") << "http" << "stop";
}

void ServePendant::jogEnds()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    Serve s;
    QVERIFY(s.start());
    auto holder = s.leaseholder();
    auto watcher = s.socket();
    QVERIFY(holder->ok() && watcher->ok());
    for (int attempt = 0;; ++attempt) {
        QVERIFY(attempt < kJogTries);
        QVERIFY(jogRunning(s, *holder));
        // What the watcher heard before this round's action is passed over.
        const std::string mark = "mark" + std::to_string(attempt);
        watcher->send({{"op", "mark"}, {"id", mark}});
        QVERIFY(watcher->next([&](const json &j) { return j.value("id", json()) == mark; }));
        // Fed once more just before: the watchdog has all its time.
        if (how != "silence")
            holder->send({{"op", "alive"}});
        std::optional<json> told;

        if (how == "jogend") {
            holder->send({{"op", "jogend"}, {"id", "end"}});
            QCOMPARE(errorOf(answerTo(*holder, "end")), std::string("ok"));
        } else if (how == "close") {
            holder->close();
        } else if (how == "release") {
            holder->send({{"op", "release"}, {"id", "rel"}});
        } else if (how == "watcher") {
            // Told before its answer comes: kept for below.
            watcher->send({{"op", "stop"}, {"id", "stop"}});
            const auto answer = watcher->next([&](const json &j) {
                if (j.value("type", "") == "jog_stopped" && !told)
                    told = j;
                return j.value("id", json()) == "stop";
            });
            QCOMPARE(errorOf(answer), std::string("ok"));
        } else if (how == "http") {
            QCOMPARE(request(s.port, "POST", "/api/stop", s.bearer()).status, 200);
        }
        // "silence": nothing more is sent.

        // The device got its STOP: no longer driving (lockstep: it stays decelerating).
        QTRY_VERIFY_WITH_TIMEOUT(!simDriving(*s.sim), kWaitMs);
        // The watcher is told why: the way under test, not the watchdog behind it.
        const auto stopped = told ? told : watcher->nextOf("jog_stopped");
        QVERIFY(stopped.has_value());
        QVERIFY((*stopped)["ok"].get<bool>());
        const QString why = QString::fromStdString(stopped->value("reason", ""));
        if (why == "watchdog" && reason != why) {
            // Beaten by the watchdog: the way under test was never taken.
            qInfo("the watchdog stopped the jog first: again");
            s.sim->ctl("advance 1000");
            if (how == "close") {
                holder = s.leaseholder();
                QVERIFY(holder->ok());
            } else if (how == "release") {
                holder->send({{"op", "lease"}, {"id", "again"}});
                QCOMPARE(errorOf(answerTo(*holder, "again")), std::string("ok"));
            }
            continue;
        }
        QCOMPARE(why, reason);
        break;
    }
    // The watcher's pushes say the jog is over.
    QVERIFY(watcher->next([](const json &j) { return j.value("type", "") == "status" && j["jog"].is_null(); }));
}

// A holder ends its jog and lets go; another page takes over and jogs while
// the first jog's STOP is still on its way. Every page hears of both jogs'
// ends, each naming whose jog it was, so neither page takes the other's for
// its own.
void ServePendant::jogStoppedNamesWhoseJog()
{
    Serve s;
    QVERIFY(s.start());
    auto a = s.socket();
    auto b = s.socket();
    QVERIFY(a->ok() && b->ok());
    const auto helloA = a->nextOf("hello");
    const auto helloB = b->nextOf("hello");
    QVERIFY(helloA && helloB);
    const json idA = helloA->value("client", json());
    const json idB = helloB->value("client", json());
    QVERIFY(idA.is_number() && idB.is_number() && idA != idB);
    a->send({{"op", "lease"}, {"id", "la"}});
    QCOMPARE(errorOf(answerTo(*a, "la")), std::string("ok"));
    QVERIFY(jogRunning(s, *a));

    // Answers wait for device time: the first jog's STOP stays on its way.
    QCOMPARE(s.sim->ctl("latency 1000"), std::string("OK"));
    // Both jogs end (the second by its watchdog at the latest), each named;
    // the first may be told while b still waits for the lease.
    std::multiset<std::string> whose;
    const auto heard = [&](const std::function<bool(const json &)> &want) {
        return [&, want](const json &j) {
            if (j.value("type", "") == "jog_stopped") {
                const json client = j.value("client", json());
                whose.insert(client == idA ? "first" : client == idB ? "second" : client.dump());
            }
            return want(j);
        };
    };
    a->send({{"op", "alive"}});
    a->send({{"op", "jogend"}});
    a->send({{"op", "release"}, {"id", "rel"}});
    QVERIFY(b->next(heard([](const json &j) { return j.value("type", "") == "lease" && j["holder"].is_null(); })));
    b->send({{"op", "lease"}, {"id", "lb"}});
    const auto leased = b->next(heard([](const json &j) { return j.value("id", json()) == "lb"; }));
    QCOMPARE(errorOf(leased), std::string("ok"));
    b->send({{"op", "jog"}, {"dir", "-"}, {"speed", 2000}, {"id", "jb"}});
    QCOMPARE(s.sim->ctl("latency 0"), std::string("OK"));
    s.sim->ctl("advance 1");
    while (whose.size() < 2)
        QVERIFY2(b->next(heard([](const json &j) { return j.value("type", "") == "jog_stopped"; })),
                 "a jog ended without a jog_stopped");
    QCOMPARE(whose, (std::multiset<std::string>{"first", "second"}));

    // One page pressed again before its first jog's STOP was answered: each
    // end names the jog by the id the page gave it.
    b->send({{"op", "alive"}});
    for (int attempt = 0;; ++attempt) {
        QVERIFY(attempt < kJogTries);
        QVERIFY(jogRunning(s, *b));
        const std::string first = "jog" + std::to_string(attempt);  // jogRunning's id for it
        QCOMPARE(s.sim->ctl("latency 1000"), std::string("OK"));
        b->send({{"op", "alive"}});
        b->send({{"op", "jogend"}});
        b->send({{"op", "jog"}, {"dir", "+"}, {"speed", 2000}, {"id", "again"}});
        QCOMPARE(s.sim->ctl("latency 0"), std::string("OK"));
        s.sim->ctl("advance 1");
        std::vector<std::pair<std::string, json>> ends;
        for (int i = 0; i < 2; ++i) {
            const auto m = b->nextOf("jog_stopped");
            QVERIFY2(m.has_value(), "a jog ended without a jog_stopped");
            ends.emplace_back(m->value("reason", ""), m->value("jog", json()));
        }
        // The first jog beaten by its watchdog before the test ended it proves nothing.
        if (ends[0].first == "watchdog" && ends[0].second == first) {
            qInfo("the watchdog stopped the first jog before its jogend: again");
            s.sim->ctl("advance 1000");
            continue;
        }
        QCOMPARE(ends[0], (std::pair<std::string, json>{"jogend", first}));
        QCOMPARE(ends[1].second, json("again"));
        break;
    }
}

void ServePendant::leaseRules()
{
    Serve s;
    QVERIFY(s.start());
    auto a = s.leaseholder();
    auto b = s.socket();
    QVERIFY(a->ok() && b->ok());
    // Every push tells each whether the lease is theirs.
    const auto leased = [](const json &j) { return j.value("type", "") == "status" && !j["lease"]["holder"].is_null(); };
    const auto pushA = a->next(leased);
    const auto pushB = b->next(leased);
    QVERIFY(pushA && pushB);
    QCOMPARE((*pushA)["lease"]["yours"].get<bool>(), true);
    QCOMPARE((*pushB)["lease"]["yours"].get<bool>(), false);

    // A watcher may not drive; nothing reaches the device.
    const std::string before = s.sim->ctl("state");
    struct Case {
        json op;
        const char *error;
    };
    const Case cases[] = {
        {{{"op", "lease"}}, "lease_taken"},
        {{{"op", "move"}, {"target", 100}}, "not_leaseholder"},
        {{{"op", "jog"}, {"dir", "+"}}, "not_leaseholder"},
        {{{"op", "alive"}}, "not_leaseholder"},
        {{{"op", "jogend"}}, "not_leaseholder"},
        {{{"op", "program"}, {"action", "run"}}, "not_leaseholder"},
        {{{"op", "release"}}, "not_leaseholder"},
    };
    int n = 0;
    for (const Case &c : cases) {
        json op = c.op;
        op["id"] = std::to_string(++n);
        b->send(op);
        QCOMPARE(errorOf(answerTo(*b, op["id"])), std::string(c.error));
    }
    QCOMPARE(simtest::stateField(s.sim->ctl("state"), "target"), simtest::stateField(before, "target"));
    QCOMPARE(simtest::stateField(s.sim->ctl("state"), "mst"), simtest::stateField(before, "mst"));

    // A silent holder loses the lease; the other may take it then.
    QVERIFY(b->next([](const json &j) { return j.value("type", "") == "lease" && j["holder"].is_null(); }, 3000 + kWaitMs));
    b->send({{"op", "lease"}, {"id", "take"}});
    QCOMPARE(errorOf(answerTo(*b, "take")), std::string("ok"));
    a->send({{"op", "move"}, {"target", 5}, {"id", "late"}});
    QCOMPARE(errorOf(answerTo(*a, "late")), std::string("not_leaseholder"));
}

void ServePendant::moveAndProgram()
{
    Serve s;
    QVERIFY(s.start());
    auto ws = s.leaseholder();
    ws->send({{"op", "move"}, {"target", 1234}, {"speed", 3000}, {"accel", 100}, {"id", "m"}});
    QCOMPARE(errorOf(answerTo(*ws, "m")), std::string("ok"));
    QCOMPARE(s.sim->state("target"), std::string("1234"));
    QCOMPARE(s.sim->state("hspd"), std::string("3000"));
    // No program is stored: the device refuses, and says why.
    ws->send({{"op", "program"}, {"action", "run"}, {"id", "p"}});
    const auto refused = answerTo(*ws, "p");
    QCOMPARE(errorOf(refused), std::string("refused"));
    QVERIFY2(refused->value("message", "").find("NOPROGRAM") != std::string::npos, refused->dump().c_str());
    // The move shows in the pushed status.
    s.sim->ctl("advance 5000");
    QVERIFY(ws->next([](const json &j) {
        return j.value("type", "") == "status" && j["status"].is_object() && j["status"].value("position", 0) == 1234;
    }));
}

void ServePendant::stopAheadOfQueuedWork()
{
    Serve s;
    QVERIFY(s.start());
    auto ws = s.leaseholder();
    // Every exchange slow: commands pile up behind the one under way.
    QCOMPARE(s.sim->ctl("latency 100000"), std::string("OK"));
    for (int i = 1; i <= 4; ++i)
        ws->send({{"op", "move"}, {"target", 1000 * i}, {"id", "m" + std::to_string(i)}});
    ws->send({{"op", "stop"}, {"id", "stop"}});
    std::vector<std::string> order;
    std::map<std::string, std::string> outcome;
    while (outcome.size() < 5) {
        const auto a = ws->next([](const json &j) {
            const std::string t = j.value("type", "");
            return (t == "reply" || t == "error") && j.contains("id");
        }, 30000);
        QVERIFY(a.has_value());
        const std::string id = (*a)["id"];
        order.push_back(id);
        outcome[id] = errorOf(a);
    }
    QCOMPARE(outcome["stop"], std::string("ok"));
    // The moves still queued when STOP came never went out, and are answered so.
    QCOMPARE(outcome["m4"], std::string("failed"));
    QCOMPARE(outcome["m3"], std::string("failed"));
    const auto stopAt = std::find(order.begin(), order.end(), "stop") - order.begin();
    const auto m3At = std::find(order.begin(), order.end(), "m3") - order.begin();
    QVERIFY(m3At <= stopAt);
    QCOMPARE(s.sim->ctl("latency 0"), std::string("OK"));
    QVERIFY(s.sim->state("target") != "4000" && s.sim->state("target") != "3000");
    QVERIFY(!simDriving(*s.sim));
}

void ServePendant::badInput_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("not JSON") << "{op:stop" << "bad_json";
    QTest::newRow("an array") << "[\"stop\"]" << "bad_json";
    QTest::newRow("a number") << "42" << "bad_json";
    QTest::newRow("no op") << "{\"id\":\"x\"}" << "unknown_op";
    QTest::newRow("op not a string") << "{\"op\":7,\"id\":\"x\"}" << "unknown_op";
    QTest::newRow("unknown op") << "{\"op\":\"fly\",\"id\":\"x\"}" << "unknown_op";
    QTest::newRow("move without target") << "{\"op\":\"move\",\"id\":\"x\"}" << "bad_args";
    QTest::newRow("move, target a text") << "{\"op\":\"move\",\"target\":\"5\",\"id\":\"x\"}" << "bad_args";
    QTest::newRow("move, target too big") << "{\"op\":\"move\",\"target\":2147483648,\"id\":\"x\"}" << "bad_args";
    QTest::newRow("move, fraction") << "{\"op\":\"move\",\"target\":1.5,\"id\":\"x\"}" << "bad_args";
    QTest::newRow("move, speed 0") << "{\"op\":\"move\",\"target\":5,\"speed\":0,\"id\":\"x\"}" << "bad_args";
    QTest::newRow("move, accel too big") << "{\"op\":\"move\",\"target\":5,\"accel\":65536,\"id\":\"x\"}" << "bad_args";
    QTest::newRow("jog, no dir") << "{\"op\":\"jog\",\"id\":\"x\"}" << "bad_args";
    QTest::newRow("jog, dir x") << "{\"op\":\"jog\",\"dir\":\"x\",\"id\":\"x\"}" << "bad_args";
    QTest::newRow("program, no action") << "{\"op\":\"program\",\"id\":\"x\"}" << "bad_args";
    QTest::newRow("program, thread 2") << "{\"op\":\"program\",\"action\":\"run\",\"thread\":2,\"id\":\"x\"}" << "bad_args";
}

void ServePendant::badInput()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    Serve s;
    QVERIFY(s.start());
    auto ws = s.leaseholder();
    auto other = s.socket();
    const std::string before = s.sim->ctl("state");
    QVERIFY(ws->sendText(text.toStdString()));
    const auto a = ws->nextOf("error");
    QVERIFY(a.has_value());
    QCOMPARE(QString::fromStdString(a->value("error", "")), error);
    // Nothing reached the device, and everyone is still served.
    const std::string after = s.sim->ctl("state");
    for (const char *key : {"target", "mst", "hspd", "acc", "position"})
        QCOMPARE(simtest::stateField(after, key), simtest::stateField(before, key));
    QVERIFY(other->nextOf("status").has_value());
    ws->send({{"op", "lease"}, {"id", "again"}});
    QCOMPARE(errorOf(answerTo(*ws, "again")), std::string("ok"));
}

void ServePendant::oversizedMessage()
{
    Serve s;
    QVERIFY(s.start());
    auto big = s.socket();
    auto other = s.socket();
    QVERIFY(big->sendText("{\"op\":\"stop\",\"pad\":\"" + std::string(70 * 1024, 'x') + "\"}"));
    QVERIFY(big->closedWithin(kWaitMs));
    QVERIFY(other->nextOf("status").has_value());
    other->send({{"op", "stop"}, {"id", "s"}});
    QCOMPARE(errorOf(answerTo(*other, "s")), std::string("ok"));
}

void ServePendant::doorWhileServing()
{
    Serve s;
    QVERIFY(s.start());
    auto ws = s.leaseholder();
    for (int attempt = 0;; ++attempt) {
        QVERIFY(attempt < kJogTries);
        QVERIFY(jogRunning(s, *ws));
        // A second terminal stops the axis through the server's door, while
        // the page keeps the jog alive: only the door's STOP may stop it.
        QProcess stop;
        stop.setProcessEnvironment(s.environment());
        stop.setWorkingDirectory(s.work.path());
        stop.start(simtest::builtBinary("zentactl"), {"-d", "CFG11", "stop"});
        QVERIFY(stop.waitForStarted(kWaitMs));
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30000);
        bool watchdog = false;
        while (!stop.waitForFinished(50) && std::chrono::steady_clock::now() < until) {
            ws->send({{"op", "alive"}});
            watchdog = jogStoppedFor(*ws, "watchdog", 1) || watchdog;
        }
        QCOMPARE(stop.exitStatus(), QProcess::NormalExit);
        QVERIFY2(stop.exitCode() == 0, stop.readAllStandardError().constData());
        if (watchdog) {
            qInfo("the watchdog stopped the jog before the door's STOP: again");
            s.sim->ctl("advance 1000");
            continue;
        }
        QVERIFY(!simDriving(*s.sim));
        break;
    }
    const Serve::Run status = s.run("zentactl", {"-d", "CFG11", "--json", "status"});
    QVERIFY2(status.exit == 0, status.err.constData());
    QVERIFY(status.out.contains("\"device\":\"CFG11\""));
}

void ServePendant::programStoppedThroughTheDoor_data()
{
    QTest::addColumn<QStringList>("which");
    QTest::newRow("the program") << QStringList{};
    QTest::newRow("thread 0") << QStringList{"0"};
}

// A program the page ran sends its next move after a STOP: a second
// terminal stops the program itself through the server's door.
void ServePendant::programStoppedThroughTheDoor()
{
    QFETCH(QStringList, which);
    Serve s;
    QVERIFY(storeProgram(s));
    QVERIFY(s.start());
    auto ws = s.leaseholder();
    QVERIFY(runFromThePage(s, *ws));
    const Serve::Run stop = s.run("zentactl", QStringList{"-d", "CFG11", "program", "stop"} + which);
    QVERIFY2(stop.exit == 0, stop.err.constData());
    QCOMPARE(s.sim->state("sastat"), std::string("0"));
    QVERIFY(!simDriving(*s.sim));
    // What else the program's holder does stays its own.
    const Serve::Run run = s.run("zentactl", {"-d", "CFG11", "program", "run", "all"});
    QCOMPARE(run.exit, 5);
}

void ServePendant::inUseByTheServer()
{
    Serve s;
    QVERIFY(s.start());
    const QString pid = QString::number(s.proc.processId());
    // A task that needs the device itself is told who holds it.
    const Serve::Run move = s.run("zentactl", {"-d", "CFG11", "move", "100"});
    QCOMPARE(move.exit, 5);
    QVERIFY2(move.err.contains(("in use by zentactl serve (pid " + pid + ")").toUtf8()), move.err.constData());
    // So is a second server.
    const Serve::Run second = s.run("zenta-serve", {"-d", "CFG11", "--listen", "127.0.0.1:0"});
    QCOMPARE(second.exit, 5);
    QVERIFY2(second.err.contains(("in use by zentactl serve (pid " + pid + ")").toUtf8()), second.err.constData());
}

void ServePendant::lostLinkAndReconnect_data()
{
    QTest::addColumn<bool>("powerCycle");
    QTest::addColumn<bool>("ended");
    QTest::newRow("the device was power-cycled") << true << false;
    // Its jog still runs, unheld: the rescue STOP went unanswered.
    QTest::newRow("the device kept its jog") << false << false;
    // Nobody asks for the device again: the server is ended instead.
    QTest::newRow("the device kept its jog, the server ends") << false << true;
}

void ServePendant::lostLinkAndReconnect()
{
    QFETCH(bool, powerCycle);
    QFETCH(bool, ended);
    for (int attempt = 0;; ++attempt) {
        QVERIFY(attempt < kJogTries);
        Serve s;
        QVERIFY(s.start());
        auto holder = s.leaseholder();
        auto watcher = s.socket();
        QVERIFY(jogRunning(s, *holder));
        if (!silentMidJog(s, *holder))
            continue;
        // Every page hears of it; the message says what came of the rescue STOP.
        for (WebSocket *ws : {holder.get(), watcher.get()}) {
            const auto lost = ws->next([](const json &j) { return j.value("type", "") == "status" && j["link"] == "lost"; });
            QVERIFY(lost.has_value());
            QVERIFY((*lost)["status"].is_null());
            QVERIFY2(lost->value("message", "").find("STOP") != std::string::npos, lost->dump().c_str());
        }
        QCOMPARE(request(s.port, "GET", "/api/status", s.bearer()).status, 503);
        // The rescue may outlast the lease's silence: the lease is taken again.
        holder->send({{"op", "lease"}, {"id", "l"}});
        QCOMPARE(errorOf(answerTo(*holder, "l")), std::string("ok"));
        holder->send({{"op", "move"}, {"target", 5}, {"id", "m"}});
        QCOMPARE(errorOf(answerTo(*holder, "m")), std::string("link_lost"));

        // The device answers again, but is not taken up until someone asks.
        QCOMPARE(s.sim->ctl("silent off"), std::string("OK"));
        if (powerCycle)
            QCOMPARE(s.sim->ctl("power-cycle"), std::string("OK"));
        else
            QVERIFY(simDriving(*s.sim));
        for (int i = 0; i < 10; ++i) {
            const auto push = watcher->nextOf("status");
            QVERIFY(push.has_value());
            QCOMPARE((*push)["link"].get<std::string>(), std::string("lost"));
        }
        if (ended) {
            QCOMPARE(s.signalled(SIGTERM), 128 + SIGTERM);
            QVERIFY(!simDriving(*s.sim));
            return;
        }
        watcher->send({{"op", "reconnect"}, {"id", "r"}});
        QCOMPARE(errorOf(answerTo(*watcher, "r", 3 * kWaitMs)), std::string("ok"));
        // Nobody holds a jog button any more: the axis taken up again is stopped.
        QVERIFY(!simDriving(*s.sim));
        // Taken up means usable at once, before the next status has told every page.
        holder->send({{"op", "move"}, {"target", 5}, {"id", "m2"}});
        const std::string moved = errorOf(answerTo(*holder, "m2"));
        QVERIFY2(moved == "ok", moved.c_str());
        QVERIFY(holder->next([](const json &j) { return j.value("type", "") == "status" && j["link"] == "up"; }));
        QCOMPARE(request(s.port, "GET", "/api/status", s.bearer()).status, 200);
        return;
    }
}

// A link lost while the holder keeps its jog alive ends the jog, and every
// page is told so, with what came of the rescue STOP.
void ServePendant::lostLinkEndsTheJogAloud()
{
    for (int attempt = 0;; ++attempt) {
        QVERIFY(attempt < kJogTries);
        Serve s;
        QVERIFY(s.start());
        auto holder = s.leaseholder();
        auto watcher = s.socket();
        QVERIFY(holder->ok() && watcher->ok());
        QVERIFY(jogRunning(s, *holder));
        if (!silentMidJog(s, *holder))
            continue;
        // Fed all along: only the lost link may end the jog.
        std::optional<json> stopped;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kWaitMs);
        while (!stopped && std::chrono::steady_clock::now() < deadline) {
            holder->send({{"op", "alive"}});
            stopped = watcher->nextOf("jog_stopped", {}, 100);
        }
        QVERIFY2(stopped.has_value(), "the jog ended with the link, and no page was told");
        if (stopped->value("reason", "") == "watchdog") {
            qInfo("the watchdog stopped the jog before the link was lost: again");
            continue;
        }
        QCOMPARE(stopped->value("reason", ""), std::string("link"));
        QCOMPARE((*stopped)["ok"], json(false));
        QVERIFY2(stopped->value("message", "").find("STOP") != std::string::npos, stopped->dump().c_str());
        return;
    }
}

void ServePendant::signalStopsWhatItSetMoving_data()
{
    QTest::addColumn<int>("sig");
    QTest::addColumn<QByteArray>("program");  // none: a jog
    QTest::addColumn<bool>("answerLost");
    QTest::newRow("SIGTERM mid-jog") << int(SIGTERM) << QByteArray() << false;
    QTest::newRow("SIGINT mid-jog") << int(SIGINT) << QByteArray() << false;
    // A running program would send its next move after a STOP alone.
    QTest::newRow("SIGTERM, a program it ran") << int(SIGTERM) << kFarProgram << false;
    // The run reached the device, its answer did not: the link was lost, then taken up again.
    QTest::newRow("SIGTERM, a program whose run went unanswered") << int(SIGTERM) << kFarProgram << true;
    // Its program took the axis out of USB control, and would give it back and move.
    QTest::newRow("SIGTERM, a program that set analog control")
        << int(SIGTERM) << QByteArray("PRG 0\r\nX900000\r\nPA=2\r\nDELAY=100000\r\nPA=1\r\nX-900000\r\nEND\r\n")
        << false;
}

void ServePendant::signalStopsWhatItSetMoving()
{
    QFETCH(int, sig);
    QFETCH(QByteArray, program);
    QFETCH(bool, answerLost);
    Serve s;
    if (!program.isEmpty())
        QVERIFY(storeProgram(s, program));
    QVERIFY(s.start());
    auto ws = s.leaseholder();
    if (!program.isEmpty() && answerLost) {
        // Every answer held back longer than the driver waits for it. The
        // status poll may be the exchange that finds the link lost, before
        // the run went out: that round proves nothing and is tried again.
        for (int attempt = 0;; ++attempt) {
            QVERIFY(attempt < kJogTries);
            const std::string run = "p" + std::to_string(attempt), again = "r" + std::to_string(attempt);
            QCOMPARE(s.sim->ctl("latency 3000000"), std::string("OK"));
            ws->send({{"op", "program"}, {"action", "run"}, {"id", run}});
            QCOMPARE(errorOf(answerTo(*ws, run, 3 * kWaitMs)), std::string("link_lost"));
            QCOMPARE(s.sim->ctl("latency 0"), std::string("OK"));
            ws->send({{"op", "reconnect"}, {"id", again}});
            QCOMPARE(errorOf(answerTo(*ws, again, 3 * kWaitMs)), std::string("ok"));
            if (s.sim->state("sastat") != "0")
                break;
            qInfo("the status poll lost the link before the run went out: again");
        }
        s.sim->ctl("advance 50");
        QVERIFY(simDriving(*s.sim));
    } else if (!program.isEmpty()) {
        ws->send({{"op", "program"}, {"action", "run"}, {"id", "p"}});
        QCOMPARE(errorOf(answerTo(*ws, "p")), std::string("ok"));
        s.sim->ctl("advance 50");
        // It runs, and moves the axis while that is under USB control.
        QCOMPARE(s.sim->state("sastat"), std::string("1"));
        QCOMPARE(simDriving(*s.sim), s.sim->state("pa") == "1");
    } else {
        QVERIFY(jogRunning(s, *ws));
        // Kept alive from here on: only the signal may stop it.
        ws->send({{"op", "alive"}});
    }
    QCOMPARE(s.signalled(sig), 128 + sig);
    QVERIFY(!simDriving(*s.sim));
    QCOMPARE(s.sim->state("sastat"), std::string("0"));
    // The device is let go: zentactl opens it itself now (a set, which no door passes).
    const Serve::Run status = s.run("zentactl", {"-d", "CFG11", "var", "V1=1"});
    QVERIFY2(status.exit == 0, status.err.constData());
}

void ServePendant::sigtermWhileOutputBlocked()
{
    Serve s;
    // Its standard output a pipe that is full already and that nobody reads.
    s.proc.setChildProcessModifier(simtest::fullPipeAsStandardOutput);
    s.proc.setProcessEnvironment(s.environment());
    s.proc.start(simtest::builtBinary("zenta-serve"), {"-d", "CFG11", "--listen", "127.0.0.1:0"});
    QVERIFY(s.proc.waitForStarted(kWaitMs));
    // Once it holds the device it is stuck on its first line.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(s.sim->file(".hold")), kWaitMs);
    QCOMPARE(s.signalled(SIGTERM), 128 + SIGTERM);
    QVERIFY(!QFile::exists(s.sim->file(".hold")));
}

void ServePendant::queuedProgramRunNeverOutlivesStop_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("stop");
    QTest::newRow("run, then STOP") << "run" << "stop";
    QTest::newRow("run, then Stop all") << "run" << "stopall";
}

// A program asked to run while the device was busy is still waiting when a
// STOP comes: it must not start after the STOP, or its first move runs on.
void ServePendant::queuedProgramRunNeverOutlivesStop()
{
    QFETCH(QString, action);
    QFETCH(QString, stop);
    Serve s;
    QFile prg(QString::fromUtf8(s.work.filePath("far.prg").toUtf8()));
    QVERIFY(prg.open(QIODevice::WriteOnly));
    prg.write("PRG 0\r\nX900000\r\nWAITX\r\nEND\r\n");
    prg.close();
    const Serve::Run down = s.run("zentactl", {"-d", "CFG11", "program", "download", "far.prg"});
    QVERIFY2(down.exit == 0, down.err.constData());
    QVERIFY(s.start());
    auto holder = s.leaseholder();
    QCOMPARE(s.sim->ctl("latency 100000"), std::string("OK"));
    holder->send({{"op", "move"}, {"target", 10}, {"id", "m"}});
    holder->send({{"op", "program"}, {"action", action.toStdString()}, {"id", "p"}});
    // From the same socket, so that the STOP surely comes after the run.
    holder->send({{"op", stop.toStdString()}, {"id", "s"}});
    std::map<std::string, std::string> outcome;
    while (!outcome.count("s") || !outcome.count("p")) {
        const auto a = holder->next([](const json &j) {
            const std::string t = j.value("type", "");
            return (t == "reply" || t == "error") && j.contains("id") && (j["id"] == "s" || j["id"] == "p");
        }, 30000);
        QVERIFY(a.has_value());
        outcome[(*a)["id"].get<std::string>()] = errorOf(a);
    }
    QCOMPARE(outcome["s"], std::string("ok"));
    QCOMPARE(s.sim->ctl("latency 0"), std::string("OK"));
    s.sim->ctl("advance 100");
    QCOMPARE(s.sim->state("sastat"), std::string("0"));
    QVERIFY(!simDriving(*s.sim));
}

// A second jog turned away while the first runs (the queue full behind a
// slow device) leaves the first running: it must still end as every jog does.
void ServePendant::jogTurnedAwayStillEnds()
{
    Serve s;
    QVERIFY(s.start());
    auto holder = s.leaseholder();
    QVERIFY(jogRunning(s, *holder));
    QCOMPARE(s.sim->ctl("latency 100000"), std::string("OK"));
    holder->send({{"op", "alive"}});
    // Commands that change nothing (no program is stored), enough to fill the queue.
    for (int i = 0; i < 40; ++i)
        holder->send({{"op", "program"}, {"action", "pause"}, {"id", "q" + std::to_string(i)}});
    holder->send({{"op", "jog"}, {"dir", "-"}, {"speed", 1000}, {"id", "j2"}});
    const auto j2 = answerTo(*holder, "j2");
    QCOMPARE(errorOf(j2), std::string("busy"));
    QCOMPARE(s.sim->ctl("latency 0"), std::string("OK"));
    // The page lets go of the button and closes.
    holder->send({{"op", "jogend"}, {"id", "end"}});
    QVERIFY(answerTo(*holder, "end", 30000).has_value());
    holder->close();
    QTRY_VERIFY_WITH_TIMEOUT(!simDriving(*s.sim), 30000);
}

// STOP upon STOP from one client while the device is slow: each is taken,
// but the ones that add nothing to a STOP still waiting are answered at
// once rather than piled up without end.
void ServePendant::stopFloodStaysBounded()
{
    Serve s;
    QVERIFY(s.start());
    auto ws = s.socket();
    // Each STOP takes the device about 0.4 s: the whole flood arrives while
    // the first few are carried out, however busy the machine.
    QCOMPARE(s.sim->ctl("latency 100000"), std::string("OK"));
    constexpr int kSent = 200;
    for (int i = 0; i < kSent; ++i)
        ws->send({{"op", "stop"}, {"id", "s" + std::to_string(i)}});
    std::map<std::string, int> outcomes;
    std::set<std::string> answered;
    while (answered.size() < std::size_t(kSent)) {
        const auto a = ws->next([](const json &j) {
            const std::string t = j.value("type", "");
            return (t == "reply" || t == "error") && j.contains("id");
        }, 60000);
        QVERIFY2(a.has_value(), qPrintable(QString("%1 STOPs answered").arg(answered.size())));
        if (answered.insert((*a)["id"].get<std::string>()).second)
            ++outcomes[errorOf(a)];
    }
    QCOMPARE(s.sim->ctl("latency 0"), std::string("OK"));
    qInfo("STOPs carried out: %d, answered at once: %d", outcomes["ok"], outcomes["stop_waiting"]);
    // Carried out: the one under way, and those that waited within the cap,
    // for each STOP the device finished while the flood still came (a few
    // at most); the rest were answered at once.
    const int bound = 1 + 3 * (1 + int(zenta::serve::kJoinedCap));
    QVERIFY2(outcomes["ok"] >= 1 && outcomes["ok"] <= bound, qPrintable(QString::number(outcomes["ok"])));
    QVERIFY(bound < kSent);
    QCOMPARE(outcomes["ok"] + outcomes["stop_waiting"], kSent);
    // The server still serves.
    QCOMPARE(request(s.port, "GET", "/api/status", s.bearer()).status, 200);
}

void ServePendant::stopsGoOutWhateverTheMode_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("a page's STOP") << "stop";
    QTest::newRow("a page's Stop all") << "stopall";
    QTest::newRow("POST /api/stop") << "http";
}

// A program that hands the axis to the analog input for a while and then
// moves it: a watcher's STOP and Stop all go out as they are, and are
// answered by the device; Stop all ends the program before its move.
void ServePendant::stopsGoOutWhateverTheMode()
{
    QFETCH(QString, how);
    Serve s;
    QVERIFY(storeProgram(s, "PRG 0\r\nPA=2\r\nDELAY=2000\r\nPA=1\r\nX200000\r\nEND\r\n"));
    QVERIFY(s.start());
    auto holder = s.leaseholder();
    auto watcher = s.socket();
    const auto hello = watcher->nextOf("hello");
    QVERIFY(hello.has_value());
    holder->send({{"op", "program"}, {"action", "run"}, {"id", "p"}});
    QCOMPARE(errorOf(answerTo(*holder, "p")), std::string("ok"));
    QCOMPARE(s.sim->ctl("advance 10"), std::string("OK"));
    QCOMPARE(s.sim->state("pa"), std::string("2"));
    QCOMPARE(stopBy(s, *watcher, how), std::string("ok"));
    QVERIFY(toldStopped(*holder, how, how == "http" ? json("http") : (*hello)["client"], true, "up"));
    if (how != "stopall")
        return;  // a STOP alone holds the axis only until the program's next move
    QCOMPARE(s.sim->state("sastat"), std::string("0"));
    QCOMPARE(s.sim->ctl("advance 3000"), std::string("OK"));
    QVERIFY(!simMoving(*s.sim));
    QCOMPARE(s.sim->state("px"), std::string("0"));
}

void ServePendant::stopOnALostLink_data() { stopsGoOutWhateverTheMode_data(); }

// The device falls silent while a page jogs, long enough for the link to be
// given up, and answers again: a STOP is still tried and reaches it, the
// link stays lost until Reconnect, and a shell reaches the device directly.
void ServePendant::stopOnALostLink()
{
    QFETCH(QString, how);
    for (int attempt = 0;; ++attempt) {
        QVERIFY(attempt < kJogTries);
        Serve s;
        QVERIFY(s.start());
        auto holder = s.leaseholder();
        auto watcher = s.socket();
        const auto hello = watcher->nextOf("hello");
        QVERIFY(hello.has_value());
        QVERIFY(jogRunning(s, *holder));
        if (!silentMidJog(s, *holder))
            continue;
        // Fed all along: only the lost link ends the jog (a watchdog's STOP
        // would be tried on the lost link too, and take this test's place).
        bool lost = false, watchdog = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kWaitMs);
        while (!lost && std::chrono::steady_clock::now() < deadline) {
            holder->send({{"op", "alive"}});
            const auto m = watcher->next([](const json &j) {
                const std::string type = j.value("type", "");
                return (type == "status" && j["link"] == "lost") || type == "jog_stopped";
            }, 100);
            lost = m && m->value("type", "") == "status";
            watchdog = watchdog || (m && m->value("reason", "") == "watchdog");
        }
        QVERIFY(lost);
        if (watchdog) {
            qInfo("the watchdog stopped the jog before the link was lost: again");
            continue;
        }
        QCOMPARE(s.sim->ctl("silent off"), std::string("OK"));
        QVERIFY(simDriving(*s.sim));
        QCOMPARE(stopBy(s, *watcher, how), std::string("ok"));
        QVERIFY(!simDriving(*s.sim));
        QVERIFY(toldStopped(*holder, how, how == "http" ? json("http") : (*hello)["client"], true, "lost"));
        for (int i = 0; i < 3; ++i) {
            const auto push = watcher->nextOf("status");
            QVERIFY(push.has_value());
            QCOMPARE((*push)["link"].get<std::string>(), std::string("lost"));
        }
        for (const char *command : {"status", "stop"}) {
            const Serve::Run r = s.run("zentactl", {"-d", "CFG11", command});
            QVERIFY2(r.exit == 0, r.err.constData());
        }
        watcher->send({{"op", "reconnect"}, {"id", "r"}});
        QCOMPARE(errorOf(answerTo(*watcher, "r", 3 * kWaitMs)), std::string("ok"));
        // The door is the server's again.
        const Serve::Run stop = s.run("zentactl", {"-d", "CFG11", "stop"});
        QVERIFY2(stop.exit == 0, stop.err.constData());
        return;
    }
}

// A page's STOP of a jog that the device no longer answers: the jog's end
// is told when the STOP's answer comes, and not as done.
void ServePendant::jogStoppedOnlyWhenItWas()
{
    for (int attempt = 0;; ++attempt) {
        QVERIFY(attempt < kJogTries);
        Serve s;
        QVERIFY(s.start());
        auto holder = s.leaseholder();
        auto watcher = s.socket();
        QVERIFY(jogRunning(s, *holder));
        if (!silentMidJog(s, *holder))
            continue;
        watcher->send({{"op", "stop"}, {"id", "stop"}});
        const auto stopped = watcher->nextOf("jog_stopped", {}, 3 * kWaitMs);
        QVERIFY(stopped.has_value());
        if (stopped->value("reason", "") == "watchdog") {
            qInfo("the watchdog stopped the jog before the STOP: again");
            continue;
        }
        QCOMPARE((*stopped)["ok"], json(false));
        QVERIFY(stopped->contains("message"));
        QVERIFY(answerTo(*watcher, "stop", 3 * kWaitMs).has_value());
        return;
    }
}

QTEST_GUILESS_MAIN(ServePendant)
#include "tst_serve_pendant.moc"
