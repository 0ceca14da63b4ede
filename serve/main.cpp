// zenta-serve: the pendant in the browser. It holds one device for its whole
// run (its door open to zentactl processes), reads its status for every
// client at once, and serves the page, /api/ and the WebSocket /ws. Started
// by `zentactl serve`; see zenta-serve(1).
#include "Access.h"
#include "DriverSide.h"
#include "Pendant.h"
#include "Server.h"
#include "Worker.h"

#include "ToolFiles.h"
#include "zenta/lang/descriptors.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <CLI/CLI.hpp>
#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <errno.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;
using namespace zenta::serve;

namespace {

constexpr int kBadArguments = 1;

// Once signals are read from a descriptor, a blocked standard error must not hold them off.
int signalFdForMessages = -1;
bool writeBounded(int fd, const std::string &line, int signalFd, std::chrono::milliseconds bound);

void warn(const std::string &message)
{
    const std::string line = "zenta-serve: " + message + "\n";
    if (signalFdForMessages < 0)
        std::fputs(line.c_str(), stderr);
    else
        writeBounded(STDERR_FILENO, line, signalFdForMessages, std::chrono::seconds(2));
}

[[noreturn]] void fail(int status, const std::string &message)
{
    warn(message);
    std::exit(status);
}

struct Listen {
    std::string host;
    unsigned short port = 0;
};

// "HOST:PORT", "[V6]:PORT"; HOST an address or "localhost".
bool parseListen(const std::string &text, Listen &out, std::string &why)
{
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) {
            why = "an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            why = "HOST:PORT is wanted";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host == "localhost")
        host = "127.0.0.1";
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) {
        why = "\"" + host + "\" is not an IP address";
        return false;
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535) {
        why = "the port is a number from 0 to 65535";
        return false;
    }
    out.host = host;
    out.port = static_cast<unsigned short>(std::stoul(port));
    return true;
}

// "http://host[:port]" or "https://...", as a browser sends Origin.
// A warning when the loaded certificate has expired or soon will (browsers
// then refuse the page, and a phone's user may not see why); empty when it is
// good for more than 30 days or its end cannot be read.
std::string certificateEnd(asio::ssl::context &tls, const std::string &path)
{
    const X509 *cert = SSL_CTX_get0_certificate(tls.native_handle());
    const ASN1_TIME *end = cert ? X509_get0_notAfter(cert) : nullptr;
    int days = 0, seconds = 0;
    if (!end || ASN1_TIME_diff(&days, &seconds, nullptr, end) != 1)
        return {};
    std::tm tm{};
    char date[32] = "?";
    if (ASN1_TIME_to_tm(end, &tm) == 1)
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &tm);
    if (days < 0 || seconds < 0 || (days == 0 && seconds == 0))
        return "warning: the certificate " + path + " expired on " + date + "; browsers will refuse the page";
    if (days < 30)
        return "warning: the certificate " + path + " expires on " + date + " (in " + std::to_string(days) +
               (days == 1 ? " day" : " days") + "); renew it before browsers refuse the page";
    return {};
}

bool originForm(std::string &origin)
{
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    std::string rest;
    if (origin.rfind("http://", 0) == 0)
        rest = origin.substr(7);
    else if (origin.rfind("https://", 0) == 0)
        rest = origin.substr(8);
    else
        return false;
    if (rest.empty())
        return false;
    for (char c : rest)
        if (c == '/' || c == '?' || c == '#' || c == '@' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    return true;
}

// A file that TLS reads must be one: a FIFO would hold the start for ever.
void regularFile(const std::string &path, const char *what)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        fail(kBadArguments, std::string(what) + " " + path + " cannot be read: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        fail(kBadArguments, std::string(what) + " " + path + " is not a regular file");
}

std::string pageFolder()
{
    const std::string own = zenta::tools::ownFolder();
    for (const std::string &dir : {own + "/page", own + "/../../share/zenta-panel/page"}) {
        struct stat st {};
        if (::stat((dir + "/index.html").c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return dir;
    }
    return {};
}

// A line, whole, to `fd`; a signal while the output takes nothing ends the
// wait (true: the signal is left pending, for the network thread to serve).
// A line shorter than a pipe's atomic size goes out in one write once there
// is room. An output that takes nothing within `bound` is given up: the
// server serves all the same (a token file tells the token).
bool writeBounded(int fd, const std::string &line, int signalFd, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::size_t done = 0;
    while (done < line.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {signalFd, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
        // Left pending for whoever serves the signals next.
        if (fds[1].revents & POLLIN)
            return true;
        if (!(fds[0].revents & (POLLOUT | POLLERR | POLLHUP)))
            continue;
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;  // no one to read it: serve all the same
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    return false;
}

int faultStatus(const zenta::driver::Fault &f)
{
    using Kind = zenta::driver::Fault::Kind;
    switch (f.kind) {
    case Kind::Refused: return kBadArguments;
    case Kind::NoSuchDevice: return 3;
    case Kind::NoDeviceChosen: return 4;
    case Kind::InUse: return 5;
    case Kind::NoAnswer: return 6;
    case Kind::TimedOut: return 7;
    case Kind::Interrupted: return 128 + f.interruption;
    default: return 2;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Before the signalfd and the sockets, which would take a closed one's number.
    zenta::lang::reserveStandardDescriptors();
    std::string device, listenText = "127.0.0.1:8080", tokenFile, cert, key, origin;
    CLI::App app{"zenta-serve: the pendant in the browser, for one device", "zenta-serve"};
    app.add_option("--listen", listenText, "HOST:PORT to listen on (port 0: a free one)");
    const std::pair<CLI::Option *, const std::string *> named[] = {
        {app.add_option("-d,--device", device, "the device: a name (CFG01), a product string, a serial or #N"),
         &device},
        {app.add_option("--token-file", tokenFile, "keeps the access token (mode 0600), reused when it exists"),
         &tokenFile},
        {app.add_option("--cert", cert, "TLS certificate chain (PEM), with --key"), &cert},
        {app.add_option("--key", key, "TLS private key (PEM), with --cert"), &key},
        {app.add_option("--origin", origin, "the origin a reverse proxy presents, e.g. https://pendant.example"),
         &origin}};
    app.set_version_flag("--version", std::string("zenta-serve ") + ZENTA_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        fail(kBadArguments, e.what());
    }

    // Everything the command line says is checked before the device is opened.
    // An empty value (a script's unset variable) is no file and no origin: it
    // must not stand for the option left out, such as a new token each start.
    for (const auto &[option, value] : named)
        if (option->count() > 0 && value->empty())
            fail(kBadArguments, option->get_name() + ": \"\" is given, and it names nothing");
    Listen listen;
    if (std::string why; !parseListen(listenText, listen, why))
        fail(kBadArguments, "--listen " + listenText + ": " + why);
    if (cert.empty() != key.empty())
        fail(kBadArguments, "--cert and --key go together");
    if (!origin.empty() && !originForm(origin))
        fail(kBadArguments, "--origin " + origin + ": a URL such as https://host or http://host:port is wanted");
    std::unique_ptr<asio::ssl::context> tls;
    if (!cert.empty()) {
        regularFile(cert, "the certificate");
        regularFile(key, "the key");
        std::string why;
        tls = loadTls(cert, key, why);
        if (!tls)
            fail(kBadArguments, why);
    }
    // Told before the address, so that it is there when the address is.
    if (const std::string note = tls ? certificateEnd(*tls, cert) : std::string(); !note.empty())
        warn(note);
    std::string token;
    if (tokenFile.empty()) {
        token = newToken();
        if (token.empty())
            fail(2, "no random bits for a token");
    } else {
        std::string why;
        token = tokenFromFile(tokenFile, why);
        if (token.empty())
            fail(kBadArguments, why);
    }

    // Signals are read, never caught: from a signalfd, first by the opening's
    // waits, then by the network thread.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0)
        fail(2, std::string("no signalfd: ") + std::strerror(errno));
    signalFdForMessages = signalFd;

    // Many idle connections must not keep a STOP out for want of descriptors.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max && files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // Whoever finds the device busy is told who holds it: this name goes into
    // the holder note beside the device.
    static char holderName[] = "zentactl serve";
    program_invocation_short_name = holderName;

    auto opened = DriverSide::open(zenta::tools::ownFolder() + "/libTollanCom.so", device, signalFd);
    if (!opened)
        fail(faultStatus(opened.fault()), opened.fault().message.empty() ? "interrupted"
                                                                          : opened.fault().message);
    DriverSide &side = **opened;
    if (const int sig = side.waiter().interrupted())
        return 128 + sig;

    asio::io_context io(1);
    Pendant *pendantOf = nullptr;
    // Readings reach the pendant on the network thread.
    Worker worker(side, [&io, &pendantOf](const Update &u) {
        asio::post(io, [&pendantOf, u] { pendantOf->update(u); });
    });
    Pendant pendant(io, worker, side.name(), side.serial());
    pendantOf = &pendant;

    ServeConfig config;
    config.host = listen.host;
    config.port = listen.port;
    config.origin = origin;
    config.pageDir = pageFolder();
    const bool secure = tls != nullptr;
    Server server(io, config, token, pendant, std::move(tls));
    if (const std::string why = server.listen(); !why.empty())
        fail(2, why);

    // The first status is there before the address is told.
    worker.firstReading();

    const auto address = asio::ip::make_address(listen.host);
    const std::string hostText = address.is_v6() ? "[" + listen.host + "]" : listen.host;
    const std::string first = "Serving " + side.name() + " at " + (secure ? "https" : "http") + "://" + hostText + ":" +
                              std::to_string(server.port()) + "/?token=" + token + "\n";
    writeBounded(STDOUT_FILENO, first, signalFd, std::chrono::seconds(10));
    if (!secure && !address.is_loopback())
        warn("warning: listening on " + listen.host +
             " beyond this machine without --cert: the token and everything else travel in clear");
    if (config.pageDir.empty())
        warn("warning: the page's files are not installed; /api/ and /ws still serve");


    // The network thread: the sockets, the lease and jog timers, the signals.
    std::atomic<int> caught{0};
    asio::posix::stream_descriptor signalStream(io, ::dup(signalFd));
    std::function<void()> awaitSignal = [&] {
        signalStream.async_wait(asio::posix::stream_descriptor::wait_read, [&](const boost::system::error_code &ec) {
            if (ec)
                return;
            signalfd_siginfo info{};
            if (::read(signalStream.native_handle(), &info, sizeof info) != ssize_t(sizeof info)) {
                awaitSignal();
                return;
            }
            if (caught.exchange(static_cast<int>(info.ssi_signo)) == 0) {
                // The device thread stops what the server set moving and lets
                // the device go; a task under way ends at its next wait.
                server.close();
                side.waiter().end(static_cast<int>(info.ssi_signo));
                worker.end();
            }
        });
    };
    server.start();
    awaitSignal();
    std::thread network([&io] { io.run(); });

    // This thread opened the device, so it is the device thread.
    worker.run();

    asio::post(io, [&] {
        server.close();
        signalStream.close();
        io.stop();
    });
    network.join();
    return caught.load() ? 128 + caught.load() : 0;
}
