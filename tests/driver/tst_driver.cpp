// The device tasks as a front-end calls them: values and faults, never an
// exit, and waits that end when the caller's waiter says so.
#include "Motion.h"
#include "Session.h"
#include "SimProcess.h"
#include "Status.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

using namespace zenta::driver;

namespace {

// The panel's side of the STOP: every command it is given, answered from a table.
class ScriptedExchange final : public Exchange {
public:
    QString paReply;
    QStringList sent;
    std::string exchange(const std::string &command) override
    {
        sent << QString::fromStdString(command);
        return command == "PA" ? paReply.toStdString() : std::string("OK");
    }
};

// A caller that stops a task once it has waited `after` times.
class CountingWaiter final : public PollWaiter {
public:
    int after = -1;  // never
    std::atomic<int> waits{0};
    int interrupted() override { return after >= 0 && waits >= after ? 15 : 0; }
    std::string interruptionName(int) override { return "the test's stop"; }
    // A reading gives way once it has looked this many times; never when negative.
    int givesWayAfter = -1;
    int looks = 0;
    bool readingGivesWay() override { return givesWayAfter >= 0 && looks++ >= givesWayAfter; }
    Waited waitFor(int fd, short events, int ms, Service *meanwhile) override
    {
        ++waits;
        return PollWaiter::waitFor(fd, events, ms, meanwhile);
    }

protected:
    int wakeFd() override { return -1; }
};

// A holder's door that answers each request only after `answerAfterMs`, as a
// holder busy with exchanges of its own would; it logs what reaches it.
class SlowDoor {
public:
    SlowDoor(const std::string &path, int answerAfterMs) : path_(path)
    {
        const std::string tmp = path + ".slow";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
        listen_.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = ::bind(listen_.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              ::listen(listen_.fd, 4) == 0 && ::rename(tmp.c_str(), path.c_str()) == 0;
        if (ok_)
            thread_ = std::thread([this, answerAfterMs] { serve(answerAfterMs); });
    }
    ~SlowDoor()
    {
        if (thread_.joinable())
            thread_.join();
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    std::vector<std::string> received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serve(int answerAfterMs)
    {
        pollfd p{listen_.fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0)
            return;
        const simtest::Fd client(::accept(listen_.fd, nullptr, nullptr));
        for (;;) {
            const std::string f = simtest::readBytes(client.fd, 64, 20000);
            if (f.size() != 64)
                return;
            {
                std::lock_guard lock(mutex_);
                received_.push_back(f.substr(0, f.find('\0')));
            }
            // Late, unless the asker has gone meanwhile.
            const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerAfterMs);
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    due - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    break;
                pollfd q{client.fd, POLLIN, 0};
                const int r = ::poll(&q, 1, int(left.count()));
                if (r > 0)
                    return;
            }
            if (!simtest::sendAll(client.fd, std::string(1, '\0') + simtest::frame("OK")))
                return;
        }
    }
    std::string path_;
    simtest::Fd listen_;
    bool ok_ = false;
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

bool moving(simtest::SimProcess &sim) { return std::strtol(sim.state("mst").c_str(), nullptr, 10) % 8 != 0; }
long framesOf(simtest::SimProcess &sim) { return std::strtol(sim.state("frames").c_str(), nullptr, 10); }

}  // namespace

class DriverTest : public QObject {
    Q_OBJECT

    QTemporaryDir devices_{simtest::deviceFolderTemplate()};
    std::unique_ptr<simtest::SimProcess> sim_;
    CountingWaiter waiter_;
    std::unique_ptr<Session> session_;

private slots:
    void initTestCase()
    {
        QVERIFY(devices_.isValid());
        qputenv("TOLLANCOM_DIR", devices_.path().toLocal8Bit());
        sim_ = std::make_unique<simtest::SimProcess>(devices_.path(), "drv1");
        // In real time, so that a started axis moves on its own.
        QVERIFY(sim_->start({"--name", "CFG07"}));
        auto loaded = Session::load(simtest::builtBinary("libTollanCom.so").toStdString(), waiter_);
        QVERIFY(loaded.ok());
        session_ = std::move(*loaded);
        QVERIFY(session_->open({"CFG07"}).ok());
    }

    void init()
    {
        waiter_.after = -1;
        waiter_.waits = 0;
        waiter_.givesWayAfter = -1;
        waiter_.looks = 0;
    }

    void cleanupTestCase()
    {
        session_.reset();
        sim_.reset();
    }

    void panelStop_data()
    {
        QTest::addColumn<QString>("pa");
        QTest::addColumn<bool>("chosen");
        QTest::addColumn<bool>("fields");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<int>("kind");  // -1: done
        const QStringList all{"PA", "HSPD=1000", "ACC=300", "STOP"};
        QTest::newRow("under USB control") << "1" << true << true << all << -1;
        QTest::newRow("device not under USB control") << "0" << true << true << QStringList{"PA"}
                                                       << int(Fault::Kind::Refused);
        QTest::newRow("option not chosen") << "1" << false << true << QStringList{"PA"} << int(Fault::Kind::Refused);
        QTest::newRow("link closed") << "" << true << true << QStringList{"PA"} << int(Fault::Kind::Refused);
        QTest::newRow("a field without a number") << "1" << true << false << QStringList{"PA"}
                                                  << int(Fault::Kind::BadInput);
    }

    void panelStop()
    {
        QFETCH(QString, pa);
        QFETCH(bool, chosen);
        QFETCH(bool, fields);
        QFETCH(QStringList, sent);
        QFETCH(int, kind);
        ScriptedExchange link;
        link.paReply = pa;
        StopRequest r;
        r.usbControlChosen = chosen;
        r.speedAndAccel = [fields]() -> std::optional<Motion> {
            return fields ? std::optional<Motion>(Motion{1000, 300}) : std::nullopt;
        };
        const auto stopped = zenta::driver::panelStop(link, r);
        QCOMPARE(link.sent, sent);
        QCOMPARE(stopped.ok() ? -1 : int(stopped.fault().kind), kind);
        if (kind == int(Fault::Kind::Refused))
            QCOMPARE(stopped.fault().message, std::string("Turn on USB Control to move."));
    }

    // The object `zentactl status --json` prints, key by key.
    void statusReading()
    {
        const auto r = readStatus(*session_);
        QVERIFY(r.ok());
        QStringList keys;
        for (const auto &[k, v] : r->object.items())
            keys << QString::fromStdString(k);
        QCOMPARE(keys, (QStringList{"device", "position", "state", "current", "ai", "mode", "di", "do", "eo",
                                    "program", "threads"}));
        QCOMPARE(r->object["device"].get<std::string>(), std::string("CFG07"));
        QVERIFY(r->text.rfind("CFG07 position=", 0) == 0);
    }

    // A reading under way gives way to a caller's more urgent exchange (a
    // server's STOP) between its exchanges, sending nothing more; a caller
    // that never asks gets the whole reading.
    void readingGivesWay_data()
    {
        QTest::addColumn<int>("after");  // looks before it gives way
        QTest::addColumn<long>("frames");  // frames the reading sends
        QTest::newRow("at once") << 0 << 1L;
        QTest::newRow("after the inputs") << 2 << 3L;
        QTest::newRow("before the threads") << 7 << 9L;
        QTest::newRow("never") << -1 << 13L;
    }
    void readingGivesWay()
    {
        QFETCH(int, after);
        QFETCH(long, frames);
        const auto framesSoFar = [&] { return std::strtol(sim_->state("frames").c_str(), nullptr, 10); };
        const long before = framesSoFar();
        waiter_.givesWayAfter = after;
        const auto r = readStatus(*session_);
        QCOMPARE(framesSoFar() - before, frames);
        QCOMPARE(r.ok(), after < 0);
        if (!r.ok()) {
            QCOMPARE(r.fault().kind, Fault::Kind::Interrupted);
            QVERIFY(r.fault().bareInterruption);
        }
    }

    // What stops a moving axis, each from a jog that runs until stopped.
    void stops_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("jog's end") << 0;
        QTest::newRow("STOP alone") << 1;
        QTest::newRow("stop all") << 2;
    }

    void stops()
    {
        QFETCH(int, how);
        QVERIFY(jogStart(*session_, true, Motion{2000, 100}).ok());
        QVERIFY(session_->moving());
        QTRY_VERIFY_WITH_TIMEOUT(moving(*sim_), 10000);
        bool ok = false;
        switch (how) {
        case 0: ok = jogEnd(*session_).ok(); break;
        case 1: ok = sendStop(*session_, false).ok(); break;
        case 2: ok = stopAll(*session_).ok(); break;
        }
        QVERIFY(ok);
        QVERIFY(!session_->moving());
        QTRY_VERIFY_WITH_TIMEOUT(!moving(*sim_), 10000);
    }

    // A move that waits ends when its caller says so, with STOP sent.
    void interruptedMove()
    {
        waiter_.after = 5;
        const auto moved = move(*session_, 100000000, Motion{500, 100}, true, 60);
        QVERIFY(!moved.ok());
        QCOMPARE(int(moved.fault().kind), int(Fault::Kind::Interrupted));
        QCOMPARE(moved.fault().interruption, 15);
        QCOMPARE(moved.fault().message, std::string("CFG07: the move was interrupted by the test's stop; STOP sent"));
        QVERIFY(!session_->moving());
        waiter_.after = -1;
        QTRY_VERIFY_WITH_TIMEOUT(!moving(*sim_), 10000);
    }

    // A wait that its time bounds: TimedOut, and the axis is stopped.
    void timedOutMove()
    {
        const auto moved = move(*session_, -100000000, Motion{500, 100}, true, 0.05);
        QVERIFY(!moved.ok());
        QCOMPARE(int(moved.fault().kind), int(Fault::Kind::TimedOut));
        QVERIFY(!session_->moving());
        QTRY_VERIFY_WITH_TIMEOUT(!moving(*sim_), 10000);
    }

    // The stops of every front-end but the panel's button go out alone,
    // whatever the control mode: nothing asked or set before them.
    void stopsWhateverTheMode_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<long>("frames");
        QTest::newRow("STOP") << 0 << 1L;
        QTest::newRow("stop all") << 1 << 3L;
        QTest::newRow("STOP on a link given up") << 2 << 1L;
        QTest::newRow("stop all on a link given up") << 3 << 3L;
    }
    void stopsWhateverTheMode()
    {
        QFETCH(int, how);
        QFETCH(long, frames);
        QVERIFY(session_->set("PA=2").ok());
        if (how >= 2)
            session_->letGo();
        const long before = framesOf(*sim_);
        const Outcome stopped = how == 0   ? sendStop(*session_, false)
                                : how == 1 ? stopAll(*session_)
                                           : stopUnheld(*session_, how == 3);
        QVERIFY2(stopped.ok(), stopped.ok() ? "" : stopped.fault().message.c_str());
        QCOMPARE(framesOf(*sim_) - before, frames);
        // Let go again after a link given up: nobody holds the device.
        QCOMPARE(session_->isOpen(), how < 2);
        QVERIFY(session_->reopen().ok());
        QVERIFY(session_->set("PA=1").ok());
    }

    // On a link given up for lost, STOP goes over a connection of its own
    // and the device is let go again, whatever came of it: another program
    // opens it at once. A silent device is said not to have answered.
    void stopUnheldLetsGo_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("the device answers") << false;
        QTest::newRow("the device is silent") << true;
    }
    void stopUnheldLetsGo()
    {
        QFETCH(bool, silent);
        QVERIFY(jogStart(*session_, true, Motion{2000, 100}).ok());
        QTRY_VERIFY_WITH_TIMEOUT(moving(*sim_), 10000);
        session_->letGo();
        QVERIFY(!session_->isOpen());
        if (silent)
            QCOMPARE(sim_->ctl("silent on"), std::string("OK"));
        const Outcome stopped = stopUnheld(*session_, false);
        if (silent)
            QCOMPARE(sim_->ctl("silent off"), std::string("OK"));
        QCOMPARE(stopped.ok(), !silent);
        if (silent) {
            QCOMPARE(stopped.fault().kind, Fault::Kind::NoAnswer);
            QVERIFY2(stopped.fault().message.find("\"STOP\" was not answered") != std::string::npos,
                     stopped.fault().message.c_str());
            QVERIFY(moving(*sim_));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!moving(*sim_), 10000);
        }
        QVERIFY(!session_->isOpen());
        CountingWaiter otherWaiter;
        auto other = Session::load(simtest::builtBinary("libTollanCom.so").toStdString(), otherWaiter);
        QVERIFY(other.ok());
        QVERIFY((*other)->open({"CFG07"}).ok());
        if (silent)
            QVERIFY(sendStop(**other, false).ok());
        other->reset();
        QVERIFY(session_->reopen().ok());
    }

    // Stop all on a link given up, to a device that answers each command
    // late, itself or through the door of a zentactl that holds it: the
    // whole attempt has one bound, so the later commands get only what is
    // left of it (through the door, the last is not even sent), and the
    // library's time-outs are its own again afterwards.
    void stopUnheldWithinOneBound_data()
    {
        QTest::addColumn<bool>("throughDoor");
        QTest::newRow("the device itself") << false;
        QTest::newRow("through a holder's door") << true;
    }
    void stopUnheldWithinOneBound()
    {
        QFETCH(bool, throughDoor);
        session_->letGo();
        CountingWaiter otherWaiter;
        std::unique_ptr<Session> other;
        std::unique_ptr<SlowDoor> door;
        if (throughDoor) {
            // The device held by another, whose door is slow: each answer
            // comes within the bound of one exchange, two of them do not.
            auto loaded = Session::load(simtest::builtBinary("libTollanCom.so").toStdString(), otherWaiter);
            QVERIFY(loaded.ok());
            other = std::move(*loaded);
            QVERIFY(other->open({"CFG07"}).ok());
            door = std::make_unique<SlowDoor>(doorPath("drv1"), 6 * kExchangeTimeoutMs / 5);
            QVERIFY(door->ok());
        } else {
            // Each reply in time for one exchange; the three not in the bound.
            QCOMPARE(sim_->ctl("latency " + std::to_string(4 * kExchangeTimeoutMs / 5 * 1000)), std::string("OK"));
        }
        const Outcome stopped = stopUnheld(*session_, true);
        QCOMPARE(sim_->ctl("latency 0"), std::string("OK"));
        QVERIFY(!stopped.ok());
        QCOMPARE(stopped.fault().kind, Fault::Kind::NoAnswer);
        QVERIFY2(stopped.fault().message.find("was not answered") != std::string::npos,
                 stopped.fault().message.c_str());
        if (throughDoor) {
            QVERIFY2(stopped.fault().message.find("through the zentactl that holds it") != std::string::npos,
                     stopped.fault().message.c_str());
            // Nothing more is sent once the bound has run out.
            const std::vector<std::string> received = door->received();
            QVERIFY(!received.empty());
            QCOMPARE(received.front(), std::string("SR=0"));
            QVERIFY(std::find(received.begin(), received.end(), "STOP") == received.end());
            door.reset();
            other.reset();
        }
        QVERIFY(!session_->isOpen());
        // A reply slower than the last command's share of the bound, but
        // within the library's own time-out, comes in time.
        QCOMPARE(sim_->ctl("latency " + std::to_string(9 * kExchangeTimeoutMs / 20 * 1000)), std::string("OK"));
        zenta::device::Library lib;
        QCOMPARE(lib.load(simtest::builtBinary("libTollanCom.so").toStdString()), std::string());
        int32_t handle = 0;
        QVERIFY(lib.open(0, &handle) != 0);
        const bool answered = zenta::device::Device(lib, handle).exchange("PX").answered();
        QCOMPARE(sim_->ctl("latency 0"), std::string("OK"));
        QVERIFY(answered);
        QVERIFY(session_->reopen().ok());
    }

    // A device that answers again while the rescue STOP of a failed link is
    // being tried gets a STOP; the library's time-outs are its own again
    // afterwards.
    void rescueStopSentAgain()
    {
        QVERIFY(jogStart(*session_, true, Motion{2000, 100}).ok());
        QTRY_VERIFY_WITH_TIMEOUT(moving(*sim_), 10000);
        const long before = framesOf(*sim_);
        QCOMPARE(sim_->ctl("silent on"), std::string("OK"));
        // Back once the failed reading and the first rescue STOP are lost.
        std::thread back([this, before] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (framesOf(*sim_) < before + 2 && std::chrono::steady_clock::now() < end) {
            }
            sim_->ctl("silent off");
        });
        const auto read = session_->ask("MST");
        back.join();
        QVERIFY(!read.ok());
        QCOMPARE(read.fault().kind, Fault::Kind::NoAnswer);
        QVERIFY2(read.fault().message.find("sent STOP, which it took") != std::string::npos,
                 read.fault().message.c_str());
        QTRY_VERIFY_WITH_TIMEOUT(!moving(*sim_), 10000);
        // A reply later than one try of the rescue still comes in time.
        QCOMPARE(sim_->ctl("latency 600000"), std::string("OK"));
        const auto late = session_->readNumber("PX");
        QCOMPARE(sim_->ctl("latency 0"), std::string("OK"));
        QVERIFY2(late.ok(), late.ok() ? "" : late.fault().message.c_str());
        QVERIFY(session_->reopen().ok());
    }

    // A door whose file another holder replaced (and took with it) while
    // the link was lost is made afresh when the device is taken up again.
    void doorMadeAfresh()
    {
        const std::string path = doorPath("drv1");
        QVERIFY(DoorClient::connect(path) != nullptr);
        {
            DoorServer other(path, [](const std::string &) {
                return zenta::device::Reply{zenta::device::Outcome::Answered, "OK"};
            });
        }
        QVERIFY(DoorClient::connect(path) == nullptr);
        QVERIFY(session_->reopen().ok());
        QVERIFY(DoorClient::connect(path) != nullptr);
    }

    // Taken up again when asked: the same device by its serial.
    void reopen()
    {
        QVERIFY(session_->reopen().ok());
        QVERIFY(session_->holds());
        QCOMPARE(session_->device().serial, std::string("drv1"));
        QVERIFY(session_->readNumber("PX").ok());
    }
};

QTEST_GUILESS_MAIN(DriverTest)
#include "tst_driver.moc"
