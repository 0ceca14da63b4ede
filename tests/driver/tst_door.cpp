// The door beside a held device with more zentactl processes at it than it
// keeps: who is let go to make room, and in what order requests are answered.
// The device behind it is a function that logs what reaches it.
#include "Hold.h"
#include "SimProcess.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <vector>

using namespace zenta::driver;

namespace {

// A client at the door: connected (to the backlog, until the door lets it in).
struct Knock {
    simtest::Fd fd;
    explicit Knock(const std::string &path) : fd(simtest::connectTo(QString::fromStdString(path))) {}
    bool ask(const std::string &command) { return simtest::sendAll(fd.fd, simtest::frame(command)); }
    // The door's answer and the device's reply, "<none>" when none came or the door let it go.
    std::string answer(int waitMs = 2000)
    {
        const std::string a = simtest::readBytes(fd.fd, 65, waitMs);
        if (a.size() != 65)
            return "<none>";
        return std::to_string(int(a[0])) + ":" + a.substr(1, a.find('\0', 1) - 1);
    }
};

}  // namespace

class DoorTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_{simtest::deviceFolderTemplate()};
    std::vector<std::string> log_;
    std::unique_ptr<DoorServer> door_;
    std::string path_;

private slots:
    void init()
    {
        QVERIFY(dir_.isValid());
        log_.clear();
        path_ = dir_.filePath("d1.hold").toStdString();
        door_ = std::make_unique<DoorServer>(path_, [this](const std::string &command) {
            log_.push_back(command);
            return zenta::device::Reply{zenta::device::Outcome::Answered, "OK"};
        });
        QVERIFY(door_->ownsItsPath());
    }
    void cleanup() { door_.reset(); }

    // Requests waiting together: the stops first, then the reads, each in
    // the order they came; nobody who asked is let go to make room, however
    // many more knock.
    void stopsFirstAndNobodyWhoAskedLetGo_data()
    {
        QTest::addColumn<QStringList>("asks");  // in the order they connect and ask
        QTest::addColumn<QStringList>("served");
        QTest::newRow("a STOP among reads") << QStringList{"STOP", "PX", "MST", "PX"}
                                            << QStringList{"STOP", "PX", "MST", "PX"};
        QTest::newRow("a STOP after reads") << QStringList{"PX", "MST", "SR=0", "ABORT"}
                                            << QStringList{"SR=0", "ABORT", "PX", "MST"};
        QTest::newRow("a STOP first, eight reads, then a program's stop")
            << QStringList{"STOP", "PX", "PX", "PX", "PX", "PX", "PX", "PX", "PX", "SR1=0"}
            << QStringList{"STOP", "SR1=0", "PX", "PX", "PX", "PX", "PX", "PX", "PX", "PX"};
    }
    void stopsFirstAndNobodyWhoAskedLetGo()
    {
        QFETCH(QStringList, asks);
        QFETCH(QStringList, served);
        std::vector<std::unique_ptr<Knock>> knocks;
        for (const QString &a : asks) {
            knocks.push_back(std::make_unique<Knock>(path_));
            QVERIFY(knocks.back()->fd.fd >= 0);
            QVERIFY(knocks.back()->ask(a.toStdString()));
        }
        door_->serve();
        QStringList got;
        for (const std::string &c : log_)
            got << QString::fromStdString(c);
        QCOMPARE(got, served);
        for (const auto &k : knocks)
            QCOMPARE(k->answer(), std::string("0:OK"));
    }

    // Monitors that always keep a request waiting (the next one sent before
    // the last is answered) never keep a newcomer's STOP out: it is let in,
    // read and carried out first in the very next round, and none of them
    // is let go for it.
    void busyMonitorsKeepNoStopOut()
    {
        constexpr int kMonitors = 8;
        std::vector<std::unique_ptr<Knock>> monitors;
        for (int i = 0; i < kMonitors; ++i) {
            monitors.push_back(std::make_unique<Knock>(path_));
            QVERIFY(monitors.back()->ask("PX"));
            QVERIFY(monitors.back()->ask("PX"));
        }
        door_->serve();
        QCOMPARE(log_.size(), std::size_t(kMonitors));
        for (auto &m : monitors)
            QVERIFY(m->ask("MST"));
        Knock shell(path_);
        QVERIFY(shell.ask("STOP"));
        log_.clear();
        door_->serve();
        QVERIFY(!log_.empty());
        QCOMPARE(log_.front(), std::string("STOP"));
        QCOMPARE(shell.answer(), std::string("0:OK"));
        // Each monitor's every request is answered in turn.
        for (int round = 0; round < 2; ++round)
            door_->serve();
        for (auto &m : monitors)
            for (int i = 0; i < 3; ++i)
                QCOMPARE(m->answer(), std::string("0:OK"));
        QCOMPARE(std::count(log_.begin(), log_.end(), "MST"), std::ptrdiff_t(kMonitors));
    }

    // A full door lets go one that has asked nothing, never one whose
    // request waits unread in its socket, though it has been quiet longest.
    void fullDoorLetsGoOnlyTheSilent()
    {
        std::vector<std::unique_ptr<Knock>> knocks;
        for (std::size_t i = 0; i < kDoorClients; ++i)
            knocks.push_back(std::make_unique<Knock>(path_));
        door_->serve();
        // The first in asks now; a ninth comes.
        QVERIFY(knocks[0]->ask("STOP"));
        Knock ninth(path_);
        QVERIFY(ninth.ask("PX"));
        door_->serve();
        QCOMPARE(knocks[0]->answer(), std::string("0:OK"));
        door_->serve();
        QCOMPARE(ninth.answer(), std::string("0:OK"));
        QCOMPARE(log_, (std::vector<std::string>{"STOP", "PX"}));
        // One of the silent ones made room (its end closed at once, the
        // door being in this process); the others still wait, sent nothing.
        int letGo = 0;
        for (std::size_t i = 1; i < knocks.size(); ++i) {
            char c;
            const ssize_t n = ::recv(knocks[i]->fd.fd, &c, 1, MSG_DONTWAIT);
            QVERIFY(n == 0 || (n < 0 && errno == EAGAIN));
            letGo += n == 0;
        }
        QCOMPARE(letGo, 1);
    }
};

QTEST_GUILESS_MAIN(DoorTest)
#include "tst_door.moc"
