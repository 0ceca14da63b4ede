// The exchange, the shared decoding routines and device selection, against
// the scripted device behind the library table.
#include "ScriptedDevice.h"
#include "ScriptedDialogs.h"
#include "common/AppExit.h"
#include "device/GuardedExchange.h"
#include "device/TollanApi.h"
#include "device/frmSelect.h"
#include "device/modTollan.h"
#include "ui_frmSelect.h"

#include <QTemporaryDir>
#include <QtTest>

#include <dlfcn.h>

using namespace modTollan;

// Each test runs against a fresh ScriptedDevice and ScriptedDialogs from init(), and calls to end
// the program are recorded rather than carried out, so a test can check the requested exit code
// and keep going.
class DeviceTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ScriptedDevice> dev;
    std::unique_ptr<ScriptedDialogs> dialogs;
    // Exit codes handed to the end-program handler, in call order; the tests expect {0} after a
    // failed search or a cancel and {1} after a failed open.
    QList<int> exits;

private slots:
    void init()
    {
        // The link globals (CommOpen, DeviceHandle, DeviceIndex) are set directly by tests and by
        // frmSelect, so they are reset before each test to keep one test's open link out of the
        // next.
        resetLinkState();
        dev = std::make_unique<ScriptedDevice>();
        dialogs = std::make_unique<ScriptedDialogs>();
        exits.clear();
        // The lambda captures this, so it must be cleared again in cleanup before the test
        // object's members go away.
        setEndProgramHandler([this](int code) { exits << code; });
    }
    void cleanup()
    {
        // The handler goes first, so no lambda capturing this stays installed once the test's
        // objects are torn down.
        setEndProgramHandler({});
        dialogs.reset();
        dev.reset();
    }

    // A frame is exactly 64 bytes: a 64-character command fills it with no terminator, and "PX"
    // goes out as 2 bytes followed by 62 zero bytes.
    void framesCarryTheCommandAndTheReplyUpToTheFirstZero()
    {
        QString reply = "untouched";
        const QString full(64, u'A');
        QCOMPARE(SendRecvString(full, reply), int16_t(1));
        QCOMPARE(dev->frames.last(), full.toLatin1());  // no terminator
        QCOMPARE(SendRecvString("PX", reply), int16_t(1));
        QCOMPARE(dev->frames.last(), QByteArray("PX").leftJustified(64, '\0'));

        reply = "untouched";
        // 65 characters cannot fit a frame, so the call returns -1 without sending and leaves the
        // reply as it was.
        QCOMPARE(SendRecvString(QString(65, u'A'), reply), int16_t(-1));
        QCOMPARE(reply, QString("untouched"));
        // A character Latin-1 has no byte for would go out as "?": not sent at all.
        QCOMPARE(SendRecvString(QString::fromUtf8("V1=\u20AC"), reply), int16_t(-1));
        QCOMPARE(reply, QString("untouched"));
        QCOMPARE(SendRecvString(QString::fromUtf8("DN=\u00C4"), reply), int16_t(1));  // Latin-1 goes out
        QCOMPARE(dev->frames.last(), QByteArray("DN=\xC4").leftJustified(64, '\0'));
        // Three frames: the 64-character command, "PX" and "DN=Ä"; the two rejected commands never
        // reached the device.
        QCOMPARE(dev->log.size(), 3);

        // A reply with no zero byte is taken whole as 64 characters; the next reply "12\0 99ZZ…"
        // is cut at its first zero and gives "12".
        dev->rawReply = QByteArray(64, 'R');
        SendRecvString("PX", reply);
        QCOMPARE(reply, QString(64, u'R'));
        dev->rawReply = QByteArray("12\0" "99", 5).leftJustified(64, 'Z');
        SendRecvString("PX", reply);
        QCOMPARE(reply, QString("12"));
        dev->rawReply.clear();
        // A device that sends nothing back yields an empty reply rather than the previous one.
        dev->silent = true;
        SendRecvString("PX", reply);
        QCOMPARE(reply, QString());
        QCOMPARE(dev->exchangeHandles.last(), DeviceHandle);
    }

    // Silence after a command of the SASTAT family is tolerated; any other failed exchange counts
    // as a lost link, which clears CommOpen, closes handle 42 and shows exactly one notice.
    void guardedExchangeReportsALostLinkOnce()
    {
        QFETCH(QString, command);
        QFETCH(bool, lost);
        CommOpen = true;
        DeviceHandle = 42;
        dev->silentCommands << command;
        QCOMPARE(guardedSendReceive(nullptr, command), QString());
        QCOMPARE(CommOpen, !lost);
        QCOMPARE(dialogs->notices(), lost ? QStringList{"Communication Error!"} : QStringList{});
        QCOMPARE(dev->closedHandles, lost ? QList<int32_t>{42} : QList<int32_t>{});
        // After a loss nothing reaches the device and nothing more is shown.
        const int sent = dev->log.size();
        guardedSendReceive(nullptr, "PX");
        QCOMPARE(dev->log.size(), lost ? sent : sent + 1);
        QCOMPARE(dialogs->notices().size(), lost ? 1 : 0);
    }
    void guardedExchangeReportsALostLinkOnce_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("lost");
        QTest::newRow("SASTAT silent is accepted") << "SASTAT" << false;
        QTest::newRow("SASTAT1 silent is accepted") << "SASTAT1" << false;
        // The family is matched case-sensitively, so lower-case "sastat" counts as a lost link.
        QTest::newRow("sastat is not the SA family") << "sastat" << true;
        QTest::newRow("PX silent") << "PX" << true;
        // A command too long for a frame fails the exchange just like silence and is treated the
        // same way.
        QTest::newRow("65 characters") << QString(65, u'X') << true;
    }

    // While CommOpen is false the guarded exchange returns an empty string without touching the
    // device or showing anything.
    void guardedExchangeSendsNothingWhileClosed()
    {
        CommOpen = false;
        QCOMPARE(guardedSendReceive(nullptr, "PX"), QString());
        QVERIFY(dev->log.isEmpty());
        QVERIFY(dialogs->shown.isEmpty());
        CommOpen = true;
        dev->setReply("PX", "123");
        QCOMPARE(guardedSendReceive(nullptr, "PX"), QString("123"));
    }

    void decodingRoutines()
    {
        QCOMPARE(BitAnd24(13, 4), 4);
        QCOMPARE(BitOr24(1, 2), 3);
        QCOMPARE(ShiftRight(173, 3), 21);
        // -173 / 8 = -21.625; truncation gives -21, where an arithmetic shift (floor) would give
        // -22.
        QCOMPARE(ShiftRight(-173, 3), -21);  // toward zero, not floor
        QCOMPARE(ShiftRight(168, 3), 21);
        QCOMPARE(BitAnd24(0xFFFFFF, 0x5A5A5A), 0x5A5A5A);
        QCOMPARE(BitOr24(0x800000, 1), 0x800001);
        // From 2^24 up, position 23 counts as clear; the remainder still counts.
        QCOMPARE(BitAnd24((1 << 24) + 5, (1 << 24) + 0x800001), 1);
        QCOMPARE(BitOr24(1 << 25, 0), 0);
        // A negative argument gives 0, as -1 AND -1 shows.
        QCOMPARE(BitAnd24(-1, -1), 0);

        // Decoding stops at the first zero byte, so "CFG0\0X" gives "CFG0".
        const char bytes[] = {'C', 'F', 'G', '0', '\0', 'X'};
        QCOMPARE(BytesToString(bytes, 6), QString("CFG0"));
        QByteArray longer(300, 'a');
        // 300 bytes with no zero are cut to 256 characters.
        QCOMPARE(BytesToString(longer.constData(), 300).size(), 256);
        QCOMPARE(BytesToString(nullptr, 5), QString());
        const char high[] = {char(0xE9), '\0'};
        // Bytes above 0x7F are read as Latin-1: 0xE9 becomes U+00E9.
        QCOMPARE(BytesToString(high, 2), QString(QChar(0xE9)));
    }

    // Only products containing "cfg" in any case are listed, each followed by " , Index=n" with
    // its position in the library's list; "Other device" at position 0 is dropped, so the entries
    // carry 1 and 2.
    void selectionListsCfgDevicesWithTheirLibraryIndex()
    {
        dev->products = {"Other device", "zenta cfg05", "CFG07 spare=1 , Index=9"};
        bool shown = false;
        // The first callback runs once a device is opened; the second is the one a failed search
        // calls, with the link still closed.
        frmSelect select({[&] { shown = true; }, [] {}});
        select.Form_Load();
        const auto *list = select.ui()->DeviceList;
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->item(0)->text(), QString("zenta cfg05 , Index=1"));
        // An entry whose product text already holds ", Index=9" still gets its real index
        // appended, and indexOfEntry reads the last mark.
        QCOMPARE(list->item(1)->text(), QString("CFG07 spare=1 , Index=9 , Index=2"));
        QVERIFY(select.isVisible());
        QVERIFY(list->selectedItems().isEmpty());

        // Pressing OK with nothing selected only shows a notice; nothing is opened.
        select.cmdOK_Click();
        QCOMPARE(dialogs->notices(), QStringList{"Please select a Tollan device first."});
        QVERIFY(dev->openedIndexes.isEmpty());

        // Row 1 opens library index 2, taken from the entry text rather than from the row number,
        // sets both timeouts to 5000 once, stores the handle and index, opens the link, runs the
        // first callback and hides the form.
        select.ui()->DeviceList->setCurrentRow(1);
        select.cmdOK_Click();
        QCOMPARE(dev->timeouts, (QList<QPair<int32_t, int32_t>>{{5000, 5000}}));
        QCOMPARE(dev->openedIndexes, QList<int32_t>{2});
        QCOMPARE(DeviceHandle, dev->openedHandle);
        QCOMPARE(DeviceIndex, int16_t(2));
        QVERIFY(CommOpen);
        QVERIFY(shown);
        QVERIFY(!select.isVisible());
        QVERIFY(exits.isEmpty());
    }

    // A count status other than 1 or a list with no cfg entry both end in one notice, one run of
    // the second callback with the link closed, and exit code 0.
    void selectionWithoutUsableDevices()
    {
        QFETCH(int, status);
        QFETCH(QList<QByteArray>, products);
        dev->countStatus = status;
        dev->products = products;
        int modalRuns = 0;
        frmSelect select({[] {}, [&] {
            QVERIFY(!CommOpen);
            ++modalRuns;
        }});
        select.Form_Load();
        QCOMPARE(dialogs->notices(), QStringList{"Error finding USB device."});
        QCOMPARE(modalRuns, 1);
        QCOMPARE(exits, QList<int>{0});
        QVERIFY(!select.isVisible());
    }
    void selectionWithoutUsableDevices_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QList<QByteArray>>("products");
        QTest::newRow("count 0") << 1 << QList<QByteArray>{};
        QTest::newRow("no CFG") << 1 << QList<QByteArray>{"ABC", "XYZ"};
        QTest::newRow("status 2 with devices") << 2 << QList<QByteArray>{"CFG01"};
        // Statuses 0 and 2 fail even with a CFG device present, so only status 1 counts as
        // success.
        QTest::newRow("status 0 with devices") << 0 << QList<QByteArray>{"CFG01"};
    }

    // The message says whom to ask when the device's holder is known.
    void openFailureEndsTheProgram_data()
    {
        QTest::addColumn<QByteArray>("holder");
        QTest::addColumn<QString>("message");
        const QString base = "Error opening device. Application is aborting. Reset hardware and try again.";
        QTest::newRow("holder unknown") << QByteArray() << base;
        // A known holder is appended to the base message after a blank line.
        QTest::newRow("held by the pendant's server")
            << QByteArray("zentactl serve (pid 4242)") << base + "\n\nThe device is in use by zentactl serve (pid 4242).";
    }
    // An open status of 0 is a failed open: the program ends with code 1, the first callback never
    // runs and the link stays closed.
    void openFailureEndsTheProgram()
    {
        QFETCH(QByteArray, holder);
        QFETCH(QString, message);
        dev->products = {"CFG01"};
        dev->holders = {holder};
        dev->openStatus = 0;
        bool shown = false;
        frmSelect select({[&] { shown = true; }, [] {}});
        select.Form_Load();
        select.ui()->DeviceList->setCurrentRow(0);
        select.cmdOK_Click();
        QCOMPARE(dialogs->notices(), QStringList{message});
        QCOMPARE(exits, QList<int>{1});
        QVERIFY(!shown);
        QVERIFY(!CommOpen);
    }

    // Cancel ends the program with code 0 before any device is opened.
    void cancelEndsTheProgram()
    {
        dev->products = {"CFG01"};
        frmSelect select({[] {}, [] {}});
        select.Form_Load();
        select.cmdCancel_Click();
        QCOMPARE(exits, QList<int>{0});
        QVERIFY(dev->openedIndexes.isEmpty());
    }

    void entryIndexIsTakenAfterTheLastMark()
    {
        QCOMPARE(frmSelect::indexOfEntry("CFG01 , Index=0"), std::optional<int16_t>(0));
        // The number follows the last "Index=" mark, so the earlier "=" signs in "A=B=C" do not
        // matter; text without a mark gives nullopt.
        QCOMPARE(frmSelect::indexOfEntry("A=B=C CFG , Index=12"), std::optional<int16_t>(12));
        QCOMPARE(frmSelect::indexOfEntry("no mark"), std::nullopt);
    }

    void libraryThatCannotBeLoadedLeavesNoDevices()
    {
        dev.reset();  // back to the production table
        QString error;
        // Loading from a missing folder fails with an error text, and the table then answers
        // GetNumDevices with a status other than 1 and a count of 0.
        QVERIFY(!loadTollanLibrary("/nonexistent-folder", &error));
        QVERIFY(!error.isEmpty());
        int32_t count = 7;
        QVERIFY(tollanApi().GetNumDevices(&count) != 1);
        QCOMPARE(count, 0);

        // Loaded, every slot of the table reaches into the library, and the
        // library answers where the stand-ins above report failure.
        QTemporaryDir devices;
        // The library gets a fresh temporary device folder, so the loaded library reports status 1
        // with a count of 0.
        qputenv("TOLLANCOM_DIR", QFile::encodeName(devices.path()));
        // The library's folder comes from ZENTA_BIN_DIR; the error text is shown when loading
        // fails.
        QVERIFY2(loadTollanLibrary(qEnvironmentVariable("ZENTA_BIN_DIR"), &error), qPrintable(error));
        const TollanApi &api = tollanApi();
        const std::pair<const char *, void *> entries[] = {
            {"GetNumDevices", reinterpret_cast<void *>(api.GetNumDevices)},
            {"GetProductString", reinterpret_cast<void *>(api.GetProductString)},
            {"Open", reinterpret_cast<void *>(api.Open)},
            {"Close", reinterpret_cast<void *>(api.Close)},
            {"SetTimeouts", reinterpret_cast<void *>(api.SetTimeouts)},
            {"SendRecv", reinterpret_cast<void *>(api.SendRecv)}};
        // dladdr names the shared object each pointer lies in; every slot must resolve inside
        // libTollanCom.so, so no slot still points at code outside the library.
        for (auto [name, fn] : entries) {
            Dl_info info{};
            QVERIFY2(fn && dladdr(fn, &info) && info.dli_fname, name);
            QVERIFY2(QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName() == "libTollanCom.so",
                     qPrintable(QString(name) + " lies in " + QString::fromLocal8Bit(info.dli_fname)));
        }
        count = 7;
        QCOMPARE(api.GetNumDevices(&count), 1);
        QCOMPARE(count, 0);
        // The table and the environment are put back so that nothing after this test sees the
        // loaded library or the temporary device folder.
        resetTollanApi();
        qunsetenv("TOLLANCOM_DIR");
    }
};

QTEST_MAIN(DeviceTest)
#include "tst_device.moc"
