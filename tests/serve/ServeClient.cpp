#include "ServeClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace servetest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Blocking reads and writes that give up after `ms`.
void bound(tcp::socket &s, int ms)
{
    // The bound is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
    timeval t{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

bool connectTo(tcp::socket &s, unsigned short port)
{
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

// ASCII-only lowering, independent of locale; header names stored this way can be looked up with
// lower-case names.
std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

}  // namespace

// Any failure to connect, or a reply whose header never arrived, gives the default answer with
// status 0.
HttpAnswer request(unsigned short port, const std::string &method, const std::string &target,
                   const std::map<std::string, std::string> &headers, const std::string &body, int waitMs)
{
    asio::io_context io;
    tcp::socket s(io);
    HttpAnswer a;
    if (!connectTo(s, port))
        return a;
    bound(s, waitMs);
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    // Host is set before the caller's headers, and set() replaces a field of the same name, so a
    // Host in headers wins.
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto &[name, value] : headers)
        req.set(name, value);
    req.body() = body;
    // Sets Content-Length from the body, including 0 for an empty one.
    req.prepare_payload();
    beast::error_code ec;
    http::write(s, req, ec);
    // A server that answers 413 at once may close before the whole body went out.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Bodies up to 16 MiB are read instead of failing the parse.
    parser.body_limit(16 * 1024 * 1024);
    if (method == "HEAD")
        parser.skip(true);
    http::read(s, buffer, parser, ec);
    // Once the header has been parsed the answer is kept even if the body read then failed, for
    // example on timeout.
    if (ec && !parser.is_header_done())
        return a;
    const auto &res = parser.get();
    a.status = static_cast<int>(res.result_int());
    for (const auto &f : res)
        a.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    a.body = res.body();
    return a;
}

struct WebSocket::State {
    // The io_context has to stay declared before ws, because members are built in declaration
    // order and ws is constructed from it.
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
};

WebSocket::WebSocket(unsigned short port, const std::map<std::string, std::string> &headers, int waitMs)
    : s_(std::make_unique<State>())
{
    // On a failed connect ok_ stays false and status_ stays 0.
    if (!connectTo(s_->ws.next_layer(), port))
        return;
    bound(s_->ws.next_layer(), waitMs);
    // The decorator adds the caller's headers to the handshake request, the same way request()
    // adds them.
    s_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type &req) {
        for (const auto &[name, value] : headers)
            req.set(name, value);
    }));
    websocket::response_type res;
    beast::error_code ec;
    s_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
    ok_ = !ec && res.result_int() == 101;
    if (ok_) {
        status_ = 101;
    } else {
        // Beast keeps a refusal to itself: the same upgrade asked again,
        // as a plain request, tells its status.
        std::map<std::string, std::string> upgrade = headers;
        upgrade["Upgrade"] = "websocket";
        upgrade["Connection"] = "Upgrade";
        upgrade["Sec-WebSocket-Version"] = "13";
        // A fixed key, since only the status of the answer is read.
        upgrade["Sec-WebSocket-Key"] = "dGhlIHNhbXBsZSBub25jZQ==";
        status_ = request(port, "GET", "/ws", upgrade, {}, waitMs).status;
    }
    // Messages above 1 MiB make the read fail, which ends next() with ok_ false.
    s_->ws.read_message_max(1024 * 1024);
}

WebSocket::~WebSocket() { close(); }

// Shuts the TCP connection directly without a close frame, with errors swallowed by ec, so it can
// run from the destructor even when the connect failed; ok_ false then stops send and next.
void WebSocket::close()
{
    beast::error_code ec;
    s_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    s_->ws.next_layer().close(ec);
    ok_ = false;
}

bool WebSocket::sendText(const std::string &text)
{
    if (!ok_)
        return false;
    beast::error_code ec;
    // Outgoing frames are marked as text, not binary.
    s_->ws.text(true);
    s_->ws.write(asio::buffer(text), ec);
    return !ec;
}

bool WebSocket::send(const json &j) { return sendText(j.dump()); }

std::optional<json> WebSocket::next(const std::function<bool(const json &)> &want, int waitMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    while (ok_ && Clock::now() < deadline) {
        // The time left in milliseconds; poll gets at least 1 ms so the loop does not spin on a
        // zero timeout near the deadline.
        const int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p{s_->ws.next_layer().native_handle(), POLLIN, 0};
        // Beast may hold a whole message already; otherwise wait for bytes.
        if (s_->buffer.size() == 0 && ::poll(&p, 1, std::max(left, 1)) <= 0)
            continue;
        beast::error_code ec;
        s_->buffer.clear();
        s_->ws.read(s_->buffer, ec);
        if (ec) {
            // Only a close frame leaves a code and reason; any other read error just ends the
            // socket, with closeCode_ still 0.
            if (ec == websocket::error::closed) {
                closeCode_ = s_->ws.reason().code;
                closeReason_ = std::string(s_->ws.reason().reason.c_str());
            }
            ok_ = false;
            return std::nullopt;
        }
        // Parsing never throws: text that is not JSON comes back discarded and is skipped like a
        // message the predicate refuses.
        json j = json::parse(beast::buffers_to_string(s_->buffer.data()), nullptr, false);
        // Emptied so that the next round waits on the socket instead of parsing the same message
        // again.
        s_->buffer.clear();
        if (!j.is_discarded() && want(j))
            return j;
    }
    return std::nullopt;
}

std::optional<json> WebSocket::nextOf(const std::string &type, const std::string &op, int waitMs)
{
    return next(
        [&](const json &j) {
            // When op is given, a message without an "op" field never matches.
            return j.value("type", "") == type && (op.empty() || (j.contains("op") && j["op"] == op));
        },
        waitMs);
}

bool WebSocket::closedWithin(int waitMs)
{
    // The predicate never holds, so every message is read and dropped until the socket ends or the
    // time runs out; a socket that never opened reports closed at once.
    next([](const json &) { return false; }, waitMs);
    return !ok_;
}

RawConnection::RawConnection(unsigned short port, int receiveBuffer)
{
    // SOCK_CLOEXEC keeps the descriptor out of child processes started later.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // Set before connect, because the TCP window is agreed during the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a failed connect the descriptor is closed and fd_ set to -1, so ok() reports false.
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool RawConnection::send(const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a full buffer
        // (EAGAIN) also returns false, and bytes already sent stay sent.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawConnection::closedWithin(int waitMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    char buf[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        const int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (::poll(&p, 1, std::max(left, 1)) <= 0)
            continue;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        // n == 0 is an orderly close; any error other than EAGAIN or EINTR, such as a reset,
        // counts as closed too, while data that arrives is read and dropped.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

bool RawConnection::sendUntilClosed(const std::string &bytes, int waitMs, int &sent)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    std::size_t done = 0;
    while (Clock::now() < deadline) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        // A partial send resumes where it stopped; each completed copy adds one to sent, which is
        // increased and never reset, and starts the next copy from the beginning.
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            if (done == bytes.size()) {
                done = 0;
                ++sent;
            }
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return true;  // reset or shut by the peer
        // When the buffer is full it waits up to 50 ms for room; POLLERR or POLLHUP means the peer
        // has gone.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
        if (p.revents & (POLLERR | POLLHUP))
            return true;
    }
    return false;
}

std::string maskedTextFrame(const std::string &text)
{
    std::string f;
    // 0x81 sets FIN with the text opcode; every length form below carries the mask bit 0x80.
    f += char(0x81);
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (text.size() < 126) {
        f += char(0x80 | text.size());
    } else if (text.size() < 65536) {
        f += char(0x80 | 126);
        f += char((text.size() >> 8) & 0xff);
        f += char(text.size() & 0xff);
    } else {
        f += char(0x80 | 127);
        for (int i = 7; i >= 0; --i)
            f += char((uint64_t(text.size()) >> (8 * i)) & 0xff);
    }
    for (unsigned char m : mask)
        f += char(m);
    // Each payload byte is XORed with the fixed key, cycling through it: byte i uses mask[i % 4].
    for (std::size_t i = 0; i < text.size(); ++i)
        f += char(static_cast<unsigned char>(text[i]) ^ mask[i % 4]);
    return f;
}

}  // namespace servetest
