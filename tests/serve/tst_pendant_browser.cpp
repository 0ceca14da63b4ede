// The pendant page in a real headless chromium, against the real server
// (started as an operator starts it, through zentactl) and real simulators.
// Every wait is bounded; each case has browser contexts of its own.
#include "SimProcess.h"
#include "tst_pendant_browser_cdp.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <set>

using browsertest::Browser;
using browsertest::json;
using browsertest::Tab;

namespace {

constexpr int kWaitMs = 10000;

long stateNumber(simtest::SimProcess &sim, const char *key)
{
    return std::strtol(sim.state(key).c_str(), nullptr, 10);
}

bool moving(simtest::SimProcess &sim) { return stateNumber(sim, "mst") % 8 != 0; }

// Polls the simulator until `ok` holds, at most `ms`.
template <typename F>
bool simUntil(F ok, int ms = kWaitMs)
{
    const auto deadline = browsertest::Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (ok())
            return true;
        if (browsertest::msLeft(deadline) == 0)
            return false;
        ::poll(nullptr, 0, 20);
    }
}

// One device and its server: a simulator in a private folder, in real time so
// that a jog moves, and `zentactl serve` on a free port of the loopback.
class Served {
public:
    QTemporaryDir devices{simtest::deviceFolderTemplate()}, work{simtest::deviceFolderTemplate()};
    simtest::SimProcess sim;
    QProcess server;
    QString name, base, token, line;

    Served(const QString &serial, const QString &deviceName) : sim(devices.path(), serial), name(deviceName) {}
    ~Served()
    {
        if (server.state() != QProcess::NotRunning) {
            ::kill(pid_t(server.processId()), SIGCONT);
            server.terminate();
            if (!server.waitForFinished(kWaitMs)) {
                server.kill();
                server.waitForFinished(kWaitMs);
            }
        }
    }

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("TOLLANCOM_DIR", devices.path());
        return e;
    }

    // zentactl with the device folder, to completion; its exit status.
    int zentactl(const QStringList &args)
    {
        QProcess p;
        p.setProcessEnvironment(env());
        p.setWorkingDirectory(work.path());
        p.start(simtest::builtBinary("zentactl"), args);
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished(kWaitMs);
            return -1;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    bool startSim() { return devices.isValid() && work.isValid() && sim.start({"--name", name}); }

    bool startServer(QString &why)
    {
        server.setProcessEnvironment(env());
        server.setWorkingDirectory(work.path());
        server.setProcessChannelMode(QProcess::SeparateChannels);
        server.start(simtest::builtBinary("zentactl"), {"-d", name, "serve", "--listen", "127.0.0.1:0"});
        const auto deadline = browsertest::Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!server.canReadLine()) {
            if (server.state() == QProcess::NotRunning || browsertest::msLeft(deadline) == 0 ||
                !server.waitForReadyRead(std::max(1, browsertest::msLeft(deadline)))) {
                why = "no address from zentactl serve; it said: " + QString::fromLocal8Bit(server.readAllStandardError());
                return false;
            }
        }
        line = QString::fromLocal8Bit(server.readLine()).trimmed();
        static const QRegularExpression form(
            R"(^Serving (\S+) at (http://127\.0\.0\.1:(\d+))/\?token=([0-9a-f]{32})$)");
        const auto m = form.match(line);
        if (!m.hasMatch() || m.captured(1) != name) {
            why = "unexpected first line: " + line;
            return false;
        }
        base = m.captured(2);
        token = m.captured(4);
        return true;
    }

    quint16 port() const { return quint16(base.section(':', -1).toUInt()); }
    std::string url(const QString &path = "/") const { return (base + path).toStdString(); }
    std::string tokenUrl() const { return url("/?token=" + token); }
};

// What the page says about itself.
const char *const kLive = "document.body.dataset.health === 'live'";

// The readings shown as last known: marked, greyed, not bold, with their age
// on screen beside them.
const char *const kLastKnown =
    "(() => { const p = document.getElementById('position'), a = document.getElementById('axis-age');"
    " const st = getComputedStyle(p); const b = a.getBoundingClientRect();"
    " return document.body.dataset.readings === 'last' && st.fontWeight === '400'"
    " && st.color !== getComputedStyle(document.body).color && b.height > 0"
    " && /^Last known, \\d+ s ago$/.test(a.textContent); })()";

// A probe socket opened by the page's own script: "open", "closed" or "timeout".
std::string probeSocket(const std::string &wsUrl)
{
    return "new Promise((done) => { const s = new WebSocket(" + json(wsUrl).dump() +
           "); const t = setTimeout(() => done('timeout'), 8000);"
           " s.onopen = () => { clearTimeout(t); s.close(); done('open'); };"
           " s.onclose = () => { clearTimeout(t); done('closed'); }; })";
}

// The HTTP status a page gets for a path of the server.
std::string fetchStatus(const std::string &path, const char *method = "GET")
{
    return "fetch(" + json(path).dump() + ", {method: '" + method + "', cache: 'no-store'}).then((r) => r.status)";
}

// The page's message line, and whether it is marked as bad news.
const char *const kMessage = "document.getElementById('message').textContent";
const char *const kMessageBad = "document.getElementById('message').classList.contains('error')";

// Whether the element is whole within the viewport and drawn.
std::string inView(const char *id)
{
    return std::string("(() => { const e = document.getElementById('") + id +
           "'); const b = e.getBoundingClientRect(); return b.width > 0 && b.height > 0 && b.top >= 0"
           " && b.left >= 0 && b.bottom <= innerHeight && b.right <= innerWidth; })()";
}

// Whether the colour is a clear red: red well above green and blue.
std::string reddish(const std::string &colour)
{
    return "(() => { const m = " + colour + ".match(/\\d+/g).map(Number);"
           " return m[0] >= 150 && m[0] > 2 * m[1] && m[0] > 2 * m[2]; })()";
}

}  // namespace

class PendantBrowser : public QObject {
    Q_OBJECT

    std::unique_ptr<Browser> browser;

    // A browser context of its own (its own cookies), a tab in it at the
    // page, let in with the token, connected and current.
    Tab openPendant(Served &s, int width = 390, int height = 844, bool mobile = true)
    {
        const std::string context = browser->newContext();
        const Tab t = browser->openTab(context, width, height, mobile);
        if (t.session.empty())
            return t;
        const auto r = browser->navigate(t, s.tokenUrl());
        if (!r.ok)
            qWarning("%s", r.error.c_str());
        if (!browser->waitTrue(t, kLive))
            qWarning("the page did not become live");
        return t;
    }

    bool takeLease(const Tab &t)
    {
        return browser->waitTrue(t, "!document.getElementById('lease').disabled") && browser->click(t, "#lease") &&
               browser->waitTrue(t, "document.body.dataset.lease === 'mine'") &&
               browser->waitTrue(t, "!document.getElementById('jog-plus').disabled");
    }

    // A click where the element is on screen now, without scrolling it into view first.
    bool tapInPlace(const Tab &t, const char *id)
    {
        const auto r = browser->eval(t, std::string("(() => { const b = document.getElementById('") + id +
                                            "').getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; })()");
        if (!r.ok || !r.result.is_array())
            return false;
        const double x = r.result[0].get<double>(), y = r.result[1].get<double>();
        return browser->mouse(t, "mousePressed", x, y) && browser->mouse(t, "mouseReleased", x, y);
    }

    bool setField(const Tab &t, const char *id, const std::string &value)
    {
        const auto r = browser->eval(t, std::string("(() => { const e = document.getElementById('") + id +
                                            "'); e.value = " + json(value).dump() + "; return e.value; })()");
        return r.ok && r.result == value;
    }

private slots:
    // A browser of its own for every case, with a fresh profile in a
    // temporary folder: nothing one case leaves behind reaches the next.
    void init()
    {
        browser = std::make_unique<Browser>();
        std::string why;
        // Installed by scripts/deps.sh: its absence is a failure, not a reason to skip.
        QVERIFY2(browser->start(why), why.c_str());
    }

    void cleanup() { browser.reset(); }

    // The token address lets the page in and leaves it at "/", the token kept
    // in the page's own storage (no cookie: cookies do not tell ports apart),
    // from which a reload gets in again.
    void loadsWithToken()
    {
        Served s("pgload", "CFG21");
        QVERIFY(s.startSim());
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));
        QVERIFY(s.zentactl({"-d", "CFG21", "stop"}) == 0);  // the door: a shell still reaches the device

        const Tab t = openPendant(s);
        QVERIFY(!t.session.empty());
        QVERIFY(browser->waitTrue(t, kLive));
        QCOMPARE(browser->eval(t, "location.pathname + location.search").result, json("/"));
        QCOMPARE(browser->eval(t, "document.cookie").result, json(""));
        const auto jar = browser->call("Network.getCookies", {{"urls", json::array({s.url("/")})}}, t.session);
        QVERIFY2(jar.ok && jar.result.value("cookies", json::array()).empty(), jar.result.dump().c_str());
        QCOMPARE(browser->eval(t, "localStorage.getItem('zenta_token')").result, json(s.token.toStdString()));
        QVERIFY(browser->waitTrue(t, "document.getElementById('device-name').textContent === 'CFG21'"));
        QVERIFY(browser->waitTrue(t, "document.getElementById('device-serial').textContent === 'pgload'"));
        QVERIFY(browser->waitTrue(t, "document.getElementById('position').textContent === '0'"));
        // Nothing but the header lets a call in.
        QCOMPARE(browser->eval(t, fetchStatus("/api/status")).result, json(401));
        QCOMPARE(browser->eval(t, "fetch('/api/status', {cache: 'no-store', headers: {Authorization: 'Bearer ' +"
                                  " localStorage.getItem('zenta_token')}}).then((r) => r.status)").result,
                 json(200));

        QVERIFY(browser->navigate(t, s.url("/")).ok);
        QVERIFY(browser->waitTrue(t, kLive));
        QCOMPARE(browser->eval(t, "location.pathname + location.search").result, json("/"));
        QCOMPARE(browser->eval(t, "document.cookie").result, json(""));
        QVERIFY(browser->closeTab(t));
    }

    // A link's token is only tried: any page can send the browser to a link
    // with a wrong one, which must not cost the page the token it keeps. The
    // kept one goes only when the server calls that one itself wrong (it was
    // started with a new one).
    void linkToken_data()
    {
        QTest::addColumn<QString>("kept");  // "right", "stale" or "none"
        QTest::addColumn<QString>("link");  // "right", "wrong" or "none"
        QTest::addColumn<bool>("live");
        QTest::addColumn<QString>("message");  // a pattern the message line comes to match
        QTest::newRow("a wrong link, the right token kept") << "right" << "wrong" << true << "^The link's token was wrong";
        QTest::newRow("a wrong link, none kept") << "none" << "wrong" << false << "^Not let in: the link's token was wrong";
        QTest::newRow("the right link, a stale token kept") << "stale" << "right" << true << "";
        QTest::newRow("no link, a stale token kept") << "stale" << "none" << false << "^Not let in";
    }

    void linkToken()
    {
        QFETCH(QString, kept);
        QFETCH(QString, link);
        QFETCH(bool, live);
        QFETCH(QString, message);
        Served s("pglink", "CFG24");
        QVERIFY(s.startSim());
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));
        const std::string right = s.token.toStdString();
        const std::string stale(32, right[0] == '1' ? '2' : '1');
        const std::string wrong(32, right[0] == '0' ? '3' : '0');

        const Tab t = browser->openTab(browser->newContext());
        QVERIFY(!t.session.empty());
        if (kept == "right") {
            QVERIFY(browser->navigate(t, s.tokenUrl()).ok);
            QVERIFY(browser->waitTrue(t, kLive));
        } else {
            // Somewhere of the server's origin that is not the page.
            QVERIFY(browser->navigate(t, s.url("/nothing-here")).ok);
            if (kept == "stale")
                QVERIFY(browser->eval(t, "localStorage.setItem('zenta_token', " + json(stale).dump() + ")").ok);
        }
        QCOMPARE(browser->eval(t, "localStorage.getItem('zenta_token')").result,
                 kept == "none" ? json(nullptr) : json(kept == "right" ? right : stale));

        const std::string linkToken = link == "right" ? right : wrong;
        QVERIFY(browser->navigate(t, link == "none" ? s.url("/") : s.url(QString::fromStdString("/?token=" + linkToken))).ok);
        QCOMPARE(browser->eval(t, "location.pathname + location.search").result, json("/"));
        if (!message.isEmpty())
            QVERIFY2(browser->waitTrue(t, "new RegExp(" + json(message.toStdString()).dump() + ").test(" + kMessage + ")"),
                     browser->eval(t, kMessage).result.dump().c_str());
        if (live) {
            QVERIFY(browser->waitTrue(t, kLive));
            QCOMPARE(browser->eval(t, "localStorage.getItem('zenta_token')").result, json(right));
            // And on the next visit of the bare address, STOP still goes through.
            QVERIFY(browser->navigate(t, s.url("/")).ok);
            QVERIFY(browser->waitTrue(t, kLive));
            QCOMPARE(browser->eval(t, "localStorage.getItem('zenta_token')").result, json(right));
            QVERIFY(browser->click(t, "#stop"));
            QVERIFY(browser->waitTrue(t, std::string(kMessage) + " === 'Stopped.'"));
        } else {
            QVERIFY(browser->waitTrue(t, "localStorage.getItem('zenta_token') === null"));
            QCOMPARE(browser->eval(t, "document.body.dataset.health").result, json("lost"));
            QVERIFY(browser->eval(t, "document.getElementById('jog-plus').disabled").result == json(true));
        }
    }

    // Until the server has judged a link's token, a STOP over HTTP that it
    // does not let in goes again with the kept one. Here the page's socket
    // never opens, so nothing judges the link's token and STOP has only HTTP.
    void stopWhileTheLinkTokenIsTried()
    {
        Served s("pgstopl", "CFG26");
        QVERIFY(s.startSim());
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));
        const Tab t = browser->openTab(browser->newContext());
        QVERIFY(!t.session.empty());
        QVERIFY(browser->navigate(t, s.tokenUrl()).ok);
        QVERIFY(browser->waitTrue(t, kLive));
        QVERIFY(browser->call("Page.addScriptToEvaluateOnNewDocument",
                              {{"source", "window.WebSocket = class { constructor() { this.readyState = 0; }"
                                          " send() {} close() {} };"
                                          " Object.assign(window.WebSocket, {CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3});"}},
                              t.session)
                    .ok);
        const std::string wrong(32, s.token[0] == QChar('0') ? '3' : '0');
        QVERIFY(browser->navigate(t, s.url(QString::fromStdString("/?token=" + wrong))).ok);
        QCOMPARE(browser->eval(t, "location.pathname + location.search").result, json("/"));
        QVERIFY(browser->click(t, "#stop"));
        QVERIFY2(browser->waitTrue(t, std::string(kMessage) + " === 'Stopped.'"), browser->eval(t, kMessage).result.dump().c_str());
        QCOMPARE(browser->eval(t, "localStorage.getItem('zenta_token')").result, json(s.token.toStdString()));
    }

    // The page's own requests (its script, its style, its calls) carry no
    // Referer with the address it was opened at: the token would go out
    // again with each, past any proxy and into any log on the way.
    void noTokenInReferer()
    {
        Served s("pgrefer", "CFG25");
        QVERIFY(s.startSim());
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));
        const Tab t = browser->openTab(browser->newContext());
        QVERIFY(!t.session.empty());
        QVERIFY(browser->watchNetwork(t));
        QVERIFY(browser->navigate(t, s.tokenUrl()).ok);
        QVERIFY(browser->waitTrue(t, kLive));
        browser->pump(100);

        std::set<std::string> ids;
        bool script = false;
        for (const json &e : browser->events()) {
            if (e.value("sessionId", std::string()) != t.session || e.value("method", std::string()) != "Network.requestWillBeSent")
                continue;
            const std::string url = e["params"]["request"].value("url", std::string());
            if (url.rfind(s.url("/"), 0) != 0 || url.find("token=") != std::string::npos)
                continue;  // not the page's own request, or the navigation itself
            ids.insert(e["params"].value("requestId", std::string()));
            script = script || url == s.url("/pendant.js");
        }
        QVERIFY2(script, "no request for the page's script seen");
        int seen = 0;
        for (const json &e : browser->events()) {
            const std::string method = e.value("method", std::string());
            if (e.value("sessionId", std::string()) != t.session || !e.contains("params") ||
                !ids.count(e["params"].value("requestId", std::string())))
                continue;
            json headers;
            if (method == "Network.requestWillBeSent")
                headers = e["params"]["request"].value("headers", json::object());
            else if (method == "Network.requestWillBeSentExtraInfo")
                headers = e["params"].value("headers", json::object());
            else
                continue;
            ++seen;
            for (const auto &[name, value] : headers.items()) {
                const QString n = QString::fromStdString(name).toLower();
                QVERIFY2(n != "referer" || value.get<std::string>().find(s.token.toStdString()) == std::string::npos,
                         (name + ": " + value.dump()).c_str());
            }
        }
        QVERIFY(seen > 0);
    }

    // Nobody gets in without the token: not without it, not with a wrong one,
    // and not from a page of another origin (whose storage holds no token).
    // The browser's word for a refused handshake: the status, or for 401 its
    // own phrase (it reads our WWW-Authenticate), whichever its version prints.
    static bool refusedWith(const std::string &error, int status)
    {
        const std::string code = std::to_string(status);
        for (std::size_t at = error.find(code); at != std::string::npos; at = error.find(code, at + 1)) {
            const bool alone = (at == 0 || !std::isdigit(static_cast<unsigned char>(error[at - 1]))) &&
                               (at + 3 == error.size() || !std::isdigit(static_cast<unsigned char>(error[at + 3])));
            if (alone)
                return true;
        }
        return status == 401 && error.find("Authentication failed") != std::string::npos;
    }

    void refused_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("no token") << "none";
        QTest::newRow("wrong token") << "wrong";
        QTest::newRow("page of another host name") << "host";
        QTest::newRow("page of another port, same host") << "port";
    }

    void refused()
    {
        QFETCH(QString, how);
        Served s("pgrefuse", "CFG22");
        QVERIFY(s.startSim());
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));
        const std::string ws = "ws://127.0.0.1:" + std::to_string(s.port()) + "/ws";

        const std::string context = browser->newContext();
        const Tab t = browser->openTab(context);
        QVERIFY(!t.session.empty());
        if (how == "none" || how == "wrong") {
            QVERIFY(browser->navigate(t, how == "none" ? s.url("/") : s.url("/?token=" + QString(32, '0'))).ok);
            QCOMPARE(browser->eval(t, fetchStatus("/api/status")).result, json(401));
            QCOMPARE(browser->eval(t, fetchStatus("/api/stop", "POST")).result, json(401));
            // A socket is let in only by its first message: one without is let
            // go, having heard nothing.
            const std::string silent = "new Promise((done) => { const s = new WebSocket(" + json(ws).dump() +
                                       "); let heard = 0; s.onmessage = () => { heard++; };"
                                       " const t = setTimeout(() => done('timeout'), 8000);"
                                       " s.onclose = () => { clearTimeout(t); done('closed, heard ' + heard); }; })";
            QCOMPARE(browser->eval(t, silent).result, json("closed, heard 0"));
            QVERIFY(browser->waitTrue(t, "document.getElementById('message').textContent.startsWith('Not let in')"));
            QCOMPARE(browser->eval(t, "document.body.dataset.health").result, json("lost"));
            QVERIFY(browser->eval(t, "document.getElementById('jog-plus').disabled").result == json(true));
            QCOMPARE(browser->eval(t, "document.cookie").result, json(""));
            return;
        }

        QVERIFY(browser->navigate(t, s.tokenUrl()).ok);
        QVERIFY(browser->waitTrue(t, kLive));

        std::unique_ptr<Served> other;
        std::string foreign;
        if (how == "host") {
            foreign = "http://localhost:" + std::to_string(s.port()) + "/";
        } else {
            // Another server of the same host at another port: its page has
            // no token of the first (storage is per origin, and no cookie
            // carries one), and its socket is refused for its origin.
            other = std::make_unique<Served>("pgother", "CFG23");
            QVERIFY(other->startSim());
            QVERIFY2(other->startServer(why), qPrintable(why));
            foreign = other->url("/");
        }
        QVERIFY(browser->navigate(t, foreign).ok);
        QCOMPARE(browser->eval(t, "localStorage.getItem('zenta_token')").result, json(nullptr));
        QCOMPARE(browser->eval(t, "document.cookie").result, json(""));
        QVERIFY(browser->watchNetwork(t));
        QCOMPARE(browser->eval(t, probeSocket(ws)).result, json("closed"));
        const std::string refusal = browser->handshakeError(t, ws);
        QVERIFY2(refusedWith(refusal, 403), refusal.c_str());
    }

    // Pressed again before the device answered the first jog's STOP: the
    // word of that STOP is not taken for the end of the new jog, which runs
    // on for as long as it is held.
    void pressedAgainBeforeTheStopArrives()
    {
        Served s("pgagain", "CFG25");
        QVERIFY(s.startSim());
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));
        const Tab t = openPendant(s);
        QVERIFY(!t.session.empty());
        QVERIFY(takeLease(t));
        QVERIFY(setField(t, "jog-speed", "3000"));
        const auto at = browser->centre(t, "#jog-plus");
        QVERIFY(at);
        const auto [x, y] = *at;
        QVERIFY(browser->mouse(t, "mousePressed", x, y));
        QVERIFY2(simUntil([&] { return stateNumber(s.sim, "px") > 2000; }), s.sim.ctl("state").c_str());

        // The first STOP's answer is held back while the button goes up and down.
        QCOMPARE(s.sim.ctl("latency 400000"), std::string("OK"));
        QVERIFY(browser->mouse(t, "mouseReleased", x, y));
        QVERIFY(browser->mouse(t, "mousePressed", x, y));
        QCOMPARE(browser->eval(t, "document.body.dataset.jog").result, json("+"));
        QVERIFY2(simUntil([&] { return !moving(s.sim); }), s.sim.ctl("state").c_str());
        QCOMPARE(s.sim.ctl("latency 0"), std::string("OK"));

        // The second jog gets going and runs far beyond what the watchdog
        // would let a jog without its page run.
        QVERIFY2(simUntil([&] { return moving(s.sim); }), s.sim.ctl("state").c_str());
        const long from = stateNumber(s.sim, "px");
        QVERIFY2(simUntil([&] { return stateNumber(s.sim, "px") > from + 4000; }), s.sim.ctl("state").c_str());
        QCOMPARE(browser->eval(t, "document.body.dataset.jog").result, json("+"));
        QCOMPARE(browser->eval(t, "document.body.dataset.jogEnd").result, json(""));
        QVERIFY(browser->mouse(t, "mouseReleased", x, y));
        QVERIFY2(simUntil([&] { return !moving(s.sim); }), s.sim.ctl("state").c_str());
    }

    // A held jog button moves the axis for as long as it is held (the page
    // keeps it alive), and every way of letting go stops it.
    void jogWhileHeld_data()
    {
        QTest::addColumn<QString>("press");
        QTest::addColumn<QString>("letGo");
        QTest::addColumn<bool>("pageTold");  // the page is still there to say it sent "jogend"
        QTest::newRow("mouse, released") << "mouse" << "release" << true;
        QTest::newRow("finger, lifted") << "touch" << "release" << true;
        QTest::newRow("finger, cancelled") << "touch" << "cancel" << true;
        QTest::newRow("Space held on the focused button, let go") << "key" << "release" << true;
        QTest::newRow("mouse, window loses focus") << "mouse" << "blur" << true;
        QTest::newRow("mouse, page hidden") << "mouse" << "hidden" << true;
        QTest::newRow("mouse, page left") << "mouse" << "leave" << false;
        QTest::newRow("mouse, tab closed") << "mouse" << "close" << false;
    }

    void jogWhileHeld()
    {
        QFETCH(QString, press);
        QFETCH(QString, letGo);
        QFETCH(bool, pageTold);
        Served s("pgjog", "CFG24");
        QVERIFY(s.startSim());
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));

        const Tab t = openPendant(s);
        QVERIFY(!t.session.empty());
        QVERIFY(takeLease(t));
        QVERIFY(setField(t, "jog-speed", "3000"));
        const auto at = browser->centre(t, "#jog-plus");
        QVERIFY(at);
        const auto [x, y] = *at;
        if (press == "mouse") {
            QVERIFY(browser->mouse(t, "mousePressed", x, y));
        } else if (press == "touch") {
            QVERIFY(browser->touch(t, "touchStart", x, y));
        } else {
            QVERIFY(browser->eval(t, "document.getElementById('jog-plus').focus()").ok);
            QVERIFY(browser->keyEvent(t, "keyDown", " ", "Space", 32));
        }

        // Far beyond what a jog without the page's alive messages would run
        // before the server's watchdog stops it (a few hundred pulses).
        QVERIFY2(simUntil([&] { return stateNumber(s.sim, "px") > 4000; }), s.sim.ctl("state").c_str());
        QVERIFY(moving(s.sim));
        QCOMPARE(browser->eval(t, "document.body.dataset.jog").result, json("+"));
        QCOMPARE(browser->eval(t, "document.body.dataset.jogEnd").result, json(""));
        QVERIFY(browser->waitTrue(t, "Number(document.getElementById('speed').textContent) > 1500"));

        if (letGo == "release" && press == "mouse")
            QVERIFY(browser->mouse(t, "mouseReleased", x, y));
        else if (letGo == "release" && press == "touch")
            QVERIFY(browser->touch(t, "touchEnd", x, y));
        else if (letGo == "release")
            QVERIFY(browser->keyEvent(t, "keyUp", " ", "Space", 32));
        else if (letGo == "cancel")
            QVERIFY(browser->touch(t, "touchCancel", x, y));
        else if (letGo == "blur")
            QVERIFY(browser->eval(t, "window.dispatchEvent(new Event('blur'))").ok);
        else if (letGo == "hidden")
            QVERIFY(browser->eval(t, "Object.defineProperty(document, 'visibilityState', {value: 'hidden'});"
                                     " document.dispatchEvent(new Event('visibilitychange'))")
                        .ok);
        else if (letGo == "leave")
            QVERIFY(browser->navigate(t, "about:blank").ok);
        else
            QVERIFY(browser->closeTab(t));

        QVERIFY2(simUntil([&] { return !moving(s.sim); }), s.sim.ctl("state").c_str());
        if (pageTold) {
            // The page ended it with "jogend" itself, rather than leaving it to the server's watchdog.
            QCOMPARE(browser->eval(t, "document.body.dataset.jogEnd").result, json("sent"));
            QCOMPARE(browser->eval(t, "document.body.dataset.jog").result, json(""));
            QCOMPARE(browser->eval(t, "document.body.dataset.lease").result, json("mine"));
        }
        if (letGo != "close")
            browser->closeTab(t);
    }

    // A watcher, on another phone, stops what the leaseholder set going.
    void watcherStops_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("STOP button") << "stop";
        QTest::newRow("Esc key") << "esc";
        QTest::newRow("Stop all, a program running") << "stopall";
        QTest::newRow("STOP from a page whose socket cannot open: over HTTP") << "http";
    }

    void watcherStops()
    {
        QFETCH(QString, how);
        Served s("pgwatch", "CFG25");
        QVERIFY(s.startSim());
        if (how == "stopall") {
            const QString prg = QString(qgetenv("ZENTA_SOURCE_DIR")) + "/examples/back_and_forth.prg";
            QVERIFY2(QFile::exists(prg), qPrintable(prg));
            QCOMPARE(s.zentactl({"-d", "CFG25", "program", "download", prg}), 0);
        }
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));

        const Tab holder = openPendant(s);
        QVERIFY(takeLease(holder));
        if (how == "stopall") {
            QVERIFY(browser->click(holder, "#program-run"));
            QVERIFY(simUntil([&] { return stateNumber(s.sim, "sastat0") == 1; }));
        } else {
            QVERIFY(setField(holder, "move-target", "2000000"));
            QVERIFY(setField(holder, "move-speed", "2000"));
            QVERIFY(browser->click(holder, "#move"));
        }
        QVERIFY2(simUntil([&] { return moving(s.sim); }), s.sim.ctl("state").c_str());

        Tab watcher;
        if (how == "http") {
            // No WebSocket opens for this page (as behind a proxy that drops
            // upgrades); plain requests still go.
            watcher = browser->openTab(browser->newContext(), 1280, 800, false);
            QVERIFY(browser->call("Page.addScriptToEvaluateOnNewDocument",
                                  {{"source", "window.WebSocket = function () { throw new Error('no sockets'); };"}},
                                  watcher.session)
                        .ok);
            QVERIFY(browser->navigate(watcher, s.tokenUrl()).ok);
            QVERIFY2(browser->waitTrue(watcher, "document.getElementById('health').textContent === 'Connecting…'"), browser->eval(watcher, "document.getElementById('health').textContent + ' ' + document.body.dataset.health").result.dump().c_str());
            QCOMPARE(browser->eval(watcher, "document.body.dataset.health").result, json("lost"));
        } else {
            watcher = openPendant(s, 1280, 800, false);
            QVERIFY(browser->waitTrue(watcher, "document.body.dataset.lease === 'other'"));
        }
        QCOMPARE(browser->eval(watcher, "document.getElementById('jog-plus').disabled").result, json(true));
        QCOMPARE(browser->eval(watcher, "document.getElementById('stop').disabled").result, json(false));
        if (how == "esc")
            QVERIFY(browser->key(watcher, "Escape", "Escape", 27));
        else
            QVERIFY(browser->click(watcher, how == "stopall" ? "#stopall" : "#stop"));

        if (how == "stopall") {
            QVERIFY2(simUntil([&] { return stateNumber(s.sim, "sastat0") == 0 && stateNumber(s.sim, "sastat1") == 0; }),
                     s.sim.ctl("state").c_str());
        }
        QVERIFY2(simUntil([&] { return !moving(s.sim); }), s.sim.ctl("state").c_str());
        // The move was not merely finished: the axis stands far short of its target.
        if (how != "stopall")
            QVERIFY(stateNumber(s.sim, "px") < 1000000);
        QVERIFY(browser->waitTrue(holder, "document.getElementById('motion').textContent === 'IDLE'"));

        // The holder's message line says who stopped, not what it sent last.
        const std::string pressed = how == "http" ? "over HTTP" : how == "stopall" ? " pressed Stop all" : " pressed STOP";
        QVERIFY2(browser->waitTrue(holder, std::string(kMessage) + ".includes(" + json(pressed).dump() + ")"),
                 browser->eval(holder, kMessage).result.dump().c_str());
        QCOMPARE(browser->eval(holder, kMessageBad).result, json(false));
        if (how != "http") {
            const auto number = browser->eval(watcher, "document.body.dataset.client").result;
            QVERIFY2(number.is_string() && !number.get<std::string>().empty(), number.dump().c_str());
            QVERIFY2(browser->eval(holder, std::string(kMessage) + ".startsWith('Client " + number.get<std::string>() +
                                               pressed + ":')")
                         .result == json(true),
                     browser->eval(holder, kMessage).result.dump().c_str());
        }
        browser->closeTab(watcher);
        browser->closeTab(holder);
    }

    // A page scrolled away from the top when the device's link is lost: the
    // header, which stays on screen, says so in red in place of "Live", with
    // the reason a tap away, and the readings are marked as last known while
    // the real axis moves on.
    void lostLinkScrolledDown()
    {
        Served s("pglost", "CFG29");
        QVERIFY(s.startSim());
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));
        const Tab phone = openPendant(s);
        const Tab desk = openPendant(s, 1280, 800, false);
        QVERIFY(takeLease(phone));
        QVERIFY(setField(phone, "move-target", "2000000"));
        QVERIFY(setField(phone, "move-speed", "2000"));
        QVERIFY(browser->click(phone, "#move"));
        QVERIFY2(simUntil([&] { return moving(s.sim); }), s.sim.ctl("state").c_str());
        for (const Tab &t : {phone, desk}) {
            QVERIFY(browser->eval(t, "window.scrollTo(0, document.body.scrollHeight)").ok);
            QVERIFY(browser->waitTrue(t, "document.getElementById('health').textContent === 'Live'"));
        }
        QVERIFY(browser->waitTrue(phone, "window.scrollY > 600"));  // at Move and Program, far below the top

        QCOMPARE(s.sim.ctl("silent on"), std::string("OK"));
        for (const Tab &t : {phone, desk}) {
            QVERIFY(browser->waitTrue(t, "document.body.dataset.link === 'lost'"));
            QVERIFY(browser->waitTrue(t, "document.getElementById('health').textContent === 'Link lost'"));
            QVERIFY(browser->waitTrue(t, inView("health")));
            QVERIFY(browser->waitTrue(t, reddish("getComputedStyle(document.getElementById('health')).backgroundColor")));
            QCOMPARE(browser->eval(t, "document.querySelector('header').textContent.includes('Live')").result, json(false));
            QVERIFY(browser->waitTrue(t, kLastKnown));
            // Its age goes on growing while nothing new comes.
            const auto first = browser->eval(t, "document.getElementById('axis-age').textContent").result;
            QVERIFY(browser->waitTrue(t, "document.getElementById('axis-age').textContent !== " + first.dump()));
            QCOMPARE(browser->eval(t, "document.body.dataset.readings").result, json("last"));

            // The reason, on a tap on the badge, without scrolling.
            QCOMPARE(browser->eval(t, "document.getElementById('health-detail').hidden").result, json(true));
            const bool phoneTab = t.session == phone.session;
            QVERIFY(tapInPlace(t, "health"));
            QVERIFY(browser->waitTrue(t, inView("health-detail")));
            if (phoneTab)  // still where the operator was, far below the top
                QCOMPARE(browser->eval(t, "window.scrollY > 600").result, json(true));
            const auto reason = browser->eval(t, "document.getElementById('link-message').textContent").result;
            QVERIFY2(reason.is_string() && !reason.get<std::string>().empty(), reason.dump().c_str());
            QVERIFY(browser->waitTrue(t, "document.getElementById('health-detail').textContent.includes(" +
                                             reason.dump() + ")"));
            QVERIFY(browser->waitTrue(t, inView("reconnect-bar")));
        }
        // The device answered no STOP: the axis runs on, as the greyed readings warn.
        QVERIFY(moving(s.sim));

        if (const QString dir = qEnvironmentVariable("ZENTA_PENDANT_SCREENSHOTS"); !dir.isEmpty()) {
            QVERIFY(tapInPlace(phone, "health"));  // the detail closed again: the page as it first looks
            QVERIFY(browser->waitTrue(phone, "document.getElementById('health-detail').hidden"));
            QFile f(dir + "/pendant-390x844-lost.png");
            const QByteArray png = browser->screenshot(phone);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(png) == png.size());
        }
        QCOMPARE(s.sim.ctl("silent off"), std::string("OK"));
        browser->closeTab(phone);
        browser->closeTab(desk);
    }

    // A program that stops with an error: the program card shows it in red
    // with its line and code, and the message line no longer says it runs.
    void programError()
    {
        Served s("pgerror", "CFG30");
        QVERIFY(s.startSim());
        // Divides by a variable that holds 0 once the page has seen it run.
        const QString prg = s.work.filePath("divide.prg");
        {
            QFile f(prg);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("V1=0\nV3=7\nDELAY=1500\nV2=V3/V1\nEND\n");
        }
        QCOMPARE(s.zentactl({"-d", "CFG30", "program", "download", prg}), 0);
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));
        const Tab t = openPendant(s);
        QVERIFY(takeLease(t));
        QVERIFY(browser->click(t, "#program-run"));
        QVERIFY(browser->waitTrue(t, std::string(kMessage) + " === 'Program running.'"));
        QVERIFY2(simUntil([&] { return stateNumber(s.sim, "sastat0") == 4; }), s.sim.ctl("state").c_str());
        const std::string line = std::to_string(stateNumber(s.sim, "spc0"));

        QVERIFY2(browser->waitTrue(t, std::string(kMessage) + ".includes('line " + line + "') && " + kMessage +
                                          ".includes('code 4')"),
                 browser->eval(t, kMessage).result.dump().c_str());
        QCOMPARE(browser->eval(t, kMessageBad).result, json(true));
        const char *card = "document.getElementById('program-error').textContent";
        QVERIFY(browser->waitTrue(t, std::string(card) + ".includes('line " + line + "') && " + card +
                                         ".includes('code 4')"));
        QVERIFY(browser->eval(t, "document.getElementById('program-error').scrollIntoView({block: 'center'}); true").ok);
        QVERIFY(browser->waitTrue(t, inView("program-error")));
        QVERIFY(browser->waitTrue(t, reddish("getComputedStyle(document.getElementById('program-error')).color")));
        // Messages that come on do not bring back "running".
        browser->pump(300);
        QVERIFY(browser->eval(t, std::string(kMessage) + ".includes('line " + line + "')").result == json(true));
        browser->closeTab(t);
    }

    // A STOP that the same STOP, already on its way, answers for is shown as
    // sent, never as failed.
    void stopAlreadyOnItsWay()
    {
        Served s("pgwait", "CFG31");
        QVERIFY(s.startSim());
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));
        const Tab t = openPendant(s);
        // Every text the message line shows, with whether it was marked bad.
        QVERIFY(browser->eval(t, "window.said = []; new MutationObserver(() => { const e ="
                                 " document.getElementById('message'); window.said.push([e.textContent,"
                                 " e.classList.contains('error')]); }).observe(document.getElementById('message'),"
                                 " {childList: true, characterData: true, subtree: true, attributes: true}); true")
                    .ok);
        // A slow device keeps the first STOP on its way while the rest join it,
        // until no more may join.
        QCOMPARE(s.sim.ctl("latency 400000"), std::string("OK"));
        QVERIFY(browser->eval(t, "for (let i = 0; i < 60; i++) document.getElementById('stop').click(); true").ok);
        QVERIFY2(browser->waitTrue(t, "window.said.some(([m, bad]) => !bad && m.includes('already on its way'))"),
                 browser->eval(t, "JSON.stringify(window.said)").result.dump().c_str());
        QCOMPARE(s.sim.ctl("latency 0"), std::string("OK"));
        QVERIFY2(browser->waitTrue(t, std::string(kMessage) + " === 'Stopped.'"),
                 browser->eval(t, "JSON.stringify(window.said)").result.dump().c_str());
        QCOMPARE(browser->eval(t, "window.said.filter(([m, bad]) => bad)").result, json::array());
        browser->closeTab(t);
    }

    // The device's lost link on every page at once, the controls greyed but
    // STOP, and the device taken up again only by Reconnect.
    void lostLinkAndReconnect()
    {
        Served s("pglink", "CFG26");
        QVERIFY(s.startSim());
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));
        const Tab a = openPendant(s);
        const Tab b = openPendant(s, 1280, 800, false);
        QVERIFY(takeLease(a));

        QCOMPARE(QString::fromStdString(s.sim.ctl("unplug")), QString("OK"));
        for (const Tab &t : {a, b}) {
            QVERIFY(browser->waitTrue(t, "document.body.dataset.link === 'lost'"));
            QVERIFY(browser->waitTrue(t, "!document.getElementById('link-lost').hidden"));
            QCOMPARE(browser->eval(t, "document.getElementById('jog-plus').disabled").result, json(true));
            QCOMPARE(browser->eval(t, "document.getElementById('stop').disabled").result, json(false));
        }
        QCOMPARE(QString::fromStdString(s.sim.ctl("replug")), QString("OK"));
        // Published again, yet nobody asked: the link stays lost.
        browser->pump(500);
        QCOMPARE(browser->eval(b, "document.body.dataset.link").result, json("lost"));

        QVERIFY(browser->waitTrue(b, "!document.getElementById('reconnect').disabled"));
        QVERIFY(browser->click(b, "#reconnect"));
        for (const Tab &t : {a, b}) {
            QVERIFY(browser->waitTrue(t, "document.body.dataset.link === 'up'"));
            QVERIFY(browser->waitTrue(t, "document.getElementById('link-lost').hidden"));
        }
        browser->closeTab(a);
        browser->closeTab(b);
    }

    // A server that stops answering: stale after a second, lost after three,
    // the controls greyed, the jog ended; current again once it answers.
    void health()
    {
        Served s("pghealth", "CFG27");
        QVERIFY(s.startSim());
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));
        const Tab t = openPendant(s);
        QVERIFY(takeLease(t));

        const pid_t pid = pid_t(s.server.processId());
        QVERIFY(::kill(pid, SIGSTOP) == 0);
        QVERIFY(browser->waitTrue(t, "document.body.dataset.health === 'stale'"));
        QVERIFY(browser->waitTrue(t, kLastKnown));
        QCOMPARE(browser->eval(t, "document.getElementById('jog-plus').disabled").result, json(true));
        QCOMPARE(browser->eval(t, "document.getElementById('move').disabled").result, json(true));
        QCOMPARE(browser->eval(t, "document.getElementById('stop').disabled").result, json(false));
        QVERIFY(browser->waitTrue(t, "document.body.dataset.health === 'lost'"));
        QCOMPARE(browser->eval(t, "document.getElementById('health').textContent").result, json("Connection lost"));
        QVERIFY(browser->waitTrue(t, kLastKnown));
        QVERIFY(::kill(pid, SIGCONT) == 0);
        QVERIFY(browser->waitTrue(t, kLive));
        QVERIFY(browser->waitTrue(t, "document.body.dataset.readings === 'current'"));
        QCOMPARE(browser->eval(t, "getComputedStyle(document.getElementById('position')).fontWeight").result, json("700"));
        browser->closeTab(t);
    }

    // On a phone and on a desktop: STOP whole on the screen wherever the
    // page is scrolled, nothing wider than the screen, every control named.
    void layout_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("mobile");
        QTest::newRow("phone 390x844") << 390 << 844 << true;
        QTest::newRow("desktop 1280x800") << 1280 << 800 << false;
    }

    void layout()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, mobile);
        Served s("sim1", "CFG28");
        QVERIFY(s.startSim());
        QString why;
        QVERIFY2(s.startServer(why), qPrintable(why));
        const Tab t = openPendant(s, width, height, mobile);
        QVERIFY(!t.session.empty());
        QVERIFY(browser->waitTrue(t, "document.getElementById('inputs').children.length === 6"));

        const std::string stopWhole =
            "(() => { const b = document.getElementById('stop').getBoundingClientRect();"
            " return b.top >= 0 && b.left >= 0 && b.bottom <= innerHeight && b.right <= innerWidth"
            " && b.height >= 56 && b.width >= 150; })()";
        for (const char *scroll : {"window.scrollTo(0, 0)", "window.scrollTo(0, document.body.scrollHeight)"}) {
            QVERIFY(browser->eval(t, scroll).ok);
            QVERIFY2(browser->waitTrue(t, stopWhole), scroll);
        }
        QCOMPARE(browser->eval(t, "document.documentElement.scrollWidth <= innerWidth").result, json(true));
        QCOMPARE(browser->eval(t, "[...document.querySelectorAll('button')].filter((b) =>"
                                  " !(b.getAttribute('aria-label') || b.textContent).trim()).length")
                     .result,
                 json(0));
        QCOMPARE(browser->eval(t, "[...document.querySelectorAll('input')].filter((i) => i.labels.length === 0).length")
                     .result,
                 json(0));

        // A moment of motion for the plot and the readings, then the picture.
        QVERIFY(takeLease(t));
        QVERIFY(setField(t, "move-target", "6000"));
        QVERIFY(setField(t, "move-speed", "3000"));
        QVERIFY(browser->click(t, "#move"));
        QVERIFY(simUntil([&] { return stateNumber(s.sim, "px") > 3000; }));
        QVERIFY(browser->eval(t, "window.scrollTo(0, 0)").ok);
        const QByteArray png = browser->screenshot(t);
        QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
        if (const QString dir = qEnvironmentVariable("ZENTA_PENDANT_SCREENSHOTS"); !dir.isEmpty()) {
            QFile f(dir + QString("/pendant-%1x%2.png").arg(width).arg(height));
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(png) == png.size());
        }
        browser->closeTab(t);
    }
};

QTEST_GUILESS_MAIN(PendantBrowser)
#include "tst_pendant_browser.moc"
