// STOP under attack: from the request to the simulator decelerating, with the
// axis running, idle and while niced attackers (processes of this program
// run with --attack) try to keep the STOP out. Reports, never asserts.
// Goal: no failure; the median under attack within 2x of idle; the maximum
// under 100 ms; over a device that answers 20 ms late, at most the exchange
// under way plus the STOP itself.
#include "ServeFixture.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

using namespace servetest;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Decelerating or standing: the STOP has arrived.
bool stopping(long mst) { return (mst & 7) == 0 || (mst & 4) != 0; }
bool driving(long mst) { return (mst & 3) != 0 && (mst & 4) == 0; }

std::optional<Clock::time_point> firstSeen(simtest::SimProcess &sim, bool (*done)(long), int boundMs = 3000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
    while (Clock::now() < end)
        if (done(mstOf(sim)))
            return Clock::now();
    return std::nullopt;
}

// ---- the attackers: each runs until killed -----------------------------------

const char *const kWrongToken = "Bearer ffffffffffffffffffffffffffffffff";

// Wrong tokens from the operator's own address, `rate` a second.
[[noreturn]] void wrongTokens(unsigned short port, int rate)
{
    for (;;) {
        request(port, "GET", "/api/status", {{"Authorization", kWrongToken}}, {}, 1000);
        request(port, "POST", "/api/stop", {{"Authorization", kWrongToken}}, {}, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2000 / std::max(rate, 1)));
    }
}

// `count` connections that pipeline requests and never read the answers;
// one that the server closed is opened again.
[[noreturn]] void stalledWrites(unsigned short port, int count)
{
    std::string pipeline;
    for (int i = 0; i < 64; ++i)
        pipeline += "GET /pendant.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> conns(static_cast<std::size_t>(count));
    for (;;) {
        for (auto &c : conns) {
            if (!c || !c->ok() || c->closedWithin(0))
                c = std::make_unique<RawConnection>(port, 4096);
            if (c->ok())
                c->send(pipeline);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// New connections at `rate` a second that say nothing, each held for a second.
[[noreturn]] void churn(unsigned short port, int rate)
{
    std::deque<std::pair<Clock::time_point, std::unique_ptr<RawConnection>>> held;
    const auto every = std::chrono::microseconds(1000000 / std::max(rate, 1));
    auto next = Clock::now();
    for (;;) {
        held.emplace_back(Clock::now(), std::make_unique<RawConnection>(port));
        while (!held.empty() && Clock::now() - held.front().first > std::chrono::seconds(1))
            held.pop_front();
        next += every;
        std::this_thread::sleep_until(next);
    }
}

// WebSockets that send messages as fast as the kernel takes them: one with
// the token (a page gone wild) and one without (a stranger).
[[noreturn]] void socketFlood(unsigned short port, const std::string &token)
{
    std::unique_ptr<WebSocket> own, stranger;
    const std::string junk = R"({"op":"nonsense","pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})";
    for (;;) {
        if (!own || !own->send(json::parse(junk)))
            own = std::make_unique<WebSocket>(port, std::map<std::string, std::string>{{"Authorization", "Bearer " + token}}, 1000);
        if (!stranger || !stranger->sendText(junk))
            stranger = std::make_unique<WebSocket>(port, std::map<std::string, std::string>{}, 1000);
        for (int i = 0; i < 50 && own->ok(); ++i)
            own->sendText("not json");
    }
}

// ---- the measurement ------------------------------------------------------------

struct Figures {
    std::vector<double> http, socket;
    int failures = 0;
    std::vector<std::string> why;
};

void report(const char *label, std::vector<double> v, int failures)
{
    if (v.empty()) {
        std::printf("  %-32s no samples, %d failed\n", label, failures);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("  %-32s median %7.2f ms   max %7.2f ms   failed %d of %zu\n", label, v[v.size() / 2], v.back(),
                failures, v.size() + std::size_t(failures));
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `tries` STOPs over POST /api/stop (a new connection each) and as many over
// the leaseholder's WebSocket, each with the axis at full speed.
Figures measure(Serve &s, WebSocket &holder, int tries)
{
    Figures f;
    for (int i = 0; i < 2 * tries; ++i) {
        const bool overHttp = i % 2 == 0;
        holder.send({{"op", "move"}, {"target", (i / 2) % 2 ? -2000000000 : 2000000000}, {"speed", 20000},
                     {"accel", 50}, {"id", i}});
        if (!firstSeen(*s.sim, driving)) {
            ++f.failures;
            f.why.push_back("the axis did not start");
            continue;
        }
        const auto t0 = Clock::now();
        bool answered = true;
        std::string why;
        std::thread asker;
        if (overHttp) {
            asker = std::thread([&] {
                const HttpAnswer a = request(s.port, "POST", "/api/stop", s.bearer(), {}, 5000);
                if (a.status != 200) {
                    answered = false;
                    why = "HTTP " + std::to_string(a.status) + " " + a.body;
                }
            });
        } else {
            holder.send({{"op", "stop"}, {"id", "stop" + std::to_string(i)}});
        }
        const auto seen = firstSeen(*s.sim, stopping);
        if (asker.joinable())
            asker.join();
        if (!overHttp) {
            const auto r = holder.next([&](const json &j) {
                return j.value("type", "") != "status" && j.value("id", json()) == json("stop" + std::to_string(i));
            }, 5000);
            if (!r || r->value("type", "") != "reply") {
                answered = false;
                why = r ? r->dump() : "no answer";
            }
        }
        if (!seen || !answered) {
            ++f.failures;
            f.why.push_back(!seen ? "the device saw no STOP within 3 s" : why);
        } else {
            (overHttp ? f.http : f.socket).push_back(ms(*seen - t0));
        }
        firstSeen(*s.sim, [](long mst) { return (mst & 7) == 0; });
    }
    return f;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "--attack") == 0) {
        const std::string kind = argv[2];
        const auto port = static_cast<unsigned short>(std::atoi(argv[3]));
        const std::string token = argv[4];
        if (kind == "wrong-tokens")
            wrongTokens(port, 20);
        if (kind == "stalled-writes")
            stalledWrites(port, 300);
        if (kind == "churn")
            churn(port, 200);
        if (kind == "socket-flood")
            socketFlood(port, token);
        return 2;
    }
    QCoreApplication app(argc, argv);
    qputenv("ZENTA_BIN_DIR", QCoreApplication::applicationDirPath().toLocal8Bit() + "/../bin");
    const int tries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    struct Attack {
        const char *kind, *label;
    };
    const Attack attacks[] = {{nullptr, "idle"},
                              {"wrong-tokens", "wrong tokens, 20/s, own address"},
                              {"stalled-writes", "300 stalled-write connections"},
                              {"churn", "connection churn, 200/s"},
                              {"socket-flood", "WebSocket message flood"}};
    for (bool pinned : {true, false}) {
        std::printf("%s\n", pinned ? "server on core 0" : "server unpinned");
        Serve s("bstop1", "CFG12", true);
        const QStringList args{"-d", "CFG12", "--listen", "127.0.0.1:0"};
        const bool started =
            pinned ? s.startCommand("taskset", QStringList{"-c", "0", simtest::builtBinary("zenta-serve")} + args)
                   : s.start(args);
        if (!started) {
            std::fprintf(stderr, "zenta-serve did not start: %s\n", qPrintable(s.firstLine));
            return 1;
        }
        double idle = 0;
        for (const Attack &a : attacks) {
            QProcess attacker;
            if (a.kind) {
                attacker.start("nice", {"-n", "19", QCoreApplication::applicationFilePath(), "--attack", a.kind,
                                        QString::number(s.port), QString::fromStdString(s.token)});
                attacker.waitForStarted();
                std::this_thread::sleep_for(std::chrono::seconds(2));  // the attack under way
            }
            auto holder = s.leaseholder();
            const Figures f = measure(s, *holder, tries);
            holder.reset();
            if (a.kind) {
                attacker.kill();
                attacker.waitForFinished();
            }
            std::vector<double> all = f.http;
            all.insert(all.end(), f.socket.begin(), f.socket.end());
            if (!a.kind)
                idle = median(all);
            std::printf(" %s%s\n", a.label,
                        a.kind && idle > 0 ? qPrintable(QString("  (median %1x idle)").arg(median(all) / idle, 0, 'f', 2))
                                           : "");
            report("POST /api/stop:", f.http, 0);
            report("WebSocket stop:", f.socket, 0);
            std::printf("  failures: %d\n", f.failures);
            for (const std::string &w : f.why)
                std::printf("    %s\n", w.c_str());
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        // A device that answers 20 ms late: the exchange under way, then the STOP.
        s.sim->ctl("latency 20000");
        {
            auto holder = s.leaseholder();
            const Figures f = measure(s, *holder, tries);
            std::printf(" device answering 20 ms late (goal: at most ~40 ms plus the server's own)\n");
            report("POST /api/stop:", f.http, 0);
            report("WebSocket stop:", f.socket, 0);
            std::printf("  failures: %d\n", f.failures);
        }
        s.sim->ctl("latency 0");
        s.signalled(SIGTERM);
    }
    return 0;
}
