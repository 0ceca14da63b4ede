// zenta-serve as a process against a real simulator in a private device
// folder, and what tests ask of both.
#pragma once

#include "ServeClient.h"
#include "SimProcess.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <signal.h>
#include <string>

namespace servetest {

// Guards against a hung process; no test relies on it expiring.
constexpr int kWaitMs = 10000;

// The motion bits of "MST" as the simulator's state shows them.
inline long mstOf(simtest::SimProcess &sim) { return std::strtol(sim.state("mst").c_str(), nullptr, 10); }
inline bool simMoving(simtest::SimProcess &sim) { return mstOf(sim) % 8 != 0; }
// Accelerating or at full speed: what a running jog shows, never a STOP.
inline bool simDriving(simtest::SimProcess &sim) { return (mstOf(sim) & 3) != 0 && (mstOf(sim) & 4) == 0; }

class Serve {
public:
    QTemporaryDir devices{simtest::deviceFolderTemplate()};  // TOLLANCOM_DIR
    QTemporaryDir work{simtest::deviceFolderTemplate()};     // the server's current directory and the tests' files
    std::unique_ptr<simtest::SimProcess> sim;
    QProcess proc;
    unsigned short port = 0;
    std::string token;
    QString firstLine;
    // Set before start: the server keeps little freed memory back under the
    // address sanitizer, so that what it resides in is what it holds.
    bool smallQuarantine = false;

    // A simulator `serial` named `name` (lockstep unless `realTime`).
    explicit Serve(const QString &serial = "s1", const QString &name = "CFG11", bool realTime = false)
    {
        if (!devices.isValid() || !work.isValid())
            qFatal("no temporary folders");
        sim = std::make_unique<simtest::SimProcess>(devices.path(), serial);
        QStringList args{"--name", name};
        if (!realTime)
            args << "--lockstep";
        if (!sim->start(args))
            qFatal("zenta-sim did not start");
    }
    ~Serve()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(kWaitMs);
        }
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TOLLANCOM_DIR", devices.path());
        if (smallQuarantine)
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
        return env;
    }

    // Starts zenta-serve with `args` and reads its first line; false when
    // it ended or said nothing in time.
    bool start(const QStringList &args = {"-d", "CFG11", "--listen", "127.0.0.1:0"},
               const QString &program = "zenta-serve")
    {
        return startCommand(simtest::builtBinary(program), args);
    }

    // The same with a command line of any program (taskset around it, say).
    bool startCommand(const QString &command, const QStringList &args)
    {
        proc.setProcessEnvironment(environment());
        proc.setWorkingDirectory(work.path());
        proc.start(command, args);
        if (!proc.waitForStarted(kWaitMs))
            return false;
        while (!proc.canReadLine())
            if (!proc.waitForReadyRead(kWaitMs))
                return false;
        firstLine = QString::fromUtf8(proc.readLine()).trimmed();
        const auto m = QRegularExpression("^Serving (\\S+) at https?://[^/]+:(\\d+)/\\?token=([0-9a-f]{32})$")
                           .match(firstLine);
        if (!m.hasMatch())
            return false;
        port = static_cast<unsigned short>(m.captured(2).toUInt());
        token = m.captured(3).toStdString();
        return true;
    }

    // Ends with `sig`; the exit status (-1: killed or still running after the bound).
    int signalled(int sig)
    {
        ::kill(static_cast<pid_t>(proc.processId()), sig);
        if (!proc.waitForFinished(kWaitMs))
            return -1;
        return proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    }

    std::map<std::string, std::string> bearer() const { return {{"Authorization", "Bearer " + token}}; }

    // A WebSocket let in by the token.
    std::unique_ptr<WebSocket> socket() const { return std::make_unique<WebSocket>(port, bearer()); }

    // A WebSocket that holds the lease, its hello and lease reply read.
    std::unique_ptr<WebSocket> leaseholder() const
    {
        auto ws = socket();
        if (!ws->ok())
            return ws;
        ws->send({{"op", "lease"}, {"id", "lease"}});
        const auto r = ws->next([](const json &j) { return j.value("type", "") != "status" && j.contains("op") && j["op"] == "lease"; });
        if (!r || r->value("type", "") != "reply")
            qWarning("no lease: %s", r ? r->dump().c_str() : "(nothing)");
        return ws;
    }

    // zentactl (or another built program) run in the same device folder.
    struct Run {
        int exit = -1;
        QByteArray out, err;
    };
    Run run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.setWorkingDirectory(work.path());
        p.start(simtest::builtBinary(program), args);
        Run r;
        if (!p.waitForStarted(kWaitMs))
            return r;
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished(kWaitMs);
        }
        r.exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }
};

}  // namespace servetest
