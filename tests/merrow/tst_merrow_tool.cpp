// The Merrow process against real zenta-sim processes: copies of the built
// tools in a temporary EXE folder with the library in the folder above, as
// the panel lays them out, started from another current directory and judged
// by their result files and exit codes.
#include "../lang/program_generator.hpp"
#include "../sim/SimProcess.h"

#include "Flash.h"
#include "zenta/lang/program.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

using simtest::SimProcess;

namespace {

// Guards against a hung tool; the busy retry alone takes about 2 s.
constexpr int kToolWaitMs = 30000;

// Result of one tool run: finished is false only when the wait timed out, and exitCode stays -1
// unless the process ended normally, so a hang, a crash or a kill can each be told apart from a
// failure report with exit code 1.
struct Outcome {
    bool finished = false;
    int exitCode = -1;
};

// Builds the loader's setup file as CRLF-ended KEY:VALUE lines; arg fills %1..%4 with lin, dev,
// ope, fil. For example, setup("UPLOAD", "UploadOut.txt", "05") gives "LIN: 1275", "DEV:05",
// "OPE:UPLOAD" and "FIL:UploadOut.txt" among the fixed COM, POR, BAU and MOD lines. The default
// LIN keeps its leading space, and badSetup replaces that exact text.
QByteArray setup(const QString &ope, const QString &fil, const QString &dev, const QString &lin = " 1275")
{
    return QString("LIN:%1\r\nCOM:USB\r\nPOR:1\r\nBAU:9600\r\nDEV:%2\r\nOPE:%3\r\nFIL:%4\r\nMOD:ZENTA-KDR-V3\r\n")
        .arg(lin, dev, ope, fil)
        .toLatin1();
}

}  // namespace

// Runs the copied tools as separate processes: each test starts simulators in devices_, writes
// setup files into EXE, runs a tool through run() and judges the result files and the simulators'
// reported state. cleanup then drops the simulators and checks that nothing else was left behind.
class TstMerrowTool : public QObject {
    Q_OBJECT

    QTemporaryDir root_;       // the panel's folder: libTollanCom.so and EXE/
    QTemporaryDir elsewhere_;  // the tools' current directory
    QTemporaryDir devices_;    // the device folder the simulators publish in
    // Simulators of the current test, cleared after each test. unique_ptr keeps the references
    // returned by startSim valid while the vector grows.
    std::vector<std::unique_ptr<SimProcess>> sims_;

    // With no name this gives the EXE folder itself, which expectNoTemporaryFiles lists.
    QString exe(const QString &name = {}) const { return root_.filePath("EXE/" + name); }

    void put(const QString &name, const QByteArray &bytes)
    {
        QFile f(exe(name));
        // A failed QVERIFY returns from put only, but QTest still records the failure, so the test
        // is marked failed.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    QByteArray get(const QString &name) const
    {
        QFile f(exe(name));
        // A missing file reads as "<missing>", so comparisons fail with a visible value instead of
        // an empty list.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    QList<QByteArray> lines(const QString &name) const
    {
        // Splits on LF, drops the empty piece after a final newline and strips each CR. For
        // example, "A\r\nB\r\n" gives {"A", "B"}, whether a file ends its lines with CRLF or LF.
        QList<QByteArray> l = get(name).split('\n');
        if (!l.isEmpty() && l.back().isEmpty())
            l.removeLast();
        for (QByteArray &x : l)
            if (x.endsWith('\r'))
                x.chop(1);
        return l;
    }

    void start(QProcess &p, const QString &tool)
    {
        // Copies the whole environment and adds TOLLANCOM_DIR set to the folder the simulators
        // publish in.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TOLLANCOM_DIR", devices_.path());
        p.setProcessEnvironment(env);
        // The tools run from elsewhere_, not from EXE; expectNoTemporaryFiles later checks that
        // this directory stayed empty.
        p.setWorkingDirectory(elsewhere_.path());
        p.start(exe(tool), {});
    }

    Outcome run(const QString &tool)
    {
        QProcess p;
        start(p, tool);
        Outcome o;
        // On timeout the process is killed and waited for again, so no tool outlives the test that
        // started it.
        o.finished = p.waitForFinished(kToolWaitMs);
        if (!o.finished) {
            p.kill();
            p.waitForFinished(kToolWaitMs);
        }
        // A killed or crashed process has CrashExit, and its exit code counts as -1.
        o.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return o;
    }

    SimProcess &startSim(const QString &serial, const QString &name, QStringList extra = {})
    {
        // qFatal ends the whole test binary, because no later step of the test can work without
        // this simulator.
        sims_.push_back(std::make_unique<SimProcess>(devices_.path(), serial));
        if (!sims_.back()->start(QStringList{"--name", name} + extra))
            qFatal("zenta-sim %s did not start", qPrintable(serial));
        return *sims_.back();
    }

    // Compiles `source` with Vorlag; the compiled lines, CompileOut.txt less its result line.
    QList<QByteArray> compile(const QByteArray &source)
    {
        // Both Program.prg and the compiler's setup are rewritten each time, so every compile
        // starts from these inputs only.
        put("Program.prg", source);
        put("vorlag_setup.txt", "MOD:ZENTA-QLX\r\nOPE:COMPILE\r\nFIL:Program.prg\r\n");
        // On a nonzero exit this returns the single line "<compile failed>", which callers compare
        // against.
        if (run("Vorlag").exitCode != 0)
            return {"<compile failed>"};
        // mid(1) drops the result line, such as "COMPILE OK 3 lines", and keeps only the numbered
        // compiled lines.
        return lines("CompileOut.txt").mid(1);
    }

    Outcome download(const QString &dev, const QString &lin = " 1275")
    {
        // Sends whatever CompileOut.txt the last compile or put left in EXE, so a test compiles or
        // writes that file before downloading.
        put("merrow_setup.txt", setup("DOWNLOAD", "CompileOut.txt", dev, lin));
        return run("Merrow");
    }

    Outcome upload(const QString &dev)
    {
        // Here LIN carries no leading space, unlike the default that download uses.
        put("merrow_setup.txt", setup("UPLOAD", "UploadOut.txt", dev, "1275"));
        return run("Merrow");
    }

    // The decompile the panel runs after an upload; the text or the report.
    QList<QByteArray> decompile()
    {
        put("vorlag_setup.txt", "MOD:ZENTA-QLX\r\nOPE:DECOMPILE\r\nFIL:UploadOut.txt\r\n");
        run("Vorlag");
        return lines("DecompileOut.prg");
    }

    void expectFailure(const Outcome &o, const QString &file, const QByteArray &reason)
    {
        // Requires a run that finished with exit code 1, FAILED in the first line and reason
        // somewhere in the file. The lines are joined with spaces for the search and with '|' for
        // the failure message, so the message shows where the lines break.
        QVERIFY(o.finished);
        QCOMPARE(o.exitCode, 1);
        const QList<QByteArray> l = lines(file);
        QVERIFY2(!l.isEmpty() && l.front().contains("FAILED"), l.join('|').constData());
        QVERIFY2(l.join(' ').contains(reason), l.join('|').constData());
    }

    void expectNoTemporaryFiles()
    {
        // Names a test may leave in EXE; any other file, such as a temporary written beside the
        // results, fails cleanup with its name.
        const QStringList known{"Merrow", "Vorlag", "Program.prg", "CompileOut.txt", "DownloadOut.txt", "UploadOut.txt",
                                "DecompileOut.prg", "merrow_setup.txt", "vorlag_setup.txt"};
        for (const QString &f : QDir(exe()).entryList(QDir::Files | QDir::NoDotAndDotDot))
            QVERIFY2(known.contains(f), qPrintable("left behind: " + f));
        // The tools' current directory must still hold no entries at all.
        QVERIFY(QDir(elsewhere_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }

private slots:
    void initTestCase()
    {
        // Copies the tools from ZENTA_BIN_DIR into the panel layout: Merrow and Vorlag in EXE, the
        // library one folder above. If the variable is unset, the source path starts at "/" and
        // the copy check fails with the file's name.
        QVERIFY(root_.isValid() && elsewhere_.isValid() && devices_.isValid());
        const QString bin = qEnvironmentVariable("ZENTA_BIN_DIR");
        QVERIFY(QDir(root_.path()).mkpath("EXE"));
        for (const QString &f : {QString("EXE/Merrow"), QString("EXE/Vorlag"), QString("libTollanCom.so")}) {
            QVERIFY2(QFile::copy(bin + "/" + f, root_.filePath(f)), qPrintable(f));
            // Owner read, write and execute, so the copies can run and missingLibrary can rename
            // the library.
            QFile::setPermissions(root_.filePath(f), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }

    void init()
    {
        // Stale results that a run must never let pass for its own.
        put("DownloadOut.txt", "DOWNLOAD OK\r\nstale\r\n");
        // The stale upload result is well formed, one line counted and one given, so only a FAILED
        // first line written by the run itself lets expectFailure pass.
        put("UploadOut.txt", "UPLOAD OK 1 lines\r\n1 X12345\r\n");
    }

    void cleanup()
    {
        // QTest calls cleanup after every test function, failed ones included, so the simulators
        // never carry over into the next test.
        sims_.clear();
        expectNoTemporaryFiles();
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("source");
        // One row for each .prg file in the examples folder. With ZENTA_SOURCE_DIR unset the
        // folder lies under "/" and most likely adds no rows.
        const QDir examples(qEnvironmentVariable("ZENTA_SOURCE_DIR") + "/examples");
        for (const QString &name : examples.entryList({"*.prg"}, QDir::Files)) {
            QFile f(examples.filePath(name));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QTest::newRow(qPrintable(name)) << f.readAll();
        }
        // Fixed seeds make the generated programs the same on every run.
        for (unsigned seed : {5u, 17u}) {
            ProgramGenerator g(seed);
            QTest::addRow("generated %u", seed) << QByteArray::fromStdString(g.file());
        }
        // kMaxCompiledLines copies of one line, so the compiled program has exactly that many
        // lines.
        QTest::newRow("the largest program") << QByteArray("V1=V1+1\r\n").repeated(zenta::lang::kMaxCompiledLines);
    }

    // compile -> download -> upload -> decompile -> compile gives the same compiled lines.
    void roundTrip()
    {
        QFETCH(QByteArray, source);
        SimProcess &sim = startSim("a", "CFG05");
        const QList<QByteArray> compiled = compile(source);
        // Rejects both an empty result and the failure sentinel from compile.
        QVERIFY(!compiled.isEmpty() && compiled.front() != "<compile failed>");

        const Outcome d = download("05");
        QVERIFY(d.finished);
        QCOMPARE(d.exitCode, 0);
        const QList<QByteArray> report = lines("DownloadOut.txt");
        QCOMPARE(report.value(0), QByteArray("DOWNLOAD OK"));
        // The report's second line names the line count. For example, 3 compiled lines must give
        // "3 lines sent to device 05".
        QVERIFY2(report.value(1).contains(QByteArray::number(compiled.size()) + " lines sent to device 05"),
                 report.join('|').constData());
        // The simulator's own count confirms that the lines arrived, not just that the report says
        // so.
        QCOMPARE(sim.state("lines"), std::to_string(compiled.size()));

        const Outcome u = upload("05");
        QVERIFY(u.finished);
        QCOMPARE(u.exitCode, 0);
        // Everything after the upload's result line must equal the compiled lines exactly,
        // numbering included.
        QCOMPARE(lines("UploadOut.txt").mid(1), compiled);
        const QList<QByteArray> text = decompile();
        QVERIFY2(!text.isEmpty() && !text.front().contains("FAILED"), text.join('|').constData());
        QCOMPARE(compile(text.join("\r\n") + "\r\n"), compiled);
    }

    void deviceFoundAmongTwoByItsId()
    {
        // Two devices with different IDs; only the one named 07 may receive the program.
        SimProcess &a = startSim("a", "CFG03");
        SimProcess &b = startSim("b", "CFG07");
        QVERIFY(!compile("X7\r\nDO1=1\r\n").isEmpty());
        QCOMPARE(download("07").exitCode, 0);
        QCOMPARE(a.state("program"), std::string("none"));
        QCOMPARE(b.state("program"), std::string("stored"));
        QVERIFY(lines("DownloadOut.txt").value(1).contains("device 07 (CFG07)"));

        QCOMPARE(upload("07").exitCode, 0);
        // Compiled lines are numbered from 1 in the order of the source lines.
        QCOMPARE(lines("UploadOut.txt").mid(1), (QList<QByteArray>{"1 X7", "2 DO1=1"}));
        // The other one has nothing to give, and says so through the decompile.
        expectFailure(upload("03"), "UploadOut.txt", "holds no program");
        const QList<QByteArray> report = decompile();
        QVERIFY2(report.value(0).contains("FAILED") && report.join(' ').contains("holds no program"),
                 report.join('|').constData());
    }

    void noSuitableDevice_data()
    {
        QTest::addColumn<QStringList>("names");  // one simulator each
        QTest::addColumn<QString>("dev");
        QTest::addColumn<QByteArray>("reason");
        // The reason lists the number of devices found and each of their IDs.
        QTest::newRow("no match") << QStringList{"CFG03", "CFG07"} << "09"
                                  << QByteArray("No device has the ID 09. Devices found: 2, IDs 03, 07.");
        QTest::newRow("two with the ID") << QStringList{"CFG03", "CFG03"} << "03"
                                         << QByteArray("More than one device has the ID 03");
        QTest::newRow("no ID, two devices") << QStringList{"CFG03", "CFG07"} << ""
                                            << QByteArray("more than one device is present");
        QTest::newRow("no device at all") << QStringList{} << "05" << QByteArray("No device found");
        // A device whose ID is 03 does not match "3": the IDs must be equal as text.
        QTest::newRow("an ID of another length") << QStringList{"CFG03"} << "3" << QByteArray("No device has the ID 3.");
    }

    void noSuitableDevice()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, dev);
        QFETCH(QByteArray, reason);
        // Serials s0, s1 and so on, one for each listed name, and none when the list is empty.
        for (int k = 0; k < names.size(); ++k)
            startSim(QString("s%1").arg(k), names[k]);
        QVERIFY(!compile("X1\r\n").isEmpty());
        // Both directions must refuse with the same reason.
        expectFailure(download(dev), "DownloadOut.txt", reason);
        expectFailure(upload(dev), "UploadOut.txt", reason);
        // After both failures, no simulator holds a program.
        for (auto &sim : sims_) {
            QCOMPARE(sim->state("program"), std::string("none"));
            // Each product string already says the device cannot be the one
            // (or that two are): none was opened.
            QCOMPARE(sim->state("connections"), std::string("0"));
        }
    }

    // Opening a device keeps every other program from it: the loader opens
    // only a device whose product string names the wanted ID, and asks "DN"
    // only of one whose product string names none.
    void opensOnlyTheDevicesThatMayBeTheOne_data()
    {
        QTest::addColumn<QByteArray>("productOfB");  // empty: as the simulator writes it
        // An empty row leaves the product string the simulator writes from its name.
        QTest::newRow("named in its product string") << QByteArray();
        QTest::newRow("its product string names none") << QByteArray("Zenta driver");
        // Expects the ID to be found case-insensitively among other words of the product string.
        QTest::newRow("named in lower case among other words") << QByteArray("zenta cfg07 unit");
    }
    void opensOnlyTheDevicesThatMayBeTheOne()
    {
        QFETCH(QByteArray, productOfB);
        SimProcess &a = startSim("a", "CFG03");
        SimProcess &b = startSim("b", "CFG07");
        SimProcess &c = startSim("c", "CFG09");
        if (!productOfB.isEmpty()) {
            // Overwrites b's product file, so b reports another product string while keeping its
            // name.
            QFile product(b.file(".product"));
            QVERIFY(product.open(QIODevice::WriteOnly | QIODevice::Truncate));
            product.write(productOfB);
        }
        QVERIFY(!compile("X7\r\n").isEmpty());
        QCOMPARE(download("07").exitCode, 0);
        QCOMPARE(b.state("program"), std::string("stored"));
        QCOMPARE(upload("07").exitCode, 0);
        QCOMPARE(lines("UploadOut.txt").mid(1), (QList<QByteArray>{"1 X7"}));
        // Two connections to b: one for the download and one for the upload.
        QCOMPARE(b.state("connections"), std::string("2"));
        // The other two devices were never opened and never received a frame.
        for (SimProcess *other : {&a, &c}) {
            QCOMPARE(other->state("connections"), std::string("0"));
            QCOMPARE(other->state("frames"), std::string("0"));
        }

        // Held by another program meanwhile, another device is not even
        // tried: its only connection stays the holder's.
        int granted = 0;
        // The test now holds a through its own connection; granted is 1 when that connection was
        // given.
        const int fd = a.connectDevice(granted);
        QCOMPARE(granted, 1);
        QCOMPARE(download("07").exitCode, 0);
        // a still shows only the test's own connection.
        QCOMPARE(a.state("connections"), std::string("1"));
        close(fd);
    }

    // A USB driver's product string is fixed in its firmware and may name no
    // device: the loader then knows a device by its answer to "DN", and one
    // that is busy or silent has no ID it could go by.
    void findsTheDeviceByTheIdItAnswers_data()
    {
        QTest::addColumn<QString>("stateOfA");  // "", "busy" or "silent"
        QTest::addColumn<QString>("nameOfB");
        QTest::addColumn<QByteArray>("productOfB");  // empty: its name
        QTest::addColumn<QByteArray>("reason");      // empty: the download succeeds on a
        // Every row names a CFG05 with a product string that names no device, so a can only be
        // found through its answer to "DN".
        QTest::newRow("beside one its product string names") << "" << "CFG07" << QByteArray() << QByteArray();
        QTest::newRow("beside another that names none")
            << "" << "CFG07" << QByteArray("ZENTA CFG USB driver") << QByteArray();
        // b is also named CFG05 with a product string naming none, so both devices answer 05.
        QTest::newRow("two answer the ID") << "" << "CFG05" << QByteArray("ZENTA CFG USB driver")
                                           << QByteArray("More than one device has the ID 05. Devices found: 2, IDs 05, 05.");
        // A busy device gives no ID, so the report lists only b's 07 and counts the busy one.
        QTest::newRow("the one with the ID is busy")
            << "busy" << "CFG07" << QByteArray("ZENTA CFG USB driver")
            << QByteArray("No device has the ID 05. Devices found: 2, IDs 07, 1 busy (held by another program).");
        QTest::newRow("the one with the ID is silent")
            << "silent" << "CFG07" << QByteArray("ZENTA CFG USB driver")
            << QByteArray("No device has the ID 05. Devices found: 2, IDs 07, 1 not answering.");
    }
    void findsTheDeviceByTheIdItAnswers()
    {
        QFETCH(QString, stateOfA);
        QFETCH(QString, nameOfB);
        QFETCH(QByteArray, productOfB);
        QFETCH(QByteArray, reason);
        SimProcess &a = startSim("a", "CFG05", {"--product", "ZENTA CFG USB driver"});
        SimProcess &b = startSim("b", nameOfB,
                                 productOfB.isEmpty() ? QStringList{} : QStringList{"--product", QString(productOfB)});
        int held = -1;
        // The guard closes a held connection on every exit, including a failed QCOMPARE that
        // returns early.
        auto release = qScopeGuard([&held] {
            if (held >= 0)
                close(held);
        });
        if (stateOfA == "busy") {
            int granted = 0;
            held = a.connectDevice(granted);
            QCOMPARE(granted, 1);
        }
        if (stateOfA == "silent")
            QCOMPARE(a.ctl("silent on"), std::string("OK"));
        QVERIFY(!compile("X5\r\n").isEmpty());
        if (!reason.isEmpty()) {
            expectFailure(download("05"), "DownloadOut.txt", reason);
            // On failure the other device must not have received the program either.
            QCOMPARE(b.state("program"), std::string("none"));
        } else {
            QCOMPARE(download("05").exitCode, 0);
            // The report's second line names the device with the ID and its name.
            QVERIFY2(lines("DownloadOut.txt").value(1).contains("device 05 (CFG05)"),
                     lines("DownloadOut.txt").join('|').constData());
            QCOMPARE(b.state("program"), std::string("none"));
            QCOMPARE(upload("05").exitCode, 0);
            QCOMPARE(lines("UploadOut.txt").mid(1), (QList<QByteArray>{"1 X5"}));
        }
        // Silence is turned off again before the final state query.
        if (stateOfA == "silent")
            QCOMPARE(a.ctl("silent off"), std::string("OK"));
        // a holds the program only in the rows where the download succeeded.
        QCOMPARE(a.state("program"), std::string(reason.isEmpty() ? "stored" : "none"));
    }

    // With an empty DEV and exactly one device present, the loader takes that device.
    void emptyIdTakesTheOnlyDevice()
    {
        SimProcess &sim = startSim("a", "CFG05");
        QVERIFY(!compile("X1\r\n").isEmpty());
        QCOMPARE(download("").exitCode, 0);
        QCOMPARE(sim.state("program"), std::string("stored"));
    }

    // A holder that left its note (a zentactl, the pendant's server) is
    // named, so that the operator knows whom to ask.
    void busyDeviceNamesItsHolder()
    {
        // The test process itself holds the device, so the pid and start time in the note belong
        // to the live holder.
        SimProcess &sim = startSim("a", "CFG05");
        QVERIFY(!compile("X1\r\n").isEmpty());
        int granted = 0;
        const int fd = sim.connectDevice(granted);
        auto release = qScopeGuard([fd] { close(fd); });
        QCOMPARE(granted, 1);
        // The note as a holder writes it: this process, its start time, a handle, its name.
        QFile stat("/proc/self/stat");
        QVERIFY(stat.open(QIODevice::ReadOnly));
        const QByteArray fields = stat.readAll();
        // The command name in parentheses may contain spaces, so parsing starts after the last
        // ')'. The +2 skips ") ", which makes element 0 field 3 of the stat line.
        const QList<QByteArray> after = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
        const QByteArray start = after.value(19);  // field 22, the 20th after the name
        QVERIFY(!start.isEmpty());
        const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
        QFile note(devices_.filePath("a.holder"));
        QVERIFY(note.open(QIODevice::WriteOnly));
        // The note's format: pid, start time and a handle on the first line, and the holder's name
        // on the second.
        note.write(pid + " " + start + " 1\nzentactl serve\n");
        note.close();
        // The report must name the holder and its pid in this exact wording.
        expectFailure(download("05"), "DownloadOut.txt", "1 busy (held by zentactl serve (pid " + pid + "))");
        QCOMPARE(sim.state("program"), std::string("none"));
    }

    void busyDevice()
    {
        SimProcess &sim = startSim("a", "CFG05");
        QVERIFY(!compile("X1\r\n").isEmpty());
        int granted = 0;
        int fd = sim.connectDevice(granted);
        QCOMPARE(granted, 1);
        // This failure comes only after the loader's busy retry, about 2 s by the constant above.
        expectFailure(download("05"), "DownloadOut.txt", "busy");
        QCOMPARE(sim.state("program"), std::string("none"));

        // Let go while the loader is still retrying: it gets the device.
        QProcess p;
        // The same download is started in the background, so the test can release the device while
        // the loader retries.
        put("merrow_setup.txt", setup("DOWNLOAD", "CompileOut.txt", "05"));
        start(p, "Merrow");
        QVERIFY(p.waitForStarted(kToolWaitMs));
        // 300 ms lies well inside the roughly 2 s retry, so the loader is still retrying when the
        // device is freed.
        QThread::msleep(300);
        close(fd);
        QVERIFY(p.waitForFinished(kToolWaitMs));
        // Passes only if the loader picked the device up once the test let it go.
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(sim.state("program"), std::string("stored"));
    }

    void programRefusedWithoutTouchingTheDevice_data()
    {
        QTest::addColumn<QByteArray>("compileOut");
        QTest::addColumn<QString>("lin");
        QTest::addColumn<QByteArray>("reason");
        // A failed compile result must stop the download before any device is contacted.
        QTest::newRow("failed compile") << QByteArray("COMPILE FAILED\r\nError in line 2: x\r\nLine: 2\r\n") << " 1275"
                                        << QByteArray("did not compile");
        QTest::newRow("empty program") << QByteArray("COMPILE OK 0 lines\r\n") << " 1275" << QByteArray("empty");
        // LIN " 2" with three compiled lines exceeds the device's stated capacity.
        QTest::newRow("more lines than LIN") << QByteArray("COMPILE OK 3 lines\r\n1 X1\r\n2 X2\r\n3 X3\r\n") << " 2"
                                             << QByteArray("holds at most 2");
        // The header announces 3 lines but only 2 follow.
        QTest::newRow("cut short") << QByteArray("COMPILE OK 3 lines\r\n1 X1\r\n2 X2\r\n") << " 1275"
                                   << QByteArray("announces 3 compiled lines but 2 follow it");
        QTest::newRow("result line without a count") << QByteArray("COMPILE OK\r\n1 X1\r\n") << " 1275"
                                                     << QByteArray("does not name the count");
        QTest::newRow("not a compiler result") << QByteArray("1 X1\r\n") << " 1275"
                                               << QByteArray("not a result of the compiler");
        QTest::newRow("a line the device would refuse") << QByteArray("COMPILE OK 2 lines\r\n1 X1\r\n2 GOTO @9\r\n")
                                                        << " 1275" << QByteArray("Compiled line 2 is not valid");
        // The line is "1 V1=" followed by fifty '1' characters.
        QTest::newRow("a line too long for a frame")
            << QByteArray("COMPILE OK 1 lines\r\n1 V1=" + QByteArray(50, '1') + "\r\n") << " 1275"
            << QByteArray("too long");
        // An empty row means CompileOut.txt is removed instead of written.
        QTest::newRow("no file") << QByteArray() << " 1275" << QByteArray("missing");
    }

    void programRefusedWithoutTouchingTheDevice()
    {
        QFETCH(QByteArray, compileOut);
        QFETCH(QString, lin);
        QFETCH(QByteArray, reason);
        SimProcess &sim = startSim("a", "CFG05");
        // The device serves someone else all along: any attempt to reach it would fail as busy.
        int granted = 0;
        // The device stays held for the whole test, so any attempt to reach it would fail with
        // busy.
        const int fd = sim.connectDevice(granted);
        QCOMPARE(granted, 1);
        if (compileOut.isEmpty())
            QFile::remove(exe("CompileOut.txt"));
        else
            put("CompileOut.txt", compileOut);
        expectFailure(download("05", lin), "DownloadOut.txt", reason);
        // No mention of busy proves the program was refused before the device was tried.
        QVERIFY(!lines("DownloadOut.txt").join(' ').contains("busy"));
        // The connection is released before the state query, so the query meets a free device.
        close(fd);
        QCOMPARE(sim.state("program"), std::string("none"));
    }

    void badSetup_data()
    {
        QTest::addColumn<QByteArray>("setupText");  // empty: no setup file
        QTest::addColumn<QString>("resultFile");
        QTest::addColumn<QByteArray>("reason");
        const QByteArray good = setup("DOWNLOAD", "CompileOut.txt", "05");
        QTest::newRow("no setup file") << QByteArray() << "DownloadOut.txt" << QByteArray("missing");
        // QByteArray::replace changes the array it is called on, so good is copied first and later
        // rows still start from the intact text.
        QTest::newRow("other model") << QByteArray(good).replace("ZENTA-KDR-V3", "ZENTA-QLX") << "DownloadOut.txt"
                                     << QByteArray("Unknown model in MOD: ZENTA-QLX");
        // setup returns a temporary, so it can be changed in place.
        QTest::newRow("other model, uploading")
            << setup("UPLOAD", "UploadOut.txt", "05").replace("ZENTA-KDR-V3", "X") << "UploadOut.txt"
            << QByteArray("Unknown model");
        QTest::newRow("no model") << QByteArray(good).replace("MOD:ZENTA-KDR-V3\r\n", "") << "DownloadOut.txt"
                                  << QByteArray("no MOD");
        QTest::newRow("unknown operation") << QByteArray(good).replace("DOWNLOAD", "ERASE") << "DownloadOut.txt"
                                           << QByteArray("Unknown operation in OPE: ERASE");
        QTest::newRow("no FIL") << QByteArray(good).replace("FIL:CompileOut.txt\r\n", "") << "DownloadOut.txt"
                                << QByteArray("FIL");
        // This row gives "FIL:../CompileOut.txt".
        QTest::newRow("FIL with a path") << QByteArray(good).replace("FIL:", "FIL:../") << "DownloadOut.txt"
                                         << QByteArray("FIL must name a file");
        // The search text includes the leading space that setup's default LIN writes.
        QTest::newRow("LIN not a number") << QByteArray(good).replace("LIN: 1275", "LIN:many") << "DownloadOut.txt"
                                          << QByteArray("LIN must be");
        QTest::newRow("no LIN") << QByteArray(good).replace("LIN: 1275\r\n", "") << "DownloadOut.txt"
                                << QByteArray("no LIN");
        QTest::newRow("serial port") << QByteArray(good).replace("COM:USB", "COM:COM1") << "DownloadOut.txt"
                                     << QByteArray("Unknown connection in COM: COM1");
        // A well-formed setup followed by one line without a colon.
        QTest::newRow("a line that is no entry") << QByteArray(good) + "garbage\r\n" << "DownloadOut.txt"
                                                 << QByteArray("not KEY:VALUE");
    }

    void badSetup()
    {
        QFETCH(QByteArray, setupText);
        QFETCH(QString, resultFile);
        QFETCH(QByteArray, reason);
        SimProcess &sim = startSim("a", "CFG05");
        QVERIFY(!compile("X1\r\n").isEmpty());
        if (setupText.isEmpty())
            QFile::remove(exe("merrow_setup.txt"));
        else
            put("merrow_setup.txt", setupText);
        // The loader runs on whatever setup file is present, or none.
        expectFailure(run("Merrow"), resultFile, reason);
        QCOMPARE(sim.state("program"), std::string("none"));
        if (resultFile == "UploadOut.txt") {
            const QList<QByteArray> report = decompile();
            QVERIFY2(report.value(0).contains("FAILED") && report.join(' ').contains(reason),
                     report.join('|').constData());
        }
    }

    // Without its device library the loader still ends with its report.
    void missingLibrary_data()
    {
        QTest::addColumn<QString>("ope");
        QTest::addColumn<QString>("resultFile");
        QTest::newRow("download") << "DOWNLOAD" << "DownloadOut.txt";
        QTest::newRow("upload") << "UPLOAD" << "UploadOut.txt";
    }
    void missingLibrary()
    {
        QFETCH(QString, ope);
        QFETCH(QString, resultFile);
        QVERIFY(!compile("X1\r\n").isEmpty());
        // FIL names the compiled file for a download and the upload result for an upload.
        put("merrow_setup.txt", setup(ope, ope == "UPLOAD" ? "UploadOut.txt" : "CompileOut.txt", "05"));
        const QString library = root_.filePath("libTollanCom.so");
        // The library is put back before the checks, so a failed check cannot leave it missing for
        // the tests that follow.
        QVERIFY(QFile::rename(library, library + ".away"));
        const Outcome o = run("Merrow");
        QVERIFY(QFile::rename(library + ".away", library));
        expectFailure(o, resultFile, "libTollanCom.so could not be loaded");
    }

    // The loader does not stop programs; the panel does before it starts it.
    void refusedWhileAProgramRuns()
    {
        SimProcess &sim = startSim("a", "CFG05");
        // A program that loops forever, kept to compare against the upload later.
        const QList<QByteArray> looping = compile("loop: DELAY=100\r\nGOTO loop\r\n");
        QCOMPARE(download("05").exitCode, 0);
        {
            int granted = 0;
            const int fd = sim.connectDevice(granted);
            QCOMPARE(granted, 1);
            // Over its own connection the test sends "SR0=1" and must get "OK", which sets the
            // looping program running before the next download.
            QCOMPARE(simtest::exchange(fd, "SR0=1"), std::string("OK"));
            // The connection is closed so that the device is free for the loader.
            close(fd);
        }
        QVERIFY(!compile("X1\r\n").isEmpty());
        expectFailure(download("05"), "DownloadOut.txt", "A program is running on the device");
        QVERIFY(lines("DownloadOut.txt").join(' ').contains("keeps its previous program"));
        QCOMPARE(upload("05").exitCode, 0);  // reading it back needs no stop
        // The refused download left the looping program in place.
        QCOMPARE(lines("UploadOut.txt").mid(1), looping);
    }

    void corruptProgramOnTheDevice()
    {
        QTemporaryDir tmp;
        const QString flash = tmp.filePath("dev.flash");
        QFile f(flash);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // A flash image whose PGM entry says 2 while only the entry PGM0001 is present; the
        // simulator reports such a program as corrupt.
        f.write(QByteArray::fromStdString(zsim::encodeFlash({{"PGM", "2"}, {"PGM0001", "1 X1"}})));
        f.close();
        SimProcess &sim = startSim("a", "CFG05", {"--flash", flash});
        QCOMPARE(sim.state("program"), std::string("corrupt"));
        expectFailure(upload("05"), "UploadOut.txt", "is corrupt");
        QVERIFY(decompile().join(' ').contains("is corrupt"));
        // A download heals it.
        QVERIFY(!compile("X1\r\n").isEmpty());
        // After a fresh download the upload succeeds again.
        QCOMPARE(download("05").exitCode, 0);
        QCOMPARE(upload("05").exitCode, 0);
    }

    void linkLostDuringTransfer_data()
    {
        QTest::addColumn<QString>("ope");
        QTest::newRow("download") << "DOWNLOAD";
        QTest::newRow("upload") << "UPLOAD";
    }

    // Unplugged part way: the loader fails with a report, and a cut download
    // leaves the device with its old program.
    void linkLostDuringTransfer()
    {
        QFETCH(QString, ope);
        SimProcess &sim = startSim("a", "CFG05");
        // The small program downloaded first is the one a cut download must leave behind.
        const QList<QByteArray> small = compile("X1\r\nX2\r\n");
        QCOMPARE(download("05").exitCode, 0);
        // More than 1000 compiled lines keep the transfer long enough to be cut part way.
        QVERIFY(compile(QByteArray("V1=V1+1\r\n").repeated(zenta::lang::kMaxCompiledLines)).size() > 1000);
        // For an upload the large program is stored first, so that reading it back takes long.
        if (ope == "UPLOAD")
            QCOMPARE(download("05").exitCode, 0);
        QCOMPARE(sim.ctl("latency 2000"), std::string("OK"));  // about 2.5 s for the whole transfer

        const QString result = ope == "DOWNLOAD" ? "DownloadOut.txt" : "UploadOut.txt";
        QProcess p;
        // The same FIL choice as in missingLibrary: compiled file for a download, upload result
        // for an upload.
        put("merrow_setup.txt", setup(ope, result == "DownloadOut.txt" ? "CompileOut.txt" : "UploadOut.txt", "05"));
        start(p, "Merrow");
        QVERIFY(p.waitForStarted(kToolWaitMs));
        // Unplug once the transfer is under way (the device took some frames).
        bool underWay = false;
        // Polls for up to 500 × 10 ms = 5 s. A download counts as under way once "transfer" is no
        // longer "-", an upload once "client" is "1".
        for (int k = 0; k < 500 && !underWay; ++k) {
            QThread::msleep(10);
            underWay = ope == "DOWNLOAD" ? sim.state("transfer") != "-" : sim.state("client") == "1";
        }
        QVERIFY(underWay);
        // A further 200 ms, so that some frames have passed before the unplug.
        QThread::msleep(200);
        QCOMPARE(sim.ctl("unplug"), std::string("OK"));
        QVERIFY(p.waitForFinished(kToolWaitMs));
        // Built from p directly, since waitForFinished above already returned true.
        expectFailure(Outcome{true, p.exitCode()}, result,
                      ope == "DOWNLOAD" ? "The link to the device was lost. The device keeps its previous program."
                                        : "The link to the device was lost.");
        // The device is plugged back and made fast again before the checks that still talk to it.
        QCOMPARE(sim.ctl("replug"), std::string("OK"));
        QCOMPARE(sim.ctl("latency 0"), std::string("OK"));
        if (ope == "DOWNLOAD") {
            // Still the two lines of the small program, so the cut download changed nothing.
            QCOMPARE(sim.state("lines"), std::string("2"));
            QCOMPARE(upload("05").exitCode, 0);
            QCOMPARE(lines("UploadOut.txt").mid(1), small);
        } else {
            QVERIFY(decompile().value(0).contains("FAILED"));
        }
    }
};

// A GUI-less QCoreApplication, which is enough for QProcess and applicationPid.
QTEST_GUILESS_MAIN(TstMerrowTool)
#include "tst_merrow_tool.moc"
