// zenta-serve under load it must shrug off: connections that say nothing,
// more of them than it keeps, and a client that never reads its answers.
// A STOP from a new client must still get through at once, others must
// still be served, memory must stay bounded, and the device untouched.
#include "ServeFixture.h"
#include "Server.h"

#include <QFile>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace servetest;

namespace {

// An attacker thread in this process meets the thread sanitizer's refusal of
// threads after a multi-threaded fork; the server's own races are checked by
// the other cases there, and these run in the plain and address-sanitizer builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

long residentKb(qint64 pid)
{
    QFile f(QString("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Whether the server has closed `c` (nothing is read from it).
bool hungUp(const RawConnection &c)
{
    pollfd p{c.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// A connection to `port` from loopback source address 127.1.x.y (the n-th
// of them), saying nothing; -1 when it cannot be made.
int connectFrom(unsigned short port, int n)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | std::uint32_t(1 + n % 65000));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A STOP with the token over a connection that asks only after `delayMs`;
// the answer's status (0: none came, the connection was closed).
int stopAfter(unsigned short port, const std::string &token, int delayMs)
{
    RawConnection c(port);
    if (!c.ok())
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));  // the client's own pace, not a wait for the server
    if (!c.send("POST /api/stop HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nAuthorization: Bearer " + token +
                "\r\nConnection: close\r\n\r\n"))
        return 0;
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[512];
        const ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        got.append(buf, std::size_t(n));
    }
    return got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
}

}  // namespace

class ServeLoad : public QObject {
    Q_OBJECT

private slots:
    void idleConnectionsThenStop_data();
    void idleConnectionsThenStop();
    void clientThatNeverReads();
    void slowRequestIsLetGo();
    void stalledWritersAndChurn();
    void strangersFromManyAddresses();
};

void ServeLoad::idleConnectionsThenStop_data()
{
    QTest::addColumn<int>("idle");
    QTest::newRow("200 idle") << 200;
    QTest::newRow("more than the server keeps") << 400;
}

void ServeLoad::idleConnectionsThenStop()
{
    QFETCH(int, idle);
    Serve s;
    QVERIFY(s.start());
    auto ws = s.leaseholder();
    ws->send({{"op", "jog"}, {"dir", "-"}, {"id", "j"}});
    std::vector<std::unique_ptr<RawConnection>> quiet;
    for (int i = 0; i < idle; ++i) {
        quiet.push_back(std::make_unique<RawConnection>(s.port));
        QVERIFY(quiet.back()->ok());
        // Half of them start a request and never end it.
        if (i % 2)
            quiet.back()->send("GET /api/status HTTP/1.1\r\nHost: x\r\n");
        if (i % 50 == 0)
            ws->send({{"op", "alive"}});
    }
    // A new client's STOP is served while they all hang on.
    const HttpAnswer stop = request(s.port, "POST", "/api/stop", s.bearer());
    QCOMPARE(stop.status, 200);
    QVERIFY(!simDriving(*s.sim));
    // The pushes went on meanwhile.
    QVERIFY(ws->nextOf("status").has_value());
    auto late = s.socket();
    QVERIFY(late->ok());
    QVERIFY(late->nextOf("status").has_value());
}

void ServeLoad::clientThatNeverReads()
{
    Serve s;
    s.smallQuarantine = true;
    QVERIFY(s.start());
    auto other = s.socket();
    QVERIFY(other->nextOf("status").has_value());
    const long before = residentKb(s.proc.processId());
    QVERIFY(before > 0);
    const std::string stateBefore = s.sim->ctl("state");

    // A WebSocket whose reader takes nothing, asking for answers as fast as it can.
    RawConnection deaf(s.port, 4096);
    QVERIFY(deaf.ok());
    QVERIFY(deaf.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Authorization: Bearer " + s.token + "\r\n\r\n"));
    const std::string ask = maskedTextFrame("{\"op\":\"fly\",\"id\":\"" + std::string(200, 'x') + "\"}");
    int sent = 0;
    // Its answers are not hoarded for it: it is let go.
    const bool closed = deaf.sendUntilClosed(ask, 3 * kWaitMs, sent);

    // Everyone else is still served, STOP included.
    for (int i = 0; i < 5; ++i)
        QVERIFY(other->nextOf("status").has_value());
    other->send({{"op", "stop"}, {"id", "s"}});
    QVERIFY(other->next([](const json &j) { return j.value("id", "") == "s" && j.value("type", "") == "reply"; }));
    QCOMPARE(request(s.port, "GET", "/api/status", s.bearer()).status, 200);

    QVERIFY2(closed, qPrintable(QString("still open after %1 requests").arg(sent)));
    const long after = residentKb(s.proc.processId());
    qInfo("resident before %ld kB, after %ld kB; %d requests sent", before, after, sent);
    QVERIFY2(after - before < 32 * 1024, qPrintable(QString("grew by %1 kB").arg(after - before)));
    const std::string stateAfter = s.sim->ctl("state");
    for (const char *key : {"target", "mst", "hspd", "position"})
        QCOMPARE(simtest::stateField(stateAfter, key), simtest::stateField(stateBefore, key));
}

void ServeLoad::slowRequestIsLetGo()
{
    Serve s;
    QVERIFY(s.start());
    // Half a request, then nothing: the connection does not stay for ever.
    RawConnection slow(s.port);
    QVERIFY(slow.send("GET /api/status HTTP/1.1\r\nHost: x\r\n"));
    const int bound = int(std::chrono::duration_cast<std::chrono::milliseconds>(zenta::serve::kRequestTime).count());
    QVERIFY(slow.closedWithin(bound + kWaitMs));
    QCOMPARE(request(s.port, "GET", "/api/status", s.bearer()).status, 200);
}

// Connections that pipeline requests and never read the answers, kept at
// 300 (one closed is opened again), and a churn of short idle ones, all from
// the operator's own address: every STOP with the token is still read and
// answered, from a client that asks at once and from one that takes 200 ms.
void ServeLoad::stalledWritersAndChurn()
{
    if (kThreadSanitizer)
        QSKIP("an attacker thread in the test process is not run under the thread sanitizer");
    Serve s;
    s.smallQuarantine = true;
    QVERIFY(s.start());
    // The page's script: a few answers fill what the kernels hold, and the
    // server's write stalls.
    std::string ask;
    for (int i = 0; i < 100; ++i)
        ask += "GET /pendant.js HTTP/1.1\r\nHost: x\r\n\r\n";
    constexpr std::size_t kStalled = 300;
    const auto fill = [&](RawConnection &c) {
        // Until the kernel takes no more: the server has stopped reading it.
        for (int i = 0; i < 1000 && c.send(ask); ++i) {
        }
    };
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (std::size_t i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(s.port, 4096));
        QVERIFY(stalled.back()->ok());
        fill(*stalled.back());
    }
    std::atomic<bool> done{false};
    std::atomic<int> reopened{0}, churned{0};
    std::thread attack([&] {
        std::vector<std::unique_ptr<RawConnection>> churn;
        while (!done) {
            for (auto &c : stalled)
                if (!done && hungUp(*c)) {
                    c = std::make_unique<RawConnection>(s.port, 4096);
                    fill(*c);
                    ++reopened;
                }
            // Short idle connections: a handful opened, held a moment, dropped.
            for (int i = 0; i < 20 && !done; ++i)
                churn.push_back(std::make_unique<RawConnection>(s.port));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            churned += int(churn.size());
            churn.clear();
        }
    });
    int failed = 0;
    for (int i = 0; i < 20; ++i) {
        const int now = request(s.port, "POST", "/api/stop", s.bearer()).status;
        const int late = stopAfter(s.port, s.token, 200);
        failed += (now != 200) + (late != 200);
    }
    done = true;
    attack.join();
    qInfo("%d of 40 STOPs failed; %d stalled connections opened again, %d churned", failed, int(reopened),
          int(churned));
    QCOMPARE(failed, 0);
    // Still serving, and a page still gets in.
    QCOMPARE(request(s.port, "GET", "/api/status", s.bearer()).status, 200);
    QVERIFY(s.socket()->nextOf("status").has_value());
}

// Strangers that each come from an address of their own and say nothing,
// about 600 a second, more than the server keeps: the operator's connection,
// one among equals from its own address, is not the one that pays for them.
void ServeLoad::strangersFromManyAddresses()
{
    if (kThreadSanitizer)
        QSKIP("an attacker thread in the test process is not run under the thread sanitizer");
    Serve s;
    QVERIFY(s.start());
    std::atomic<bool> done{false};
    std::atomic<int> opened{0};
    std::thread attack([&] {
        std::deque<int> held;
        for (int n = 0; !done; ++n) {
            const int fd = connectFrom(s.port, n);
            if (fd >= 0) {
                held.push_back(fd);
                ++opened;
            }
            // More than the server keeps, closed oldest first.
            while (held.size() > 700) {
                ::close(held.front());
                held.pop_front();
            }
            if (n % 6 == 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (int fd : held)
            ::close(fd);
    });
    // Until the server is at its budget for strangers.
    QTRY_VERIFY_WITH_TIMEOUT(opened.load() > int(zenta::serve::kUnauthCap) + 100, 3 * kWaitMs);
    int failed = 0;
    for (int i = 0; i < 20; ++i)
        failed += stopAfter(s.port, s.token, 200) != 200;
    done = true;
    attack.join();
    qInfo("%d of 20 STOPs failed; %d strangers connected", failed, int(opened));
    QCOMPARE(failed, 0);
    QCOMPARE(request(s.port, "GET", "/api/status", s.bearer()).status, 200);
}

QTEST_GUILESS_MAIN(ServeLoad)
#include "tst_serve_load.moc"
