// Who zenta-serve lets in: the token's rules on their own, then over HTTP
// and the WebSocket against a real server and simulator, and the command
// line checked before any device is opened.
#include "Access.h"
#include "ServeFixture.h"
#include "Server.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace servetest;
using zenta::serve::Access;

// Qt Test case: every private slot is run as a test by QTEST_GUILESS_MAIN, and a slot ending in
// _data supplies the rows for the slot of the same name without that suffix.
class ServeAccess : public QObject {
    Q_OBJECT

private slots:
    void throttle();
    void failureTableIsCapped();
    void credentials_data();
    void credentials();
    void origins_data();
    void origins();
    void tokenFile_data();
    void tokenFile();
    void http();
    void webSocketUpgrade();
    void unauthenticatedWebSocket();
    void overTls_data();
    void overTls();
    void certificateEndIsWarned_data();
    void certificateEndIsWarned();
    void wrongTokensThrottleTheAddress();
    void argumentsCheckedBeforeTheDevice_data();
    void argumentsCheckedBeforeTheDevice();
    void tokenFileKeepsTheToken();
    void startedByZentactl();
    void withoutStandardOutput();
    void warnsBeyondLoopback_data();
    void warnsBeyondLoopback();
};

// Drives Access directly with time points built from t0, so the throttle window, the memory of
// failures and the right token's exemption are checked exactly, without sleeping and without a
// server.
void ServeAccess::throttle()
{
    // The token is 32 'a's and the guesses are 32 'b's: same length, so the verdict turns on
    // content alone.
    Access a(std::string(32, 'a'));
    const auto t0 = zenta::serve::Clock::now();
    // Exactly kFailuresAllowed wrong guesses from one address are each still answered Wrong; the
    // next one is the first to be Throttled.
    for (int i = 0; i < zenta::serve::kFailuresAllowed; ++i)
        QCOMPARE(a.checkToken(std::string(32, 'b'), "10.0.0.1", t0), Access::Verdict::Wrong);
    // Its wrong tokens are turned away now, until the throttle runs out
    // (guessing meanwhile does not lengthen it); the right token never is,
    // since everyone behind a proxy shares the address.
    QCOMPARE(a.checkToken(std::string(32, 'b'), "10.0.0.1", t0), Access::Verdict::Throttled);
    QCOMPARE(a.checkToken(std::string(32, 'a'), "10.0.0.1", t0), Access::Verdict::Allowed);
    // check takes a whole Authorization value; after the "Bearer " scheme the same token is
    // compared, and it is Allowed under the throttle too.
    QCOMPARE(a.check("Bearer " + std::string(32, 'a'), "10.0.0.1", t0), Access::Verdict::Allowed);
    // An empty token is Missing, not Throttled, even from the throttled address.
    QCOMPARE(a.checkToken("", "10.0.0.1", t0), Access::Verdict::Missing);
    QCOMPARE(a.checkToken(std::string(32, 'b'), "10.0.0.2", t0), Access::Verdict::Wrong);
    // 9999 ms after t0 the address is still throttled, so kThrottle must be longer than that.
    QCOMPARE(a.checkToken(std::string(32, 'b'), "10.0.0.1", t0 + std::chrono::milliseconds(9999)),
             Access::Verdict::Throttled);
    // At exactly t0 + kThrottle the throttle has run out, although throttled guesses came at t0
    // and at t0 + 9999 ms: those guesses did not push its end later.
    QCOMPARE(a.checkToken(std::string(32, 'b'), "10.0.0.1", t0 + zenta::serve::kThrottle), Access::Verdict::Wrong);
    // Four wrong ones are not yet enough.
    Access b(std::string(32, 'a'));
    // kFailuresAllowed - 1 guesses, so the check below is the kFailuresAllowed-th.
    for (int i = 0; i < zenta::serve::kFailuresAllowed - 1; ++i)
        b.checkToken("x", "10.0.0.3", t0);
    // The last guess allowed before the throttle is still Wrong: throttling only starts with the
    // guess after it.
    QCOMPARE(b.checkToken("x", "10.0.0.3", t0), Access::Verdict::Wrong);
    // A missing token is no guess.
    for (int i = 0; i < 10; ++i)
        QCOMPARE(b.checkToken("", "10.0.0.4", t0), Access::Verdict::Missing);
    QCOMPARE(b.checkToken("x", "10.0.0.4", t0), Access::Verdict::Wrong);
    // Guesses far apart are not added up.
    Access c(std::string(32, 'a'));
    // Each guess is kFailureMemory after the one before, so every earlier failure has been
    // forgotten by the time the next one comes.
    auto when = t0;
    // Three times kFailuresAllowed guesses in all, far past the limit if they were added up.
    for (int i = 0; i < 3 * zenta::serve::kFailuresAllowed; ++i, when += zenta::serve::kFailureMemory)
        QCOMPARE(c.checkToken("x", "10.0.0.5", when), Access::Verdict::Wrong);
    // After the loop, when has moved on once more, so this guess too is kFailureMemory after the
    // previous one.
    QCOMPARE(c.checkToken("x", "10.0.0.5", when), Access::Verdict::Wrong);
}

// Wrong tokens from 2 * kFailureTableCap different addresses must not leave more than
// kFailureTableCap addresses remembered.
void ServeAccess::failureTableIsCapped()
{
    Access a(std::string(32, 'a'));
    const auto t0 = zenta::serve::Clock::now();
    // Each address gets a time one microsecond later than the one before, so no two entries share
    // a time.
    for (std::size_t i = 0; i < zenta::serve::kFailureTableCap * 2; ++i)
        a.checkToken("wrong", "addr" + std::to_string(i), t0 + std::chrono::microseconds(i));
    // Only the upper bound is checked; which addresses are dropped is left open.
    QVERIFY(a.remembered() <= zenta::serve::kFailureTableCap);
}

// Rows of an Authorization value and the verdict expected for it; the verdict is stored as int,
// which QTest columns take without registering the enum as a metatype.
void ServeAccess::credentials_data()
{
    QTest::addColumn<QString>("authorization");
    QTest::addColumn<int>("verdict");
    const QString t(32, 'c');
    QTest::newRow("nothing") << "" << int(Access::Verdict::Missing);
    QTest::newRow("bearer") << "Bearer " + t << int(Access::Verdict::Allowed);
    QTest::newRow("wrong bearer") << "Bearer " + QString(32, 'e') << int(Access::Verdict::Wrong);
    // One character short or one too many is Wrong, not Missing: a bearer credential was given, it
    // just does not match.
    QTest::newRow("one short") << "Bearer " + QString(31, 'c') << int(Access::Verdict::Wrong);
    QTest::newRow("one long") << "Bearer " + t + "c" << int(Access::Verdict::Wrong);
    // Another scheme counts as no token at all, so like any Missing it does not count as a guess.
    QTest::newRow("basic is no bearer") << "Basic " + t << int(Access::Verdict::Missing);
    // The scheme name is matched regardless of case, and a tab separates it from the token just as
    // a space does.
    QTest::newRow("bearer in lower case") << "bearer " + t << int(Access::Verdict::Allowed);
    QTest::newRow("BEARER, tab") << "BEARER\t" + t << int(Access::Verdict::Allowed);
    // The scheme must be the whole word: "Bearers" is not read as Bearer followed by more text.
    QTest::newRow("bearers is no bearer") << "Bearers " + t << int(Access::Verdict::Missing);
}

void ServeAccess::credentials()
{
    QFETCH(QString, authorization);
    QFETCH(int, verdict);
    Access a(std::string(32, 'c'));
    // A fresh Access per row, so Wrong rows cannot throttle later ones.
    QCOMPARE(int(a.check(authorization.toStdString(), "10.1.1.1", zenta::serve::Clock::now())), verdict);
}

// Columns: the Origin header, the Host header, whether the connection is TLS, an extra origin
// allowed as with --origin, and the expected result.
void ServeAccess::origins_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("extra");
    QTest::addColumn<bool>("allowed");
    // A request with no Origin header at all is allowed.
    QTest::newRow("no origin") << "" << "127.0.0.1:8080" << false << "" << true;
    QTest::newRow("own") << "http://127.0.0.1:8080" << "127.0.0.1:8080" << false << "" << true;
    // Under TLS the server's own origin is https followed by the Host.
    QTest::newRow("own under tls") << "https://pendant:8443" << "pendant:8443" << true << "" << true;
    // Same host and port but https while the connection is plain: the scheme has to match the
    // connection.
    QTest::newRow("scheme differs") << "https://127.0.0.1:8080" << "127.0.0.1:8080" << false << "" << false;
    QTest::newRow("port differs") << "http://127.0.0.1:8081" << "127.0.0.1:8080" << false << "" << false;
    QTest::newRow("foreign") << "http://evil.example" << "127.0.0.1:8080" << false << "" << false;
    // The extra origin is given with a trailing slash and still matches the Origin without one,
    // whatever the Host.
    QTest::newRow("the proxy's") << "https://pendant.example" << "127.0.0.1:8080" << false << "https://pendant.example/"
                                 << true;
    QTest::newRow("not the proxy's") << "https://other.example" << "127.0.0.1:8080" << false
                                     << "https://pendant.example" << false;
}

void ServeAccess::origins()
{
    QFETCH(QString, origin);
    QFETCH(QString, host);
    QFETCH(bool, tls);
    QFETCH(QString, extra);
    QFETCH(bool, allowed);
    QCOMPARE(zenta::serve::originAllowed(origin.toStdString(), host.toStdString(), tls, extra.toStdString()), allowed);
}

// kind says how the path is prepared before tokenFromFile reads it; accepted says whether a token
// comes back.
void ServeAccess::tokenFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("accepted");
    // A path with nothing there is accepted: the test below expects a new token written to a
    // regular file with mode 0600.
    QTest::newRow("missing: made") << "missing" << true;
    QTest::newRow("0600 with a token") << "0600" << true;
    // Readable by others or by the group: refused, though the token in it is well formed.
    QTest::newRow("0644") << "0644" << false;
    QTest::newRow("0640") << "0640" << false;
    QTest::newRow("a folder") << "folder" << false;
    QTest::newRow("a FIFO") << "fifo" << false;
    // A symbolic link is refused even though its target is 0600 and holds a valid token.
    QTest::newRow("a link") << "link" << false;
    QTest::newRow("no token in it") << "garbage" << false;
}

void ServeAccess::tokenFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, accepted);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath("token").toStdString();
    const std::string known(32, 'f');
    // Writes the bytes and then sets the mode with chmod, so the mode does not depend on the
    // umask.
    const auto write = [&](const std::string &p, const std::string &bytes, mode_t mode) {
        QFile f(QString::fromStdString(p));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes.data(), qint64(bytes.size()));
        f.close();
        QCOMPARE(::chmod(p.c_str(), mode), 0);
    };
    if (kind == "0600")
        write(path, known + "\n", 0600);
    else if (kind == "0644")
        write(path, known + "\n", 0644);
    else if (kind == "0640")
        write(path, known + "\n", 0640);
    else if (kind == "folder")
        QCOMPARE(::mkdir(path.c_str(), 0700), 0);
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(path.c_str(), 0600), 0);
    else if (kind == "link") {
        // The link's target is itself acceptable, so the link is the only reason left for a
        // refusal.
        write(path + ".real", known + "\n", 0600);
        QCOMPARE(::symlink((path + ".real").c_str(), path.c_str()), 0);
    } else if (kind == "garbage")
        write(path, "not a token\n", 0600);

    // error is filled in only on refusal; the test needs token and error to agree both ways.
    std::string error;
    const std::string token = zenta::serve::tokenFromFile(path, error);
    // Accepted means a non-empty token; refused means an empty one.
    QCOMPARE(!token.empty(), accepted);
    QCOMPARE(error.empty(), accepted);
    if (!accepted)
        return;
    // A token made for a missing file must have the same form as a read one.
    QVERIFY(zenta::serve::tokenForm(token));
    // Only the 0600 case has a known token; in the missing case the token was generated, so only
    // its form is checked.
    if (kind == "0600")
        QCOMPARE(token, known);
    // lstat rather than stat, so a link standing at the path would show up as a link and fail
    // S_ISREG.
    struct stat st {};
    QCOMPARE(::lstat(path.c_str(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    // Masking with 07777 keeps the setuid, setgid and sticky bits too, so the file must be exactly
    // 0600.
    QCOMPARE(int(st.st_mode & 07777), 0600);
    // Nothing left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 1);
}

// A real server with the simulator: the start line, the link with the token, then a table of
// requests with exact status codes, and no answer may set a cookie.
void ServeAccess::http()
{
    Serve s;
    QVERIFY2(s.start(), qPrintable(s.firstLine));
    // The start line carries the device, the port in use and the token; the fixture's port and
    // token must match what it printed.
    QCOMPARE(s.firstLine, QString("Serving CFG11 at http://127.0.0.1:%1/?token=%2").arg(s.port).arg(QString::fromStdString(s.token)));
    // A cookie named for this port holding the right token, used below to show a cookie is never
    // taken as the credential.
    const std::string cookie = "zenta_token_" + std::to_string(s.port);
    // If the token starts with 'a' the wrong one is all 'b', otherwise all 'a', so it always
    // differs at least in the first character.
    const std::string wrong(32, s.token[0] == 'a' ? 'b' : 'a');

    // The link with the token is the page itself: the token is the page's to
    // take, and no cookie carries it (cookies do not tell ports apart).
    const HttpAnswer link = request(s.port, "GET", "/?token=" + s.token);
    // The link is answered directly with 200, not redirected elsewhere.
    QCOMPARE(link.status, 200);
    QVERIFY(link.header("location").empty());
    QCOMPARE(link.header("referrer-policy"), std::string("no-referrer"));
    // Same body as the page without a token, so the token in the link changes nothing the server
    // sends.
    QCOMPARE(link.body, request(s.port, "GET", "/").body);
    QVERIFY(link.body.find("<html") != std::string::npos || link.body.find("<!DOCTYPE") != std::string::npos ||
            link.body.find("<!doctype") != std::string::npos);

    struct Case {
        const char *name, *method;
        std::string target;
        std::map<std::string, std::string> headers;
        std::string body;
        int status;
    };
    // A single wrong bearer here, below kFailuresAllowed, so no row is throttled; the oversized
    // body and head rows show those caps are applied even without any token, giving 413 and 431
    // instead of 401.
    const Case cases[] = {
        {"status without a token", "GET", "/api/status", {}, {}, 401},
        {"status, wrong bearer", "GET", "/api/status", {{"Authorization", "Bearer " + wrong}}, {}, 401},
        {"status, bearer", "GET", "/api/status", s.bearer(), {}, 200},
        {"status, a cookie is no token", "GET", "/api/status", {{"Cookie", cookie + "=" + s.token}}, {}, 401},
        {"stop without a token", "POST", "/api/stop", {}, {}, 401},
        {"stop, GET", "GET", "/api/stop", s.bearer(), {}, 405},
        {"stop, bearer", "POST", "/api/stop", s.bearer(), {}, 200},
        {"stop, a body of 64 KB", "POST", "/api/stop", s.bearer(), std::string(64 * 1024, 'x'), 200},
        {"stop, a body over 64 KB", "POST", "/api/stop", s.bearer(), std::string(64 * 1024 + 1, 'x'), 413},
        {"a body over 64 KB without a token", "POST", "/api/stop", {}, std::string(200 * 1024, 'x'), 413},
        {"a head over its cap", "GET", "/api/status", {{"X-Filler", std::string(20000, 'h')}}, {}, 431},
        {"unknown call", "GET", "/api/nothing", s.bearer(), {}, 404},
        {"the page, a wrong token in the link", "GET", "/?token=" + wrong, {}, {}, 200},
        {"a file of the page", "GET", "/pendant.js", {}, {}, 200},
        {"a file outside the page", "GET", "/../secret.html", {}, {}, 404},
    };
    for (const Case &c : cases) {
        const HttpAnswer a = request(s.port, c.method, c.target, c.headers, c.body);
        // On failure the message names the case, the status got and the body.
        QVERIFY2(a.status == c.status, qPrintable(QString("%1: %2 (%3)").arg(c.name).arg(a.status).arg(QString::fromStdString(a.body))));
        // For an authorised status call the JSON must name the simulator's serial and device.
        if (c.status == 200 && c.target == "/api/status") {
            // Parsed with exceptions turned off, so a body that is not JSON fails the checks below
            // rather than throwing.
            const json j = json::parse(a.body, nullptr, false);
            QCOMPARE(j.value("serial", ""), std::string("s1"));
            QCOMPARE(j.value("device", ""), std::string("CFG11"));
            QVERIFY(j.contains("position") && j.contains("state") && j.contains("threads"));
        }
        // No answer sets a cookie, error answers included.
        QVERIFY2(a.header("set-cookie").empty(), c.name);
        // Every answer: nothing it loads sends the address (which may hold
        // the token) on as a Referer, to this server either.
        QVERIFY2(a.header("referrer-policy") == "no-referrer", c.name);
    }
    // Still serving after all of that.
    QCOMPARE(request(s.port, "GET", "/api/status", s.bearer()).status, 200);
}

// A tool's run in `dir`: its exit status and standard output (-1: it did not run or end in time).
std::pair<int, QByteArray> tool(const QString &dir, const QString &program, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(program, args);
    // kWaitMs to start and 30 s to finish; failing either, the process is killed and reaped so no
    // child outlives the test.
    if (!p.waitForStarted(kWaitMs) || !p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(kWaitMs);
        return {-1, {}};
    }
    // A crash is reported as -1 like a timeout; standard error is not returned.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput()};
}

// Variables set for one case and put back as they were after it.
class EnvironmentFor {
public:
    // Each call records the variable's state before changing it; setting one name twice records
    // twice.
    void set(const char *name, const QByteArray &value)
    {
        // Only the pointer to the name is kept; every caller here passes a string literal, which
        // outlives this object.
        saved_.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
        qputenv(name, value);
    }
    // Restores in reverse order, so for a name set twice the record made first, the original
    // state, is put back last.
    ~EnvironmentFor()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->was)
                qputenv(it->name, it->value);
            else
                qunsetenv(it->name);
        }
    }

private:
    struct Saved {
        const char *name;
        // Tells a variable that was unset from one set to an empty value, which qgetenv alone
        // cannot.
        bool was;
        QByteArray value;
    };
    std::vector<Saved> saved_;
};

// Machines whose TLS or HTTP client is set up otherwise than this one's.
void ServeAccess::overTls_data()
{
    QTest::addColumn<QString>("machine");
    // The machine as it is, with nothing changed.
    QTest::newRow("as it is") << "";
    QTest::newRow("TLS at security level 3") << "seclevel";
    QTest::newRow("a proxy in the environment") << "proxy";
    QTest::newRow("the user's .curlrc") << "curlrc";
}

// Over TLS the link and the API serve as over plain HTTP, and a plain
// request to the TLS port is not served.
void ServeAccess::overTls()
{
    QFETCH(QString, machine);
    QTemporaryDir setup;
    QVERIFY(setup.isValid());
    // Declared before s, so the variables set through env apply to the server and to each openssl
    // and curl run below, and are put back only after s is destroyed.
    EnvironmentFor env;
    // True only when the file opened and every byte was written.
    const auto write = [&](const QString &name, const QByteArray &text) {
        QFile f(setup.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    };
    // Nothing listens there: a request that takes the proxy fails.
    const QByteArray nowhere = "http://127.0.0.1:9";
    if (machine == "seclevel") {
        // An OpenSSL configuration, read through OPENSSL_CONF, raising the default TLS security
        // level to 3.
        QVERIFY(write("openssl.cnf", "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                                     "[tls]\nCipherString = DEFAULT@SECLEVEL=3\n"));
        env.set("OPENSSL_CONF", QFile::encodeName(setup.filePath("openssl.cnf")));
    } else if (machine == "proxy") {
        // Lower- and upper-case proxy variables alike, with both NO_PROXY spellings empty, so
        // loopback is exempted by nothing but curl's own --noproxy.
        for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"})
            env.set(name, nowhere);
        env.set("NO_PROXY", "");
        env.set("no_proxy", "");
    } else if (machine == "curlrc") {
        // Were curl to read this file, it would drop certificate checks and send requests through
        // the dead proxy.
        QVERIFY(write(".curlrc", "insecure\nproxy = \"" + nowhere + "\"\n"));
        // HOME points at the setup folder so curl would find this .curlrc there.
        env.set("HOME", QFile::encodeName(setup.path()));
    }
    Serve s;
    const QString dir = s.work.path();
    const auto made = tool(dir, "openssl",
                           // A key and digest strong enough for any security level a machine's
                           // TLS is configured to demand (a 2048-bit RSA key is refused from 3 on).
                           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-sha384",
                            "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
                            "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    QCOMPARE(made.first, 0);
    // Port 0 leaves the choice of port to the system; the fixture's port is what is used below.
    QVERIFY2(s.start({"-d", "CFG11", "--listen", "127.0.0.1:0", "--cert", "cert.pem", "--key", "key.pem"}),
             qPrintable(s.firstLine));
    QVERIFY2(s.firstLine.startsWith(QString("Serving CFG11 at https://127.0.0.1:%1/?token=").arg(s.port)),
             qPrintable(s.firstLine));
    const QString base = QString("https://127.0.0.1:%1").arg(s.port);
    const QString token = QString::fromStdString(s.token);
    const QString cookie = QString("zenta_token_%1").arg(s.port);
    // curl checks the server against the test's own certificate, not with -k;
    // no .curlrc (-q, first) nor proxy of the machine's stands in between.
    const QStringList curl{"-q", "--noproxy", "*", "-sS", "--max-time", "20", "--cacert", "cert.pem",
                           "-o", "/dev/null", "-D", "-"};

    // With -o /dev/null and -D -, curl's standard output is just the response head, so it starts
    // with the status line.
    const auto link = tool(dir, "curl", curl + QStringList{base + "/?token=" + token});
    QCOMPARE(link.first, 0);
    QVERIFY2(link.second.startsWith("HTTP/1.1 200"), link.second.constData());
    // The link sets no cookie over TLS either.
    QVERIFY2(!link.second.toLower().contains("set-cookie:"), link.second.constData());

    struct Case {
        const char *name;
        QStringList args;
        QByteArray status;
    };
    // A cookie is refused, a bearer is served, no token is refused, and stop by bearer succeeds.
    const Case cases[] = {
        {"a cookie is no token", {"-H", "Cookie: " + cookie + "=" + token, base + "/api/status"}, "HTTP/1.1 401"},
        {"status by bearer", {"-H", "Authorization: Bearer " + token, base + "/api/status"}, "HTTP/1.1 200"},
        {"status without a token", {base + "/api/status"}, "HTTP/1.1 401"},
        {"stop by bearer", {"-X", "POST", "-H", "Authorization: Bearer " + token, base + "/api/stop"}, "HTTP/1.1 200"},
    };
    for (const Case &c : cases) {
        const auto r = tool(dir, "curl", curl + c.args);
        QVERIFY2(r.first == 0 && r.second.startsWith(c.status), qPrintable(QString("%1: %2 %3").arg(c.name).arg(r.first).arg(QString::fromUtf8(r.second))));
    }
    // Plain HTTP to the TLS port gets no answer, and the server goes on.
    const auto plain = tool(dir, "curl", curl + QStringList{"-H", "Authorization: Bearer " + token,
                                                           QString("http://127.0.0.1:%1/api/status").arg(s.port)});
    // Only that no 200 came back: curl's exit status is not checked, since plain HTTP to a TLS
    // port can fail in more than one way.
    QVERIFY2(!plain.second.contains(" 200"), plain.second.constData());
    // The same server then still answers over TLS.
    const auto again = tool(dir, "curl", curl + QStringList{"-H", "Authorization: Bearer " + token, base + "/api/status"});
    QVERIFY2(again.first == 0 && again.second.startsWith("HTTP/1.1 200"), again.second.constData());
}

// validity is either a range of dates, made with a CA of the test's own, or a number of days for
// req; warning is the text expected after "warning: the certificate cert.pem", empty for none.
void ServeAccess::certificateEndIsWarned_data()
{
    QTest::addColumn<QString>("validity");
    QTest::addColumn<QString>("warning");
    QTest::newRow("expired") << "2000-01-01 to 2000-01-02" << "expired on 2000-01-02";
    // One and 29 days left are both warned of, 365 is not, so the point of warning lies between 29
    // and 365 days.
    QTest::newRow("ends tomorrow") << "1" << "expires on";
    QTest::newRow("ends in 29 days") << "29" << "expires on";
    QTest::newRow("good for a year") << "365" << "";
}

// A certificate past or near its end is told at start: browsers refuse it,
// and the phone's user may not see why.
void ServeAccess::certificateEndIsWarned()
{
    QFETCH(QString, validity);
    QFETCH(QString, warning);
    Serve s;
    const QString dir = s.work.path();
    const QStringList key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-sha384", "-nodes",
                          "-keyout", "key.pem", "-subj", "/CN=127.0.0.1"};
    // Only the range row holds " to "; the day counts go to req -days.
    if (validity.contains(" to ")) {
        // req will not make one already past; a CA of its own will.
        QDir(dir).mkdir("ca");
        // The least a CA needs: an empty index, a serial file starting at 01, and a policy asking
        // for nothing but the common name.
        QFile index(dir + "/ca/index"), serial(dir + "/ca/serial"), conf(dir + "/ca.cnf");
        QVERIFY(index.open(QIODevice::WriteOnly) && serial.open(QIODevice::WriteOnly) && conf.open(QIODevice::WriteOnly));
        serial.write("01\n");
        conf.write("[ca]\ndefault_ca=c\n[c]\ndatabase=ca/index\nnew_certs_dir=ca\nserial=ca/serial\n"
                   "default_md=sha384\npolicy=p\n[p]\ncommonName=supplied\n");
        index.close();
        serial.close();
        conf.close();
        // A request signed by the same key, then self-signed by the CA with start and end dates
        // given outright.
        QCOMPARE(tool(dir, "openssl", QStringList{"req", "-new"} + key + QStringList{"-out", "cert.csr"}).first, 0);
        QCOMPARE(tool(dir, "openssl", {"ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "key.pem",
                                       "-in", "cert.csr", "-startdate", "20000101000000Z", "-enddate",
                                       "20000102000000Z", "-notext", "-out", "cert.pem"})
                     .first,
                 0);
    } else {
        QCOMPARE(tool(dir, "openssl", QStringList{"req", "-x509"} + key + QStringList{"-out", "cert.pem", "-days", validity}).first, 0);
    }
    QVERIFY2(s.start({"-d", "CFG11", "--listen", "127.0.0.1:0", "--cert", "cert.pem", "--key", "key.pem"}),
             qPrintable(s.firstLine));
    // Stopped with SIGTERM before standard error is read, so every warning from the start is in
    // it.
    QCOMPARE(s.signalled(SIGTERM), 128 + SIGTERM);
    const QString err = QString::fromUtf8(s.proc.readAllStandardError());
    if (warning.isEmpty()) {
        // Without a warning expected, standard error must not mention a certificate at all.
        QVERIFY2(!err.contains("certificate"), qPrintable(err));
    } else {
        QVERIFY2(err.contains("warning: the certificate cert.pem " + warning), qPrintable(err));
    }
}

// A script gives the token on the handshake; a page (no header of its own
// on a WebSocket) in its first message, and nothing reaches it before.
void ServeAccess::webSocketUpgrade()
{
    Serve s;
    // --origin adds the proxy's origin to the server's own as one allowed.
    QVERIFY(s.start({"-d", "CFG11", "--listen", "127.0.0.1:0", "--origin", "https://pendant.example"}));
    const std::string cookie = "zenta_token_" + std::to_string(s.port) + "=" + s.token;
    const std::string own = "http://127.0.0.1:" + std::to_string(s.port);
    const json auth = {{"op", "auth"}, {"token", s.token}};
    // A null json marks a case that sends nothing first.
    const json none;
    struct Case {
        const char *name;
        std::map<std::string, std::string> headers;
        int status;
        json first;          // sent first, when not null
        const char *refusal;  // in the close frame; null: let in
    };
    // Refusals at the handshake give 401 or 403 and end the case there; refusals after the upgrade
    // still give 101 and close with the reason given.
    const Case cases[] = {
        {"wrong bearer", {{"Authorization", "Bearer " + std::string(32, '0')}}, 401, none, nullptr},
        {"bearer", s.bearer(), 101, none, nullptr},
        {"auth message, own origin", {{"Origin", own}}, 101, auth, nullptr},
        {"auth message, the proxy's origin", {{"Origin", "https://pendant.example"}}, 101, auth, nullptr},
        {"auth message, foreign origin", {{"Origin", "http://evil.example"}}, 403, none, nullptr},
        {"wrong token in the message", {{"Origin", own}}, 101, {{"op", "auth"}, {"token", std::string(32, '0')}},
         "wrong token"},
        {"another op first", {{"Origin", own}}, 101, {{"op", "stop"}, {"token", s.token}}, "auth"},
        {"not JSON first", {{"Origin", own}}, 101, "auth " + s.token, "auth"},
        {"a cookie is no token", {{"Cookie", cookie}, {"Origin", own}}, 101, {{"op", "lease"}}, "auth"},
    };
    for (const Case &c : cases) {
        WebSocket ws(s.port, c.headers);
        QVERIFY2(ws.status() == c.status, qPrintable(QString("%1: %2").arg(c.name).arg(ws.status())));
        if (c.status != 101)
            continue;
        // A string is sent as a raw text frame, not encoded as JSON; any other non-null value goes
        // as JSON.
        if (c.first.is_string())
            ws.sendText(c.first.get<std::string>());
        else if (!c.first.is_null())
            ws.send(c.first);
        // The first thing it hears is its hello, or the refusal.
        const auto first = ws.next([](const json &) { return true; });
        if (c.refusal) {
            QVERIFY2(!first.has_value(), qPrintable(QString("%1: %2").arg(c.name).arg(QString::fromStdString(first ? first->dump() : ""))));
            QVERIFY2(ws.closeReason().find(c.refusal) != std::string::npos,
                     qPrintable(QString("%1: %2").arg(c.name).arg(QString::fromStdString(ws.closeReason()))));
            continue;
        }
        QVERIFY2(first.has_value() && first->value("type", "") == "hello", c.name);
        QCOMPARE(first->value("serial", ""), std::string("s1"));
        // After hello the socket goes on to hear a status message.
        QVERIFY2(ws.nextOf("status").has_value(), c.name);
    }
}

// One that never gives the token is let go, and until then takes no
// WebSocket's place: a page with the token still gets in.
void ServeAccess::unauthenticatedWebSocket()
{
    Serve s;
    QVERIFY(s.start());
    // kSocketCap sockets that never send a token all get 101, and none of them takes a place from
    // the page below.
    std::vector<std::unique_ptr<WebSocket>> silent;
    for (std::size_t i = 0; i < zenta::serve::kSocketCap; ++i) {
        silent.push_back(std::make_unique<WebSocket>(s.port, std::map<std::string, std::string>{}));
        QCOMPARE(silent.back()->status(), 101);
    }
    // The page sends its token only after the upgrade and still gets its hello.
    auto page = std::make_unique<WebSocket>(s.port, std::map<std::string, std::string>{});
    QCOMPARE(page->status(), 101);
    page->send({{"op", "auth"}, {"token", s.token}});
    QVERIFY(page->nextOf("hello").has_value());
    std::vector<std::unique_ptr<WebSocket>> in;
    in.push_back(std::move(page));
    // The fixture's own socket also reaches hello while all the silent ones are open.
    in.push_back(s.socket());
    QVERIFY(in.back()->nextOf("hello").has_value());
    // Closed at the deadline, having heard nothing.
    const int bound = int(std::chrono::duration_cast<std::chrono::milliseconds>(zenta::serve::kSocketAuthTime).count());
    for (auto &ws : silent) {
        QVERIFY(!ws->next([](const json &) { return true; }, bound + kWaitMs).has_value());
        QVERIFY(ws->closedWithin(kWaitMs));
    }
    // Those let in do count: at the cap the next one is told so.
    while (in.size() < zenta::serve::kSocketCap) {
        in.push_back(s.socket());
        QVERIFY(in.back()->nextOf("hello").has_value());
    }
    // Past the cap a socket with no token in its handshake is still upgraded, but is closed after
    // its auth message with a reason saying too many.
    WebSocket over(s.port, {});
    QCOMPARE(over.status(), 101);
    over.send({{"op", "auth"}, {"token", s.token}});
    QVERIFY(!over.next([](const json &) { return true; }).has_value());
    QVERIFY2(over.closeReason().find("too many") != std::string::npos, over.closeReason().c_str());
    // With the bearer in the handshake, the one over the cap is refused up front with 503.
    QCOMPARE(WebSocket(s.port, s.bearer()).status(), 503);
}

void ServeAccess::wrongTokensThrottleTheAddress()
{
    Serve s;
    QVERIFY(s.start());
    const std::string wrong(32, s.token[0] == 'a' ? 'b' : 'a');
    // kFailuresAllowed wrong bearers are each answered 401; the requests after them are throttled.
    for (int i = 0; i < zenta::serve::kFailuresAllowed; ++i)
        QCOMPARE(request(s.port, "GET", "/api/status", {{"Authorization", "Bearer " + wrong}}).status, 401);
    // Its wrong tokens are turned away for a while, over HTTP and the WebSocket...
    const std::map<std::string, std::string> wrongBearer{{"Authorization", "Bearer " + wrong}};
    QCOMPARE(request(s.port, "GET", "/api/status", wrongBearer).status, 429);
    QCOMPARE(request(s.port, "POST", "/api/stop", wrongBearer).status, 429);
    // A WebSocket handshake with the wrong bearer gets 429 as well.
    QCOMPARE(WebSocket(s.port, wrongBearer).status(), 429);
    // ...but never the right one: any page the operator opens could send the
    // wrong ones, and behind a proxy every client has the same address.
    QCOMPARE(request(s.port, "POST", "/api/stop", s.bearer()).status, 200);
    QCOMPARE(request(s.port, "GET", "/api/status", s.bearer()).status, 200);
    // The fixture's socket still gets its hello while the address is throttled.
    QVERIFY(s.socket()->nextOf("hello").has_value());
    WebSocket page(s.port, {});
    page.send({{"op", "auth"}, {"token", s.token}});
    QVERIFY(page.nextOf("hello").has_value());
    // A page's wrong token is told why it was not let in.
    WebSocket guess(s.port, {});
    // The token arrives in the first message, after the upgrade, so the refusal comes as a close
    // reason instead of 429.
    guess.send({{"op", "auth"}, {"token", wrong}});
    QVERIFY(!guess.nextOf("hello").has_value());
    QVERIFY2(guess.closeReason().find("too many wrong tokens") != std::string::npos, guess.closeReason().c_str());
    // The page's files carry nothing secret and are not held back.
    QCOMPARE(request(s.port, "GET", "/?token=" + s.token).status, 200);
    QCOMPARE(request(s.port, "GET", "/index.html").status, 200);
}

void ServeAccess::argumentsCheckedBeforeTheDevice_data()
{
    // args is the command line under test; message is a piece of text standard error must contain.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("listen without a port") << QStringList{"--listen", "127.0.0.1"} << "--listen";
    QTest::newRow("listen, port too big") << QStringList{"--listen", "127.0.0.1:65536"} << "port";
    QTest::newRow("listen, no address") << QStringList{"--listen", "pendant:80"} << "not an IP address";
    QTest::newRow("cert without key") << QStringList{"--cert", "c.pem"} << "--cert and --key";
    QTest::newRow("cert not a file") << QStringList{"--cert", "nothing.pem", "--key", "nothing.pem"} << "certificate";
    QTest::newRow("origin with a path") << QStringList{"--origin", "https://a.example/path"} << "--origin";
    QTest::newRow("origin, no scheme") << QStringList{"--origin", "a.example"} << "--origin";
    // open-token is made by the test below, readable by others.
    QTest::newRow("token file open to others") << QStringList{"--token-file", "open-token"} << "0600";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "bogus";
    // An unset variable in a script or a unit's environment file.
    QTest::newRow("listen empty") << QStringList{"--listen", ""} << "--listen";
    // An empty value is refused outright, not taken as the option left out.
    QTest::newRow("token file empty") << QStringList{"--token-file", ""} << "--token-file";
    QTest::newRow("cert and key empty") << QStringList{"--cert", "", "--key", ""} << "--cert";
    QTest::newRow("origin empty") << QStringList{"--origin", ""} << "--origin";
    // Not the one device listed, taken for the device left out.
    QTest::newRow("device empty") << QStringList{"-d", ""} << "-d";
}

void ServeAccess::argumentsCheckedBeforeTheDevice()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    Serve s;
    // A well-formed token whose mode lets others read it, for the "token file open to others" row.
    QFile open(s.work.filePath("open-token"));
    QVERIFY(open.open(QIODevice::WriteOnly));
    open.write(QByteArray(32, 'a'));
    open.close();
    QVERIFY(open.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    // The simulator's connection count before the runs; any run that opened the device would
    // change it.
    const std::string before = s.sim->state("connections");
    // The device is zentactl's option, given before the command.
    const QStringList device = args.startsWith("-d") ? args.mid(0, 2) : QStringList{"-d", "CFG11"};
    QStringList rest = args.startsWith("-d") ? args.mid(2) : args;
    // A loopback listen address is added unless the row tests --listen, so the row's own fault is
    // the only one.
    if (!args.contains("--listen"))
        rest = QStringList{"--listen", "127.0.0.1:0"} + rest;
    // The server itself, and started by zentactl, which passes every option on.
    for (const auto &[program, line] : {std::pair{QString("zenta-serve"), device + rest},
                                        std::pair{QString("zentactl"), device + QStringList{"serve"} + rest}}) {
        // Both programs must fail with status 1, the expected text on standard error, and nothing
        // on standard output.
        const Serve::Run r = s.run(program, line);
        QVERIFY2(r.exit == 1, qPrintable(program + ": " + QString::number(r.exit) + " " + r.out));
        QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
        QVERIFY(r.out.isEmpty());
        // The device was never opened.
        QCOMPARE(s.sim->state("connections"), before);
    }
}

void ServeAccess::tokenFileKeepsTheToken()
{
    Serve s;
    const QString file = s.work.filePath("token");
    QVERIFY(s.start({"-d", "CFG11", "--listen", "127.0.0.1:0", "--token-file", file}));
    const std::string first = s.token;
    // Apart from the owner's read and write, no permission may be set on the file made.
    QCOMPARE(QFile(file).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
             QFileDevice::Permissions());
    QCOMPARE(s.signalled(SIGTERM), 128 + SIGTERM);
    // A second start with the same file reads the token back instead of making a new one.
    QVERIFY(s.start({"-d", "CFG11", "--listen", "127.0.0.1:0", "--token-file", file}));
    QCOMPARE(s.token, first);
}

void ServeAccess::startedByZentactl()
{
    Serve s;
    // Its options reach the server, which checks them before the device is opened.
    const std::string before = s.sim->state("connections");
    // Port 70000 is over 65535: refused with status 1, naming --listen, without the device being
    // opened.
    const Serve::Run bad = s.run("zentactl", {"-d", "CFG11", "serve", "--listen", "127.0.0.1:70000"});
    QCOMPARE(bad.exit, 1);
    QVERIFY2(bad.err.contains("--listen"), bad.err.constData());
    QCOMPARE(s.sim->state("connections"), before);
    // serve with -d all ends with status 1.
    const Serve::Run line = s.run("zentactl", {"-d", "all", "serve"});
    QCOMPARE(line.exit, 1);

    const QString file = s.work.filePath("kept-token");
    // zentactl's options precede "serve"; the server's follow it.
    QVERIFY2(s.start({"-d", "CFG11", "serve", "--listen", "127.0.0.1:0", "--token-file", file,
                      "--origin", "https://pendant.example"}, "zentactl"),
             qPrintable(s.firstLine));
    QVERIFY(QFile::exists(file));
    // A bearer and the proxy's origin, both passed on by zentactl, are accepted at the handshake.
    WebSocket proxied(s.port, {{"Authorization", "Bearer " + s.token}, {"Origin", "https://pendant.example"}});
    QCOMPARE(proxied.status(), 101);
    // zentactl gave way to the server: the holder is the server's own process.
    QCOMPARE(s.signalled(SIGTERM), 128 + SIGTERM);
}

// Started with standard output closed (a service manager's mistake): the
// signalfd took its number, and the first line went there.
void ServeAccess::withoutStandardOutput()
{
    Serve s;
    s.proc.setProcessEnvironment(s.environment());
    s.proc.setWorkingDirectory(s.work.path());
    // Runs in the child before exec, so the server starts with descriptor 1 closed.
    s.proc.setChildProcessModifier([] { ::close(STDOUT_FILENO); });
    s.proc.start(simtest::builtBinary("zenta-serve"), {"-d", "CFG11", "--listen", "127.0.0.1:0"});
    QVERIFY(s.proc.waitForStarted(kWaitMs));
    // Waits for the simulator's .hold file before the server's descriptors are looked at.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(s.sim->file(".hold")), kWaitMs);
    // By now descriptor 1 of the server is /dev/null, so nothing written to standard output lands
    // on another descriptor that took its number.
    QCOMPARE(QFile::symLinkTarget(QString("/proc/%1/fd/1").arg(s.proc.processId())), QString("/dev/null"));
    // The device can still be asked for its status through zentactl while this server runs.
    QCOMPARE(s.run("zentactl", {"-d", "CFG11", "status"}).exit, 0);
    QCOMPARE(s.signalled(SIGTERM), 128 + SIGTERM);
}

void ServeAccess::warnsBeyondLoopback_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<bool>("warned");
    QTest::newRow("loopback") << "127.0.0.1:0" << false;
    // Listening on every address without TLS must be warned of; loopback alone is not.
    QTest::newRow("every address") << "0.0.0.0:0" << true;
}

void ServeAccess::warnsBeyondLoopback()
{
    QFETCH(QString, listen);
    QFETCH(bool, warned);
    Serve s;
    QVERIFY2(s.start({"-d", "CFG11", "--listen", listen}), qPrintable(s.firstLine));
    // The server works in both cases; only standard error differs.
    QCOMPARE(request(s.port, "GET", "/api/status", s.bearer()).status, 200);
    QCOMPARE(s.signalled(SIGTERM), 128 + SIGTERM);
    const QByteArray err = s.proc.readAllStandardError();
    // Read after the server has ended, so the start-up warning, if any, is there.
    QVERIFY2(err.contains("travel in clear") == warned, err.constData());
}

QTEST_GUILESS_MAIN(ServeAccess)
#include "tst_serve_access.moc"
