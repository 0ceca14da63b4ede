// zenta-serve's figures against its goals (release to STOP under 50 ms
// median, 20 Hz to each of 10 clients, under 10% of a core). Reports, never
// asserts. The simulator runs in real time; when the STOP arrived is read
// from its control socket ("state": the motion bits turn to decelerating).
#include "ServeFixture.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace servetest;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU seconds of process `pid` so far (user and system).
double cpuOf(qint64 pid)
{
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15; after the name, 12 and 13 of the rest.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

// Waits until `done` holds, reading the simulator's state as fast as it
// answers; the moment it first held, or nothing within `boundMs`.
std::optional<Clock::time_point> firstSeen(simtest::SimProcess &sim, const std::function<bool(long)> &done,
                                           int boundMs = 3000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
    while (Clock::now() < end) {
        const long mst = mstOf(sim);
        if (done(mst))
            return Clock::now();
    }
    return std::nullopt;
}

void percentiles(const char *what, std::vector<double> v)
{
    if (v.empty()) {
        std::printf("%-34s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))]; };
    std::printf("%-34s median %7.2f ms   p99 %7.2f ms   max %7.2f ms   (%zu rounds)\n", what, at(0.5), at(0.99),
                v.back(), v.size());
}

// Release to STOP: `byJogend` sends jogend at release; otherwise alive
// just stops (a page that vanished) and the watchdog must act.
std::vector<double> releaseToStop(Serve &s, WebSocket &ws, int rounds, bool byJogend)
{
    std::vector<double> out;
    const auto driving = [](long mst) { return (mst & 3) != 0 && (mst & 4) == 0; };
    const auto stopping = [](long mst) { return (mst & 7) == 0 || (mst & 4) != 0; };
    for (int i = 0; i < rounds; ++i) {
        ws.send({{"op", "jog"}, {"dir", i % 2 ? "-" : "+"}, {"speed", 4000}});
        // Held a while, alive every 50 ms, as the page does.
        const auto until = Clock::now() + std::chrono::milliseconds(150);
        while (Clock::now() < until) {
            ws.send({{"op", "alive"}});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!firstSeen(*s.sim, driving, 1000)) {
            std::fprintf(stderr, "round %d: the jog did not start\n", i);
            continue;
        }
        ws.send({{"op", "alive"}});
        const auto released = Clock::now();
        if (byJogend)
            ws.send({{"op", "jogend"}});
        const auto seen = firstSeen(*s.sim, stopping);
        if (seen)
            out.push_back(ms(*seen - released));
        firstSeen(*s.sim, [](long mst) { return (mst & 7) == 0; });
    }
    return out;
}

void statusRate(Serve &s, const char *label)
{
    constexpr int kClients = 10;
    constexpr int kSeconds = 5;
    std::vector<std::unique_ptr<WebSocket>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(s.socket());
    // The first holds the lease and keeps a jog running: the status changes all along.
    clients[0]->send({{"op", "lease"}});
    clients[0]->send({{"op", "jog"}, {"dir", "+"}, {"speed", 100}});
    std::vector<int> counts(kClients, 0);
    std::atomic<bool> run{true};
    std::vector<std::thread> readers;
    const double cpu0 = cpuOf(s.proc.processId());
    const auto t0 = Clock::now();
    for (int i = 0; i < kClients; ++i)
        readers.emplace_back([&, i] {
            const auto end = t0 + std::chrono::seconds(kSeconds);
            while (Clock::now() < end) {
                const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
                if (clients[i]->next([](const json &j) { return j.value("type", "") == "status"; }, std::max(left, 1)))
                    ++counts[i];
            }
        });
    std::thread keeper([&] {
        while (run) {
            clients[0]->send({{"op", "alive"}});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    for (auto &t : readers)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = cpuOf(s.proc.processId());
    run = false;
    keeper.join();
    clients[0]->send({{"op", "jogend"}});
    const auto [lo, hi] = std::minmax_element(counts.begin(), counts.end());
    std::printf("%s: status to each of %d clients: %.1f to %.1f Hz; server CPU %.1f%% of a core\n", label, kClients,
                *lo / seconds, *hi / seconds, 100.0 * (cpu1 - cpu0) / seconds);
    const double idle0 = cpuOf(s.proc.processId());
    clients.clear();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("%s: server CPU with no client: %.1f%% of a core\n", label,
                100.0 * (cpuOf(s.proc.processId()) - idle0) / 2.0);
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qputenv("ZENTA_BIN_DIR", QCoreApplication::applicationDirPath().toLocal8Bit() + "/../bin");
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    for (bool pinned : {true, false}) {
        const char *label = pinned ? "server on core 0" : "server unpinned";
        Serve s("bench1", "CFG11", true);
        const QStringList args{"-d", "CFG11", "--listen", "127.0.0.1:0"};
        const bool started = pinned ? s.startCommand("taskset", QStringList{"-c", "0", simtest::builtBinary("zenta-serve")} + args)
                                    : s.start(args);
        if (!started) {
            std::fprintf(stderr, "zenta-serve did not start: %s\n", qPrintable(s.firstLine));
            return 1;
        }
        std::printf("%s (pid %lld)\n", label, static_cast<long long>(s.proc.processId()));
        {
            auto ws = s.leaseholder();
            percentiles("  release (jogend) to STOP:", releaseToStop(s, *ws, rounds, true));
            percentiles("  release (alive ends) to STOP:", releaseToStop(s, *ws, std::max(1, rounds / 4), false));
        }
        statusRate(s, "  ");
        s.signalled(SIGTERM);
    }
    return 0;
}
