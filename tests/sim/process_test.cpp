// The zenta-sim process over its raw sockets: the device wire, the control
// socket, files it publishes and removes, flash across restarts.
#include "SimProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QtTest>

#include <fcntl.h>
#include <grp.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace simtest;

namespace {

// Returns the whole file as Latin-1 text, or the marker "<missing>" when it cannot be opened, so a
// failed comparison shows that the file was absent instead of an empty string.
QString readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString("<missing>");
}

// Runs `zenta-sim ctl ...` as the operator would; returns exit code and output.
std::pair<int, QString> ctlCommand(const QString &folder, const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The ctl client locates simulators through this variable, so it is pointed at the test's
    // folder; a refused or absent simulator then shows up in the exit code.
    env.insert("TOLLANCOM_DIR", folder);
    p.setProcessEnvironment(env);
    p.start(simBinary(), QStringList{"ctl"} + args);
    // Output is read only after the process ends and is trimmed, so a one-word reply such as OK
    // compares without its trailing newline.
    p.waitForFinished(kWaitMs);
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed()};
}

}  // namespace

// Each slot starts its own simulator through SimProcess and drives it over the device socket
// (64-byte frames in and out) and the control socket. It then checks what the device folder holds.
// Slots with a _data partner run once per row that partner adds.
class ProcessTest : public QObject {
    Q_OBJECT
private slots:
    void publishesAndCleansUp();
    void serialsSideBySide();
    void refusesAFolderOthersControl_data();
    void refusesAFolderOthersControl();
    void oneClientAtATime();
    void framesInAndOut();
    void lockstepTime();
    void unplugAndReplug();
    void silence();
    void latencyKeepsOrderAndControl();
    void powerCycleRepublishes();
    void fixedProductString_data();
    void fixedProductString();
    void flashAcrossRestarts();
    void flashFileTooLarge();
    void unreadableFlashIsKept();
    void ctlClient();
    void idleControlClientsAreCappedAndDropped();
    void deviceReachableAtTheDescriptorLimit();
    void quitEndsCleanly();
    void garbageOverTheWire();
    void floodWithoutReadingStaysSmall();
    void deepTemporaryFolder();
    void withoutStandardOutput();
};

void ProcessTest::publishesAndCleansUp()
{
    QTemporaryDir tmp{deviceFolderTemplate()};
    // Neither "a" nor "devices" exists yet, so start() succeeding shows that the simulator creates
    // every missing level of the path.
    const QString folder = tmp.path() + "/a/devices";  // created on demand
    SimProcess sim(folder);
    QVERIFY(sim.start());
    struct stat st {};
    QCOMPARE(stat(folder.toLocal8Bit().constData(), &st), 0);
    // Only the owner's permission bits are compared: the folder must come out as rwx for the owner
    // and nothing for group or others.
    QCOMPARE(st.st_mode & 0777, 0700u);
    QVERIFY(QFileInfo::exists(sim.file(".sock")));
    QVERIFY(QFileInfo::exists(sim.file(".ctl")));
    QCOMPARE(readFile(sim.file(".product")), QString("CFG01"));
    QCOMPARE(sim.stop(), 0);
    // QDir::System is needed to list socket files at all. An empty list after a zero exit means
    // the simulator removed .sock, .ctl and .product itself.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList{});
}

void ProcessTest::serialsSideBySide()
{
    QTemporaryDir tmp{deviceFolderTemplate()};
    // All three share one folder and differ only by serial; clash reuses a's serial "sim1".
    SimProcess a(tmp.path(), "sim1"), b(tmp.path(), "sim2"), clash(tmp.path(), "sim1");
    QVERIFY(a.start({"--lockstep", "--name", "CFG11"}));
    QVERIFY(b.start({"--lockstep", "--name", "CFG22"}));
    QCOMPARE(readFile(a.file(".product")), QString("CFG11"));
    QCOMPARE(readFile(b.file(".product")), QString("CFG22"));

    // A second simulator on a serial in use refuses and leaves the first alone.
    QVERIFY(!clash.start());
    // start() can report failure while the child is still exiting, so it is waited for before its
    // exit code is read.
    if (clash.process().state() != QProcess::NotRunning)
        QVERIFY(clash.process().waitForFinished(kWaitMs));
    QVERIFY(clash.process().exitCode() != 0);
    QVERIFY(QFileInfo::exists(a.file(".sock")));
    // a is still reachable by its serial, and "name=CFG11" is exactly the first ten characters of
    // its state line.
    QCOMPARE(a.ctl("state").substr(0, 10), std::string("name=CFG11"));

    // connectDevice reports through granted whether this host got the device (1) or was turned
    // away (0).
    int granted = 0;
    Fd d{b.connectDevice(granted)};
    QCOMPARE(granted, 1);
    QCOMPARE(exchange(d.fd, "DN"), std::string("CFG22"));
}

void ProcessTest::refusesAFolderOthersControl_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("message");
    // setup is either an octal mode passed to chmod, or "other" to hand the folder to another uid;
    // message is the text expected on standard error.
    QTest::newRow("writable by others") << "0777" << "can be written by other users (mode 0777)";
    QTest::newRow("writable by the group") << "0730" << "can be written by other users (mode 0730)";
    QTest::newRow("another user's") << "other" << "belongs to another user";
}

void ProcessTest::refusesAFolderOthersControl()
{
    QFETCH(QString, setup);
    QFETCH(QString, message);
    // Only root can chown a folder to a different user, so that row is skipped otherwise.
    if (setup == "other" && geteuid() != 0)
        QSKIP("needs root to give a folder away");
    QTemporaryDir tmp{deviceFolderTemplate()};
    const QByteArray folder = tmp.filePath("devices").toLocal8Bit();
    QVERIFY(QDir().mkdir(tmp.filePath("devices")));
    if (setup == "other")
        QCOMPARE(chown(folder.constData(), 65534, 65534), 0);
    else
        QCOMPARE(chmod(folder.constData(), mode_t(setup.toUInt(nullptr, 8))), 0);
    SimProcess sim(tmp.filePath("devices"));
    QVERIFY(!sim.start());
    if (sim.process().state() != QProcess::NotRunning)
        QVERIFY(sim.process().waitForFinished(kWaitMs));
    // Exit code 1 together with an empty folder shows the simulator refused before publishing
    // anything.
    QCOMPARE(sim.process().exitCode(), 1);
    const QString err = QString::fromLocal8Bit(sim.process().readAllStandardError());
    QVERIFY2(err.contains(message), qPrintable(err));
    QCOMPARE(QDir(tmp.filePath("devices")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
             QStringList{});
    // With nothing running, the ctl client exits 3, which differs from the 1 it returns for an ERR
    // answer (see ctlClient).
    QCOMPARE(ctlCommand(tmp.filePath("devices"), {"sim1", "state"}).first, 3);
}

void ProcessTest::oneClientAtATime()
{
    SimProcess sim;
    QVERIFY(sim.start());
    int granted = 0;
    // The first host holds the device for as long as its connection stays open.
    Fd first{sim.connectDevice(granted)};
    QCOMPARE(granted, 1);
    {
        Fd second{sim.connectDevice(granted)};
        QCOMPARE(granted, 0);
        // An empty read means end of file: the refused connection is closed rather than left
        // waiting.
        QCOMPARE(readBytes(second.fd, 1), std::string());  // and closed
    }
    QCOMPARE(exchange(first.fd, "ID"), std::string("KVL-CFG-UV-USB"));
    // The first host lets go here, so that the next connect can be granted.
    close(first.fd);
    first.fd = -1;
    // Once the holder lets go the next one gets in; state survives the change.
    Fd third{sim.connectDevice(granted)};
    QCOMPARE(granted, 1);
    QCOMPARE(exchange(third.fd, "VER").substr(4, 4), std::string("BLSA"));
}

void ProcessTest::framesInAndOut()
{
    SimProcess sim;
    QVERIFY(sim.start());
    int granted = 0;
    Fd d{sim.connectDevice(granted)};
    QCOMPARE(granted, 1);

    // Replies are always 64 bytes, zero-padded.
    QVERIFY(sendAll(d.fd, frame("V3=42")));
    const std::string r = readBytes(d.fd, 64);
    QCOMPARE(r.size(), std::size_t(64));
    QCOMPARE(r.substr(0, 3), std::string("OK\0", 3));
    QCOMPARE(r.find_first_not_of('\0', 2), std::string::npos);

    // Two frames in one write, and one frame in two writes.
    QVERIFY(sendAll(d.fd, frame("V3") + frame("ID")));
    const std::string two = readBytes(d.fd, 128);
    QCOMPARE(two.substr(0, 2), std::string("42"));
    QCOMPARE(two.substr(64, 14), std::string("KVL-CFG-UV-USB"));
    const std::string f = frame("DN");
    // The frame is split after byte 10. The control round trip in between makes the simulator read
    // the first part on its own, so reassembly across reads is really exercised.
    QVERIFY(sendAll(d.fd, f.substr(0, 10)));
    QVERIFY(sim.ctl("state").rfind("name=", 0) == 0);  // the half frame is in
    QVERIFY(sendAll(d.fd, f.substr(10)));
    QCOMPARE(readBytes(d.fd, 64).substr(0, 5), std::string("CFG01"));
}

// Plain start() gives a simulator whose time moves only on "advance". ctlClient shows that
// start({}) does not.
void ProcessTest::lockstepTime()
{
    SimProcess sim;
    QVERIFY(sim.start());
    int granted = 0;
    Fd d{sim.connectDevice(granted)};
    for (const char *c : {"HSPD=1000", "ACC=100", "X1000"})
        QCOMPARE(exchange(d.fd, c), std::string("OK"));
    QCOMPARE(exchange(d.fd, "PX"), std::string("0"));
    QCOMPARE(sim.ctl("advance 100"), std::string("OK"));
    // Time moved by 100 and PX went from 0 to 50. A further 1000 brings it to the target of 1000
    // and no further.
    QCOMPARE(exchange(d.fd, "PX"), std::string("50"));
    QCOMPARE(exchange(d.fd, "MST"), std::string("81"));  // cruising at run current 10
    QCOMPARE(sim.ctl("advance 1000"), std::string("OK"));
    QCOMPARE(exchange(d.fd, "PX"), std::string("1000"));
    QCOMPARE(exchange(d.fd, "MST"), std::string("80"));
    QVERIFY(sim.ctl("state").find(" px=1000 ") != std::string::npos);
    // A negative step is refused, not treated as going back in time.
    QCOMPARE(sim.ctl("advance -5").substr(0, 3), std::string("ERR"));

    QCOMPARE(sim.ctl("di 5"), std::string("OK"));
    QCOMPARE(sim.ctl("ai 1023"), std::string("OK"));
    // The analog input accepts 1023 and rejects 1024, so 1023 is its top value.
    QCOMPARE(sim.ctl("ai 1024").substr(0, 3), std::string("ERR"));
    QCOMPARE(exchange(d.fd, "DI"), std::string("5"));
    QCOMPARE(exchange(d.fd, "AI"), std::string("1023"));
}

void ProcessTest::unplugAndReplug()
{
    SimProcess sim;
    QVERIFY(sim.start());
    int granted = 0;
    Fd d{sim.connectDevice(granted)};
    QCOMPARE(exchange(d.fd, "V1=77"), std::string("OK"));

    // Unplugging closes the host's connection and withdraws both the socket file and the product
    // file until replug.
    QCOMPARE(sim.ctl("unplug"), std::string("OK"));
    QCOMPARE(readBytes(d.fd, 1), std::string());  // the host sees the link drop
    QVERIFY(!QFileInfo::exists(sim.file(".sock")));
    QVERIFY(!QFileInfo::exists(sim.file(".product")));
    // connectTo returns -1 when nothing listens at the path.
    QCOMPARE(connectTo(sim.file(".sock")), -1);
    QVERIFY(sim.ctl("state").find("plugged=0") != std::string::npos);

    QCOMPARE(sim.ctl("replug"), std::string("OK"));
    QCOMPARE(readFile(sim.file(".product")), QString("CFG01"));
    Fd again{sim.connectDevice(granted)};
    QCOMPARE(granted, 1);
    // V1 was set before the unplug and reads back after the replug, so an unplug keeps the
    // device's state.
    QCOMPARE(exchange(again.fd, "V1"), std::string("77"));  // the driver kept its power
}

void ProcessTest::silence()
{
    SimProcess sim;
    QVERIFY(sim.start());
    int granted = 0;
    Fd d{sim.connectDevice(granted)};
    QCOMPARE(sim.ctl("silent on"), std::string("OK"));
    // While silent, the frame is taken in but produces no reply.
    QVERIFY(sendAll(d.fd, frame("V2=9")));
    // A control round trip after the frame means the simulator has read it.
    QVERIFY(sim.ctl("state").find("silent=1") != std::string::npos);
    // If the silent command had been queued or applied, the next exchange would read "OK" or "9"
    // instead of V2's untouched "0".
    QCOMPARE(sim.ctl("silent off"), std::string("OK"));
    // The next answer belongs to the next command: nothing was queued, and
    // the lost command did nothing.
    QCOMPARE(exchange(d.fd, "V2"), std::string("0"));
}

void ProcessTest::latencyKeepsOrderAndControl()
{
    SimProcess sim;
    QVERIFY(sim.start());
    int granted = 0;
    Fd d{sim.connectDevice(granted)};
    // Each reply is now held back, but three replies still come back in the order their frames
    // were sent: 3 × 64 = 192 bytes.
    QCOMPARE(sim.ctl("latency 3000"), std::string("OK"));
    QVERIFY(sendAll(d.fd, frame("V4=1") + frame("V4") + frame("ID")));
    const std::string r = readBytes(d.fd, 192);
    QCOMPARE(r.size(), std::size_t(192));
    QCOMPARE(r.substr(0, 2), std::string("OK"));
    // "1" followed by a zero byte shows that V4 already held the value set by the frame before it.
    QCOMPARE(r.substr(64, 2), std::string("1\0", 2));
    QCOMPARE(r.substr(128, 3), std::string("KVL"));

    // A reply held back for a long time does not hold the control socket up.
    QCOMPARE(sim.ctl("latency 10000000"), std::string("OK"));
    // This ID reply is held back by the very long latency. The state query right after it must
    // still be answered at once.
    QVERIFY(sendAll(d.fd, frame("ID")));
    QVERIFY(sim.ctl("state").find("latency_us=10000000") != std::string::npos);
    char c;
    // MSG_DONTWAIT makes recv fail with EAGAIN instead of blocking, proving the delayed ID reply
    // has not been sent yet.
    QCOMPARE(recv(d.fd, &c, 1, MSG_DONTWAIT), ssize_t(-1));
    QCOMPARE(errno, EAGAIN);
    QCOMPARE(sim.ctl("latency x").substr(0, 3), std::string("ERR"));
}

void ProcessTest::powerCycleRepublishes()
{
    SimProcess sim;
    QVERIFY(sim.start());
    int granted = 0;
    Fd d{sim.connectDevice(granted)};
    // DN and DOBOOT are set and then stored; DO and V5 are changed only after STORE, so those
    // changes exist in the running state only.
    for (const char *c : {"DN=CFG07", "DOBOOT=3", "STORE", "DO=0", "V5=5"})
        QCOMPARE(exchange(d.fd, c), std::string("OK"));
    // A stored name is not published until the next power-up.
    QCOMPARE(readFile(sim.file(".product")), QString("CFG01"));
    QCOMPARE(sim.ctl("power-cycle"), std::string("OK"));
    // Power-cycling closes the host's connection just as an unplug does.
    QCOMPARE(readBytes(d.fd, 1), std::string());  // re-enumeration drops the host
    QCOMPARE(readFile(sim.file(".product")), QString("CFG07"));
    Fd again{sim.connectDevice(granted)};
    QCOMPARE(granted, 1);
    QCOMPARE(exchange(again.fd, "DN"), std::string("CFG07"));
    // DO comes back as the stored DOBOOT value 3, not the 0 set later, and V5 loses its unstored
    // 5.
    QCOMPARE(exchange(again.fd, "DO"), std::string("3"));
    QCOMPARE(exchange(again.fd, "V5"), std::string("0"));
}

void ProcessTest::fixedProductString_data()
{
    QTest::addColumn<QString>("argument");  // as typed, UTF-8
    QTest::addColumn<QByteArray>("published");
    QTest::newRow("names no device") << "ZENTA CFG USB driver" << QByteArray("ZENTA CFG USB driver");
    QTest::newRow("names another device") << "Zenta CFG03" << QByteArray("Zenta CFG03");
    // The literal is split because "\xdf" followed directly by "e" would be read as one longer hex
    // escape.
    QTest::newRow("Latin-1 beyond ASCII") << QString::fromUtf8("Gr\u00f6\u00dfe CFG") << QByteArray("Gr\xf6\xdf" "e CFG");
    // 60 x's plus "CFG" makes a 63-character product string.
    QTest::newRow("63 characters") << QString(60, 'x') + "CFG" << QByteArray(60, 'x') + "CFG";
}

// A product string held by firmware: published as given, and a new name
// stored and powered up never changes it.
void ProcessTest::fixedProductString()
{
    QFETCH(QString, argument);
    QFETCH(QByteArray, published);
    SimProcess sim;
    // The product string is given alongside a name; the checks below show the two stay
    // independent.
    QVERIFY(sim.start({"--lockstep", "--name", "CFG05", "--product", argument}));
    QFile product(sim.file(".product"));
    QVERIFY(product.open(QIODevice::ReadOnly));
    // Compared as raw bytes, so the Latin-1 encoding of the published file is checked exactly.
    QCOMPARE(product.readAll(), published);
    product.close();
    int granted = 0;
    Fd d{sim.connectDevice(granted)};
    QCOMPARE(granted, 1);
    QCOMPARE(exchange(d.fd, "DN"), std::string("CFG05"));
    for (const char *c : {"DN=CFG07", "STORE"})
        QCOMPARE(exchange(d.fd, c), std::string("OK"));
    QCOMPARE(sim.ctl("power-cycle"), std::string("OK"));
    Fd again{sim.connectDevice(granted)};
    QCOMPARE(granted, 1);
    QCOMPARE(exchange(again.fd, "DN"), std::string("CFG07"));
    // The same QFile is reopened after the power-cycle: DN now answers CFG07, but the product file
    // still holds the given string.
    QVERIFY(product.open(QIODevice::ReadOnly));
    QCOMPARE(product.readAll(), published);
}

void ProcessTest::flashAcrossRestarts()
{
    QTemporaryDir tmp{deviceFolderTemplate()};
    const QString flash = tmp.filePath("dev.flash");
    {
        SimProcess sim(tmp.path());
        // The first run stores settings and a name into the flash file and then stops with exit 0.
        QVERIFY(sim.start({"--lockstep", "--flash", flash}));
        int granted = 0;
        Fd d{sim.connectDevice(granted)};
        for (const char *c : {"V30=-30", "P6=13", "DN=CFG55", "STORE"})
            QCOMPARE(exchange(d.fd, c), std::string("OK"));
        QCOMPARE(sim.stop(), 0);
    }
    {
        SimProcess sim(tmp.path());
        // --name CFG02 is given, yet the product file shows CFG55 because the name read from flash
        // wins.
        QVERIFY(sim.start({"--lockstep", "--flash", flash, "--name", "CFG02"}));
        QCOMPARE(readFile(sim.file(".product")), QString("CFG55"));  // the stored name wins
        int granted = 0;
        Fd d{sim.connectDevice(granted)};
        QCOMPARE(exchange(d.fd, "V30"), std::string("-30"));
        QCOMPARE(exchange(d.fd, "P6"), std::string("13"));
        QVERIFY(sim.ctl("state").find("flash=loaded") != std::string::npos);
    }
    QFile f(flash);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    // The replacement keeps the same length, so writing from offset 0 covers the old bytes
    // exactly. The image changes in one character and nothing else.
    bytes.replace("P6=13", "P6=14");
    f.seek(0);
    f.write(bytes);
    f.close();
    {
        SimProcess sim(tmp.path());
        // This time the edited image is rejected: the product name falls back to --name, and the
        // state reports flash=corrupt.
        QVERIFY(sim.start({"--lockstep", "--flash", flash, "--name", "CFG02"}));
        QCOMPARE(readFile(sim.file(".product")), QString("CFG02"));
        QVERIFY(sim.ctl("state").find("flash=corrupt") != std::string::npos);
        int granted = 0;
        Fd d{sim.connectDevice(granted)};
        // P6 reads 10, neither 13 nor 14, and V30 reads 0, so nothing from the rejected image was
        // used.
        QCOMPARE(exchange(d.fd, "P6"), std::string("10"));
        QCOMPARE(exchange(d.fd, "V30"), std::string("0"));
    }
}

// Sets V30 to 7 and stores it. Returns the STORE reply, or the set's own reply if that was not
// "OK", or "<not granted>" if the device was taken.
std::string storeWith(SimProcess &sim)
{
    int granted = 0;
    Fd d{sim.connectDevice(granted)};
    if (granted != 1)
        return "<not granted>";
    const std::string set = exchange(d.fd, "V30=7");
    return set == "OK" ? exchange(d.fd, "STORE") : set;
}

void ProcessTest::flashFileTooLarge()
{
    QTemporaryDir tmp{deviceFolderTemplate()};
    const QString flash = tmp.filePath("dev.flash");
    {
        SimProcess sim(tmp.path());
        // The first run writes a complete image, which the rest of the test takes as the file that
        // must survive.
        QVERIFY(sim.start({"--lockstep", "--flash", flash}));
        QCOMPARE(storeWith(sim), std::string("OK"));
    }
    const QString old = readFile(flash);
    QVERIFY(old.contains("V30=7"));

    // The limit lets the image start but not finish: the store must fail
    // cleanly instead of the device dying with a cut temporary file.
    SimProcess sim(tmp.path());
    // The child-setup runs in the child before the simulator starts, so the file-size limit
    // applies only to the simulator.
    sim.setChildSetup([] {
        const rlimit limit{100, 100};
        // 100 bytes for both the soft and the hard limit. Writing past it raises SIGXFSZ, whose
        // default action ends the process, so "still alive" below also checks for that.
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    QVERIFY(sim.start({"--lockstep", "--flash", flash}));
    // ?FLASH is the device's answer to a store it could not complete.
    QCOMPARE(storeWith(sim), std::string("?FLASH"));
    QVERIFY(sim.ctl("state").find("flash=loaded") != std::string::npos);  // still alive
    QCOMPARE(readFile(flash), old);
    // Neither a *.tmp nor a *.part file is left behind in the folder by the failed store.
    QCOMPARE(QDir(tmp.path()).entryList({"*.tmp", "*.part"}, QDir::AllEntries | QDir::System), QStringList{});
}

void ProcessTest::unreadableFlashIsKept()
{
    // Permissions do not stop root; the simulator then runs as nobody.
    const bool root = geteuid() == 0;
    // The uid and gid that the child switches to when the test runs as root.
    const uid_t nobody = 65534;
    QTemporaryDir tmp{deviceFolderTemplate()};
    const QString home = tmp.filePath("home"), flash = home + "/dev.flash";
    QVERIFY(QDir().mkdir(home));
    // Mode 0711 lets that user pass through tmp into home without being able to list tmp.
    QVERIFY(chmod(tmp.path().toLocal8Bit().constData(), 0711) == 0);
    {
        QFile f(flash);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("somebody's image\n");
    }
    // Mode 0 makes the image unreadable to its owner; under root, the chown below gives it to a
    // user that root's bypass does not cover.
    QVERIFY(chmod(flash.toLocal8Bit().constData(), 0) == 0);
    if (root)
        for (const QString &p : {home, flash})
            QVERIFY(chown(p.toLocal8Bit().constData(), nobody, nobody) == 0);

    // The device folder sits inside home, which that user owns when running as root, so the
    // simulator can create it there.
    SimProcess sim(home + "/devices");
    if (root) {
        // The build folder may lie where nobody cannot enter (a private
        // checkout); a copy beside the flash can always be reached.
        const QString copy = tmp.filePath("zenta-sim");
        QVERIFY(QFile::copy(simBinary(), copy));
        QVERIFY(chmod(copy.toLocal8Bit().constData(), 0755) == 0);
        sim.setBinary(copy);
    }
    if (root)
        sim.setChildSetup([] {
            // Groups and gid must be dropped before the uid, because once the uid is no longer
            // root the other two calls would fail. Exiting with 127 makes start() fail instead of
            // running as root.
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
                _exit(127);
        });
    QVERIFY(sim.start({"--lockstep", "--flash", flash}));
    // The simulator starts anyway and records the image as unreadable; standard error names the
    // file.
    QVERIFY(sim.ctl("state").find("flash=unreadable") != std::string::npos);
    QVERIFY(QString::fromLocal8Bit(sim.process().readAllStandardError()).contains("dev.flash"));
    // An image it never read is not overwritten, so the store is refused.
    QCOMPARE(storeWith(sim), std::string("?FLASH"));
    // Access is restored so that readFile can confirm the original bytes were left intact.
    QVERIFY(chmod(flash.toLocal8Bit().constData(), 0600) == 0);
    QCOMPARE(readFile(flash), QString("somebody's image\n"));
    // Readable again, but never read: still kept, until a power-up reads it.
    QCOMPARE(storeWith(sim), std::string("?FLASH"));
    QCOMPARE(readFile(flash), QString("somebody's image\n"));
    // The power-up now reads the file, finds no valid image in it and marks it corrupt, and only
    // after that is a store allowed.
    QCOMPARE(sim.ctl("power-cycle"), std::string("OK"));
    QVERIFY(sim.ctl("state").find("flash=corrupt") != std::string::npos);
    QCOMPARE(storeWith(sim), std::string("OK"));
    QVERIFY(readFile(flash).contains("V30=7"));
}

void ProcessTest::ctlClient()
{
    SimProcess sim;
    QVERIFY(sim.start());
    // ctl exits 0 for an answered command, 1 for an ERR answer, and another code with empty output
    // when no simulator has that serial.
    auto [code, out] = ctlCommand(sim.folder(), {"sim1", "state"});
    QCOMPARE(code, 0);
    QVERIFY(out.startsWith("name=CFG01 "));
    std::tie(code, out) = ctlCommand(sim.folder(), {"sim1", "silent", "on"});
    QCOMPARE(code, 0);
    QCOMPARE(out, QString("OK"));
    std::tie(code, out) = ctlCommand(sim.folder(), {"sim1", "frobnicate"});
    QCOMPARE(code, 1);
    QVERIFY(out.startsWith("ERR"));
    std::tie(code, out) = ctlCommand(sim.folder(), {"nosuch", "state"});
    QVERIFY(code != 0 && code != 1);
    QCOMPARE(out, QString());

    SimProcess live;  // paced by the wall clock: no manual time steps
    // start({}) passes an empty argument list, leaving the simulator paced by the wall clock.
    QVERIFY(live.start({}));
    QCOMPARE(live.ctl("advance 10").substr(0, 3), std::string("ERR"));
}

// Started with standard output closed: the signalfd took its number, and
// the ready line and the log went there.
void ProcessTest::withoutStandardOutput()
{
    QTemporaryDir tmp{deviceFolderTemplate()};
    SimProcess sim(tmp.path());
    // The QProcess is driven by hand, because the modifier must close descriptor 1 in the child
    // before the simulator starts.
    QProcess &p = sim.process();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TOLLANCOM_DIR", tmp.path());
    p.setProcessEnvironment(env);
    p.setChildProcessModifier([] { ::close(STDOUT_FILENO); });
    // Since the ready line is not read here, the socket file appearing is the sign that start-up
    // has finished.
    p.start(simBinary(), {"--serial", "sim1", "--lockstep"});
    QVERIFY(p.waitForStarted(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(sim.file(".sock")), kWaitMs);
    // Linux's /proc link for descriptor 1 of the running simulator must point at /dev/null, so
    // nothing it prints lands on whatever descriptor took number 1.
    QCOMPARE(QFile::symLinkTarget(QString("/proc/%1/fd/1").arg(p.processId())), QString("/dev/null"));
    QCOMPARE(sim.ctl("state").substr(0, 5), std::string("name="));
    QCOMPARE(sim.stop(), 0);
}

void ProcessTest::quitEndsCleanly()
{
    QTemporaryDir tmp{deviceFolderTemplate()};
    SimProcess sim(tmp.path());
    QVERIFY(sim.start());
    int granted = 0;
    Fd host{sim.connectDevice(granted)};  // a host still attached does not hold it up
    QCOMPARE(granted, 1);
    // An extra word after quit is an error and leaves the simulator running, which the state query
    // confirms.
    QCOMPARE(sim.ctl("quit now").substr(0, 3), std::string("ERR"));
    QCOMPARE(sim.ctl("state").substr(0, 5), std::string("name="));

    // By the time the ctl client returns, the folder must already be empty, since the reply's
    // connection closes only after the files are removed.
    auto [code, out] = ctlCommand(sim.folder(), {"sim1", "quit"});
    QCOMPARE(code, 0);
    QCOMPARE(out, QString("OK"));
    // The answer's connection closes only once the files are gone.
    QCOMPARE(QDir(sim.folder()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList{});
    QVERIFY(sim.process().waitForFinished(kWaitMs));
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    // The host still attached sees end of file once the process has gone.
    QCOMPARE(readBytes(host.fd, 1), std::string());  // the host sees the device gone

    // A new simulator on the same serial and folder starts, so the quit released everything that
    // would block it.
    SimProcess again(tmp.path());
    QVERIFY(again.start());
}

// Connections to the control socket that never ask anything.
std::vector<Fd> silentCtlClients(SimProcess &sim, int n)
{
    std::vector<Fd> fds;
    for (int i = 0; i < n; ++i)
        fds.emplace_back(connectTo(sim.file(".ctl")));
    return fds;
}

void ProcessTest::idleControlClientsAreCappedAndDropped()
{
    SimProcess sim;
    QVERIFY(sim.start());
    // Twelve connections that never send anything are opened ahead of the real requests.
    const std::vector<Fd> idle = silentCtlClients(sim, 12);
    int granted = 0;
    // The device socket is served while the idle control connections are still open.
    Fd d{sim.connectDevice(granted)};
    QCOMPARE(granted, 1);
    QCOMPARE(exchange(d.fd, "DN"), std::string("CFG01"));
    // Answered once the silent ones ahead of it have had their time.
    QCOMPARE(sim.ctl("state").substr(0, 10), std::string("name=CFG01"));
    // The simulator dropped them: each sees its connection end.
    for (const Fd &client : idle)
        QCOMPARE(readBytes(client.fd, 1), std::string());
}

void ProcessTest::deviceReachableAtTheDescriptorLimit()
{
    SimProcess sim;
    // The limit is set in the child only, so the test process keeps its own descriptors.
    sim.setChildSetup([] {
        // Standard streams, signal, lock, epoll, the two sockets and the
        // spare take nine: six are left.
        const rlimit limit{15, 15};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    QVERIFY(sim.start());
    const std::vector<Fd> idle = silentCtlClients(sim, 10);  // more than descriptors left
    int granted = 0;
    // The device connection arrives after the idle clients have used up the free descriptors, and
    // it must still be granted.
    Fd d{sim.connectDevice(granted)};
    QCOMPARE(granted, 1);
    QCOMPARE(exchange(d.fd, "ID"), std::string("KVL-CFG-UV-USB"));
    QCOMPARE(sim.ctl("state").substr(0, 10), std::string("name=CFG01"));
}

void ProcessTest::garbageOverTheWire()
{
    SimProcess sim;
    QVERIFY(sim.start());
    int granted = 0;
    Fd d{sim.connectDevice(granted)};
    // A fixed seed makes the 2000 × 64 = 128000 random bytes the same on every run; each
    // static_cast keeps the low byte of one draw.
    std::mt19937 rng(11);
    std::string batch;
    for (int i = 0; i < 2000; ++i)
        for (int k = 0; k < 64; ++k)
            batch += static_cast<char>(rng());
    QVERIFY(sendAll(d.fd, batch));
    // Every 64-byte input frame gets exactly one 64-byte reply, so the reply count must match the
    // input byte for byte.
    const std::string replies = readBytes(d.fd, batch.size());
    QCOMPARE(replies.size(), batch.size());
    // The first byte of each reply is non-zero, so no frame was answered with an empty reply.
    for (std::size_t i = 0; i < replies.size(); i += 64)
        QVERIFY(replies[i] != '\0');
    // A normal command afterwards still works, showing that the frame boundaries stayed aligned.
    QCOMPARE(exchange(d.fd, "ID"), std::string("KVL-CFG-UV-USB"));
}

// Returns the resident set size in KB from Linux's /proc status, or -1 if the file or the line is
// missing. For "VmRSS:    1234 kB", mid(6) and trimmed give "1234 kB", and the first word gives
// 1234.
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

void ProcessTest::floodWithoutReadingStaysSmall()
{
    // start({}) runs on the wall clock, so replies are produced without control steps.
    SimProcess sim({}, "sim1");
    QVERIFY(sim.start({}));
    const long before = residentKb(sim.process().processId());
    int granted = 0;
    Fd d{sim.connectDevice(granted)};
    QCOMPARE(granted, 1);
    // Non-blocking, so send returns EAGAIN instead of hanging once the device stops taking data.
    QVERIFY(fcntl(d.fd, F_SETFL, O_NONBLOCK) == 0);
    // Frames as fast as the device takes them, replies never read, until
    // the device stops taking them (or 64 MB, which it must never reach).
    std::string burst;
    // One burst is 256 frames of 64 bytes, 16384 bytes in all.
    for (int i = 0; i < 256; ++i)
        burst += frame("PX");
    std::size_t written = 0;
    // 64u << 20 is 67108864 bytes; the loop stops there at the latest.
    while (written < (64u << 20)) {
        pollfd p{d.fd, POLLOUT, 0};
        // If the socket stays unwritable for 300 ms, the device has stopped reading, which ends
        // the flood.
        if (poll(&p, 1, 300) <= 0)
            break;
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE killing the
        // test.
        const ssize_t n = send(d.fd, burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n > 0)
            written += static_cast<std::size_t>(n);
        else if (errno != EAGAIN)
            break;
    }
    // Socket buffers and a small backlog of replies: well under 4 MB.
    QVERIFY2(written < (4u << 20), qPrintable(QString("the device took %1 KB").arg(written >> 10)));
    // Still serving everything else while the host is stuck.
    QVERIFY(sim.ctl("state").find("client=1") != std::string::npos);
    // The resident size is read while the host is still stuck; growth must stay under 4 × 1024 KB,
    // that is 4 MB.
    const long during = residentKb(sim.process().processId());
    qInfo("written %zu KB; simulator resident %ld KB before, %ld KB during the flood", written >> 10, before, during);
    QVERIFY(during >= 0 && during - before < 4 * 1024);

    // Closing the stuck host frees the device for the next connection, which must work normally.
    close(d.fd);
    d.fd = -1;
    Fd again{sim.connectDevice(granted)};
    QCOMPARE(granted, 1);
    QCOMPARE(exchange(again.fd, "ID"), std::string("KVL-CFG-UV-USB"));
}

// Under a TMPDIR so deep that a socket in it would pass the kernel's limit
// on its path, a test's device folder still takes the simulator's sockets.
void ProcessTest::deepTemporaryFolder()
{
    QTemporaryDir outer;
    QVERIFY(outer.isValid());
    // One path component of 100 characters on top of the real temporary folder.
    const QString deep = outer.path() + "/" + QString(100, 'd');
    QVERIFY(QDir().mkpath(deep));
    const QByteArray saved = qgetenv("TMPDIR");
    // qgetenv gives an empty value both when TMPDIR is unset and when it is empty, so whether it
    // was set is recorded on its own.
    const bool had = qEnvironmentVariableIsSet("TMPDIR");
    // The guard puts TMPDIR back on every way out of the function, including a failed QVERIFY
    // returning early.
    const auto restore = qScopeGuard([&] {
        if (had)
            qputenv("TMPDIR", saved);
        else
            qunsetenv("TMPDIR");
    });
    qputenv("TMPDIR", QFile::encodeName(deep));
    // An empty folder argument leaves SimProcess to choose the device folder itself, under the
    // deep TMPDIR set above.
    SimProcess sim({}, "deep1");
    QVERIFY(sim.start({}));
    int granted = 0;
    Fd d{sim.connectDevice(granted)};
    QCOMPARE(granted, 1);
    QCOMPARE(exchange(d.fd, "ID"), std::string("KVL-CFG-UV-USB"));
}

// Builds a main with a QCoreApplication and no GUI. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(ProcessTest)
#include "process_test.moc"
