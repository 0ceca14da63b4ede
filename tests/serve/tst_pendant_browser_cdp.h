// A headless chromium driven through its DevTools pipe: JSON messages, each
// ended by a NUL byte, written to the browser's descriptor 3 and read from its
// descriptor 4. No HTTP client and no script runtime besides the browser.
#pragma once

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace browsertest {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Bounds of every wait on the browser; none is expected to run out.
constexpr int kStartMs = 30000;
constexpr int kCallMs = 20000;
// What one message may hold: a screenshot of a phone screen at twice
// its pixels stays far below this.
constexpr std::size_t kMessageCap = 48u << 20;
// Events kept for the tests to look through; older ones are dropped.
constexpr std::size_t kEventsKept = 2000;

struct Reply {
    bool ok = false;
    json result;
    std::string error;
};

struct Tab {
    std::string target, session;
};

inline int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// The chromium program: $ZENTA_CHROMIUM, else Debian's binary itself (its
// start script only adds flags we set ourselves), else `chromium` on the path.
inline std::string chromiumProgram()
{
    if (const char *p = std::getenv("ZENTA_CHROMIUM"); p && *p)
        return p;
    if (::access("/usr/lib/chromium/chromium", X_OK) == 0)
        return "/usr/lib/chromium/chromium";
    return "chromium";
}

class Browser {
public:
    Browser() = default;
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;
    ~Browser() { close(); }

    // Starts chromium with a profile of its own in a fresh temporary folder.
    bool start(std::string &why)
    {
        if (!profile_.isValid()) {
            why = "no temporary folder for the browser profile";
            return false;
        }
        int toBrowser[2], fromBrowser[2];
        if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) {
            why = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        // Moved above 10 so that placing them on 3 and 4 in the child is never
        // a copy onto themselves, which would keep their close-on-exec.
        const int childIn = ::fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10);
        const int childOut = ::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        in_ = toBrowser[1];
        out_ = fromBrowser[0];
        ::fcntl(in_, F_SETFL, O_NONBLOCK);
        ::fcntl(out_, F_SETFL, O_NONBLOCK);

        const std::string log = profile_.filePath("browser.log").toStdString();
        std::vector<std::string> args{chromiumProgram(),
                                      "--headless=new",
                                      "--remote-debugging-pipe",
                                      "--user-data-dir=" + profile_.filePath("profile").toStdString(),
                                      "--no-first-run",
                                      "--no-default-browser-check",
                                      "--disable-gpu",
                                      "--disable-dev-shm-usage",
                                      "--disable-extensions",
                                      "--disable-background-networking",
                                      "--disable-sync",
                                      "--disable-component-update",
                                      "--no-proxy-server",
                                      "--mute-audio",
                                      "--password-store=basic",
                                      "about:blank"};
        // Chromium's sandbox refuses to run as root; as anyone else it stays.
        if (::geteuid() == 0)
            args.insert(args.begin() + 1, "--no-sandbox");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, childIn, 3);
        posix_spawn_file_actions_adddup2(&fa, childOut, 4);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A group of its own, so that its helper processes go with it.
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        // Its own home and caches too: chromium keeps a certificate store and
        // caches there, which must not land in the user's home or another test's.
        const std::string home = profile_.path().toStdString();
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("HOME=", 0) != 0 && v.rfind("XDG_CONFIG_HOME=", 0) != 0 && v.rfind("XDG_CACHE_HOME=", 0) != 0)
                env.push_back(v);
        }
        env.push_back("HOME=" + home);
        env.push_back("XDG_CONFIG_HOME=" + home + "/config");
        env.push_back("XDG_CACHE_HOME=" + home + "/cache");
        std::vector<char *> envp;
        for (auto &v : env)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(childIn);
        ::close(childOut);
        if (rc != 0) {
            pid_ = -1;
            why = "cannot start " + args[0] + ": " + std::strerror(rc);
            return false;
        }
        const Reply v = call("Browser.getVersion", json::object(), {}, kStartMs);
        if (!v.ok) {
            why = "chromium did not answer: " + v.error + "; its log: " + logText();
            return false;
        }
        version_ = v.result.value("product", std::string());
        return true;
    }

    const std::string &version() const { return version_; }

    std::string logText() const
    {
        QFile f(profile_.filePath("browser.log"));
        if (!f.open(QIODevice::ReadOnly))
            return "<no log>";
        return f.read(8192).toStdString();
    }

    // One command; the reply's result, or why there is none.
    Reply call(const std::string &method, const json &params = json::object(), const std::string &session = {},
               int ms = kCallMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        const int id = ++lastId_;
        json m{{"id", id}, {"method", method}, {"params", params}};
        if (!session.empty())
            m["sessionId"] = session;
        std::string bytes = m.dump();
        bytes.push_back('\0');
        Reply r;
        if (!writeAll(bytes, deadline)) {
            r.error = method + ": the browser took no command";
            return r;
        }
        for (;;) {
            json msg;
            if (!next(msg, deadline)) {
                r.error = method + ": no answer within " + std::to_string(ms) + " ms";
                return r;
            }
            if (msg.contains("id") && msg["id"] == id) {
                if (msg.contains("error")) {
                    r.error = method + ": " + msg["error"].dump();
                    return r;
                }
                r.ok = true;
                r.result = msg.value("result", json::object());
                return r;
            }
        }
    }

    // Reads what has come meanwhile (events), waiting at most `ms`.
    void pump(int ms)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        json msg;
        while (next(msg, deadline)) {
        }
    }

    const std::deque<json> &events() const { return events_; }

    // A new, empty browser context: its own cookies, as a second person's phone.
    std::string newContext()
    {
        const Reply r = call("Target.createBrowserContext", {{"disposeOnDetach", true}});
        return r.ok ? r.result.value("browserContextId", std::string()) : std::string();
    }

    // A tab at about:blank with a session of its own; empty ids when that failed.
    Tab openTab(const std::string &context = {}, int width = 390, int height = 844, bool mobile = true)
    {
        json p{{"url", "about:blank"}};
        if (!context.empty())
            p["browserContextId"] = context;
        Tab t;
        const Reply created = call("Target.createTarget", p);
        if (!created.ok)
            return t;
        t.target = created.result.value("targetId", std::string());
        const Reply attached = call("Target.attachToTarget", {{"targetId", t.target}, {"flatten", true}});
        if (!attached.ok)
            return t;
        t.session = attached.result.value("sessionId", std::string());
        call("Page.enable", json::object(), t.session);
        call("Runtime.enable", json::object(), t.session);
        call("Log.enable", json::object(), t.session);
        call("Emulation.setDeviceMetricsOverride",
             {{"width", width}, {"height", height}, {"deviceScaleFactor", mobile ? 2 : 1}, {"mobile", mobile}},
             t.session);
        call("Emulation.setTouchEmulationEnabled", {{"enabled", mobile}, {"maxTouchPoints", 5}}, t.session);
        return t;
    }

    // Why the browser gave up the last WebSocket to `url` in this tab before
    // it opened, in its own words (needs watchNetwork first); empty: no such
    // failure seen. A 401 that asks for credentials reads "HTTP Authentication
    // failed; ...", any other refusal "... Unexpected response code: N".
    std::string handshakeError(const Tab &t, const std::string &url, int ms = 5000)
    {
        // The browser may tell the page before it tells us: wait for its word, a while.
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        std::string error = lastHandshakeError(t, url);
        while (error.empty() && msLeft(deadline) > 0) {
            pump(std::min(50, msLeft(deadline)));
            error = lastHandshakeError(t, url);
        }
        return error;
    }

    bool watchNetwork(const Tab &t) { return call("Network.enable", json::object(), t.session).ok; }

private:
    std::string lastHandshakeError(const Tab &t, const std::string &url) const
    {
        std::string request, error;
        for (const json &e : events_) {
            if (e.value("sessionId", std::string()) != t.session || !e.contains("params"))
                continue;
            const json &p = e["params"];
            const std::string method = e.value("method", std::string());
            if (method == "Network.webSocketCreated" && p.value("url", std::string()) == url) {
                request = p.value("requestId", std::string());
                error.clear();
            } else if (method == "Network.webSocketFrameError" && !request.empty() &&
                       p.value("requestId", std::string()) == request) {
                error = p.value("errorMessage", std::string());
            }
        }
        return error;
    }

public:
    bool closeTab(const Tab &t) { return call("Target.closeTarget", {{"targetId", t.target}}).ok; }

    // Navigates and waits until the document has loaded.
    Reply navigate(const Tab &t, const std::string &url, int ms = kCallMs)
    {
        Reply r = call("Page.navigate", {{"url", url}}, t.session, ms);
        if (!r.ok)
            return r;
        if (r.result.contains("errorText")) {
            r.ok = false;
            r.error = "navigation to " + url + " failed: " + r.result["errorText"].dump();
            return r;
        }
        if (!waitTrue(t, "document.readyState === 'complete'", ms)) {
            r.ok = false;
            r.error = "the page at " + url + " did not finish loading";
        }
        return r;
    }

    // The value of an expression in the tab (promises awaited); null and an
    // error when it threw or the tab did not answer.
    Reply eval(const Tab &t, const std::string &expression, int ms = kCallMs)
    {
        Reply r = call("Runtime.evaluate",
                       {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true},
                        {"userGesture", true}},
                       t.session, ms);
        if (!r.ok)
            return r;
        if (r.result.contains("exceptionDetails")) {
            r.ok = false;
            r.error = "the page threw: " + r.result["exceptionDetails"].dump();
            return r;
        }
        r.result = r.result.value("result", json::object()).value("value", json());
        return r;
    }

    // Evaluates until the expression is true, at most `ms`.
    bool waitTrue(const Tab &t, const std::string &expression, int ms = kCallMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const Reply r = eval(t, expression, std::max(msLeft(deadline), 1));
            if (r.ok && r.result.is_boolean() && r.result.get<bool>())
                return true;
            if (msLeft(deadline) == 0)
                return false;
            pump(std::min(25, msLeft(deadline)));
        }
    }

    // The middle of the element `selector`, in CSS pixels of the viewport.
    std::optional<std::pair<double, double>> centre(const Tab &t, const std::string &selector)
    {
        const Reply r = eval(t, "(() => { const e = document.querySelector(" + json(selector).dump() +
                                    "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                                    " const b = e.getBoundingClientRect();"
                                    " return [b.left + b.width / 2, b.top + b.height / 2]; })()");
        if (!r.ok || !r.result.is_array())
            return std::nullopt;
        return std::make_pair(r.result[0].get<double>(), r.result[1].get<double>());
    }

    bool mouse(const Tab &t, const char *type, double x, double y)
    {
        return call("Input.dispatchMouseEvent",
                    {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", std::string(type) == "mouseReleased" ? 0 : 1},
                     {"clickCount", 1}, {"pointerType", "mouse"}},
                    t.session)
            .ok;
    }

    bool touch(const Tab &t, const char *type, double x, double y)
    {
        json points = json::array();
        if (std::string(type) != "touchEnd" && std::string(type) != "touchCancel")
            points.push_back({{"x", x}, {"y", y}, {"id", 1}});
        return call("Input.dispatchTouchEvent", {{"type", type}, {"touchPoints", points}}, t.session).ok;
    }

    bool click(const Tab &t, const std::string &selector)
    {
        const auto c = centre(t, selector);
        return c && mouse(t, "mousePressed", c->first, c->second) && mouse(t, "mouseReleased", c->first, c->second);
    }

    // "keyDown" or "keyUp" of one key, as a keyboard sends it.
    bool keyEvent(const Tab &t, const char *type, const std::string &key, const std::string &code, int keyCode)
    {
        return call("Input.dispatchKeyEvent",
                    {{"type", type}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", keyCode}}, t.session)
            .ok;
    }

    bool key(const Tab &t, const std::string &key, const std::string &code, int keyCode)
    {
        return keyEvent(t, "keyDown", key, code, keyCode) && keyEvent(t, "keyUp", key, code, keyCode);
    }

    // A PNG of what the tab shows; empty when it failed.
    QByteArray screenshot(const Tab &t)
    {
        const Reply r = call("Page.captureScreenshot", {{"format", "png"}}, t.session);
        if (!r.ok)
            return {};
        return QByteArray::fromBase64(QByteArray::fromStdString(r.result.value("data", std::string())));
    }

    // Asks the browser to end, then makes sure its whole group has.
    void close()
    {
        if (pid_ > 0) {
            call("Browser.close", json::object(), {}, 5000);
            if (!reaped(5000)) {
                ::kill(-pid_, SIGTERM);
                if (!reaped(5000)) {
                    ::kill(-pid_, SIGKILL);
                    reaped(5000);
                }
            }
            // Helpers that outlived the browser itself.
            ::kill(-pid_, SIGKILL);
            pid_ = -1;
        }
        for (int *fd : {&in_, &out_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

private:
    bool reaped(int ms)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD))
                return true;
            if (msLeft(deadline) == 0)
                return false;
            ::poll(nullptr, 0, 20);
        }
    }

    bool writeAll(const std::string &bytes, Clock::time_point deadline)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            pollfd p{in_, POLLOUT, 0};
            if (::poll(&p, 1, msLeft(deadline)) <= 0)
                return false;
            const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return true;
    }

    // The next whole message before the deadline; events are kept on the way.
    bool next(json &msg, Clock::time_point deadline)
    {
        for (;;) {
            const auto end = buffer_.find('\0');
            if (end != std::string::npos) {
                msg = json::parse(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(end), nullptr, false);
                buffer_.erase(0, end + 1);
                if (msg.is_discarded())
                    continue;
                if (msg.contains("method")) {
                    events_.push_back(msg);
                    if (events_.size() > kEventsKept)
                        events_.pop_front();
                }
                return true;
            }
            if (out_ < 0 || buffer_.size() > kMessageCap)
                return false;
            pollfd p{out_, POLLIN, 0};
            const int left = msLeft(deadline);
            if (::poll(&p, 1, left) <= 0)
                return false;
            char chunk[65536];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0) {
                ::close(out_);
                out_ = -1;
                return false;
            }
            buffer_.append(chunk, std::size_t(n));
        }
    }

    QTemporaryDir profile_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int lastId_ = 0;
    std::string buffer_, version_;
    std::deque<json> events_;
};

}  // namespace browsertest
