// Why Beast: Debian ships it with Boost's headers (nothing more to link for
// HTTP and the WebSocket), TLS comes from Asio's SSL over the system's
// OpenSSL, and the jog watchdog and lease timers are Asio timers in the
// same loop as the sockets, so one thread does all of it without locks.
#include "Server.h"

#include "zenta/lang/regularfile.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>

namespace zenta::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr auto kAwait = asio::use_awaitable;
using Plain = beast::tcp_stream;
using Secure = beast::ssl_stream<beast::tcp_stream>;

// How long a STOP asked over HTTP may take before the answer says so.
constexpr auto kStopAnswer = std::chrono::seconds(10);

// Maps a file name to its Content-Type by a case-sensitive suffix match, in table order; null when
// no suffix fits, which respond() answers with a 404.
const char *typeOf(const std::string &name)
{
    static const std::pair<const char *, const char *> types[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
        {".png", "image/png"},                 {".ico", "image/x-icon"},
        {".json", "application/json"},         {".webmanifest", "application/manifest+json"}};
    for (const auto &[ext, type] : types) {
        const std::string e = ext;
        // The name must be longer than the extension, so ".css" alone matches nothing, while
        // "app.css" (7 > 4, its last four characters being ".css") does; the first entry that fits
        // wins.
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
            return type;
    }
    return nullptr;
}

// Accepts 1 to 64 characters of letters, digits, '-', '_' and '.', not starting with a dot. With
// no '/' accepted, a name can only be a file directly in pageDir, and ".." or ".hidden" fail the
// first test.
bool pageName(std::string_view name)
{
    if (name.empty() || name.size() > 64 || name.front() == '.')
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return true;
}

// Builds every HTTP answer with the request's HTTP version and keep-alive, no caching and the
// fixed headers; prepare_payload sets Content-Length from the body, so the body must be in place
// before it.
Response answer(const Request &req, http::status status, std::string body,
                const char *type = "application/json")
{
    Response res{status, req.version()};
    res.set(http::field::server, "zenta-serve");
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy",
            "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' data:; frame-ancestors 'none'");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response jsonAnswer(const Request &req, http::status status, const json &j)
{
    // Compact output (indent -1), non-ASCII left as is, and invalid UTF-8 replaced rather than
    // making dump throw, so a status with bad bytes still yields an answer.
    return answer(req, status, j.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Reaches the tcp_stream under either a plain or a TLS stream, so timeouts and socket calls are
// written once for both.
template <class Stream> beast::tcp_stream &lowest(Stream &s) { return beast::get_lowest_layer(s); }

// A WebSocket client: what the Pendant sends it is queued here and written
// by one writer, the status only ever the newest.
template <class Stream> struct Peer : Client {
    // The wake timer uses the WebSocket's executor, so send(), close() and writer() run on the
    // same executor.
    explicit Peer(Stream &&s) : ws(std::move(s)), wake(ws.get_executor()) {}
    websocket::stream<Stream> ws;
    // Parked at the far future while the writer has nothing to do; cancelling it is how send() and
    // close() wake the writer.
    asio::steady_timer wake;
    std::deque<std::string> out;
    // The newest unsent status; a later one replaces it instead of queueing, so a slow reader only
    // gets the latest.
    std::string status;
    bool hasStatus = false;
    bool closed = false;

    // Other text is appended to out, and reaching kOutCap queued messages closes the client
    // instead of growing the queue. Either way wake is cancelled so a parked writer looks again.
    void send(std::string text, bool isStatus) override
    {
        if (closed)
            return;
        if (isStatus) {
            status = std::move(text);
            hasStatus = true;
        } else {
            if (out.size() >= kOutCap) {
                close();
                return;
            }
            out.push_back(std::move(text));
        }
        wake.cancel();
    }
    // Idempotent. Shutting down and closing the socket makes pending reads and writes fail, and
    // cancelling wake ends a parked writer; the Peer itself lives until its last shared_ptr goes.
    void close() override
    {
        if (closed)
            return;
        closed = true;
        beast::error_code ec;
        lowest(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        lowest(ws).socket().close(ec);
        wake.cancel();
    }
};

// After admission the only coroutine writing to the WebSocket, so writes never overlap. Queued
// messages go before the status: with two messages and a status pending, the frames go message,
// message, status. Holding the shared_ptr keeps the Peer alive while it runs.
template <class Stream> asio::awaitable<void> writer(std::shared_ptr<Peer<Stream>> p)
{
    beast::error_code ec;
    while (!p->closed) {
        if (p->out.empty() && !p->hasStatus) {
            p->wake.expires_at(asio::steady_timer::time_point::max());
            // The wait ends with operation_aborted when send() or close() cancels it; that error
            // is ignored and the loop checks closed and the queues again.
            co_await p->wake.async_wait(asio::redirect_error(kAwait, ec));
            continue;
        }
        std::string text;
        if (!p->out.empty()) {
            text = std::move(p->out.front());
            p->out.pop_front();
        } else {
            text = std::move(p->status);
            p->hasStatus = false;
        }
        p->ws.text(true);
        co_await p->ws.async_write(asio::buffer(text), asio::redirect_error(kAwait, ec));
        // A failed write closes the socket, which also ends the reading loop in socket().
        if (ec) {
            p->close();
            break;
        }
    }
}

}  // namespace

struct Server::Impl {
    // The remote IP as text, or "?" when the socket cannot report it; passed to Access and used by
    // makeRoom to group strangers.
    static std::string peerAddress(const tcp::socket &s)
    {
        beast::error_code ec;
        const auto ep = s.remote_endpoint(ec);
        return ec ? std::string("?") : ep.address().to_string();
    }

    // Drops only the map's reference; a coroutine still holding its ConnIt keeps the Conn alive
    // until it returns.
    static void forget(Server &server, const ConnIt &me) { server.conns_.erase(me->key); }

    // Why a WebSocket's first message does not let it in; empty when it does.
    static std::string refusedAuth(Server &server, bool text, const std::string &message, const std::string &address)
    {
        // candidate stays empty unless the message is a JSON object with "op" equal to "auth" and
        // a string "token"; even an empty candidate goes to checkToken, so every reason comes from
        // Access's verdict.
        std::string candidate;
        // With exceptions off, bad JSON parses to a discarded value and a binary message gets
        // null; neither is an object.
        const json j = text ? json::parse(message, nullptr, false) : json();
        if (j.is_object()) {
            const auto op = j.find("op");
            const auto token = j.find("token");
            if (op != j.end() && op->is_string() && *op == "auth" && token != j.end() && token->is_string())
                candidate = token->get<std::string>();
        }
        switch (server.access_->checkToken(candidate, address, Clock::now())) {
        case Access::Verdict::Allowed:
            return {};
        case Access::Verdict::Missing:
            return "not let in: the first message must be auth with the token";
        case Access::Verdict::Wrong:
            return "not let in: wrong token";
        case Access::Verdict::Throttled:
            break;
        }
        // Throttled, and any verdict not handled above, ends here.
        return "too many wrong tokens from here: wait a few seconds";
    }

    // `authed`: its handshake carried the token; else the first message must.
    template <class Stream>
    static asio::awaitable<void> socket(Server &server, Stream stream, Request req, ConnIt me, bool authed)
    {
        // Shared by this coroutine, the writer and the deadline; the Conn's close callback holds
        // it only weakly, so the map never keeps a finished socket alive.
        auto peer = std::make_shared<Peer<Stream>>(std::move(stream));
        // The WebSocket keeps its own handshake and idle timeouts from here, so the TCP layer's
        // request deadline is switched off.
        lowest(peer->ws).expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(10);
        t.idle_timeout = std::chrono::seconds(30);
        t.keep_alive_pings = true;
        peer->ws.set_option(t);
        // One incoming message over kBodyCap fails the read, which ends the client.
        peer->ws.read_message_max(kBodyCap);
        const std::weak_ptr<Peer<Stream>> weak = peer;
        // Replaces the accept-time shutdown callback, so makeRoom and Server::close now close the
        // Peer, which also wakes its writer.
        me->close = [weak] {
            if (auto p = weak.lock())
                p->close();
        };
        me->socket = true;
        // Waiting until admitted, so makeRoom ranks an unauthenticated WebSocket like any
        // stranger; since restarts here.
        me->phase = Conn::Phase::Waiting;
        me->since = Clock::now();
        bool counted = false;
        // Marks the Conn as having shown the token and counts it in sockets_; counted makes the
        // final decrement happen only when this ran.
        const auto admit = [&] {
            me->authed = true;
            me->phase = Conn::Phase::Working;
            ++server.sockets_;
            counted = true;
        };
        if (authed)
            admit();
        // Not let in by then: closed, whatever it is doing (a handshake or a
        // half-sent message included).
        asio::steady_timer deadline(server.io_);
        if (!authed) {
            deadline.expires_after(kSocketAuthTime);
            // The handler holds only weak and me, so it stays valid whatever the coroutine is
            // doing; it closes only a Conn still not authed, covering a stalled handshake or a
            // half-sent auth message.
            deadline.async_wait([weak, me](const beast::error_code &e) {
                if (!e && !me->authed)
                    if (auto p = weak.lock())
                        p->close();
            });
        }
        beast::error_code ec;
        // Answers the upgrade request that session() already read.
        co_await peer->ws.async_accept(req, asio::redirect_error(kAwait, ec));
        if (!ec && !peer->closed && !authed) {
            // Nothing but the auth message is read, and nothing is sent, before it.
            beast::flat_buffer first;
            co_await peer->ws.async_read(first, asio::redirect_error(kAwait, ec));
            if (!ec && !peer->closed) {
                std::string why = refusedAuth(server, peer->ws.got_text(), beast::buffers_to_string(first.data()),
                                              me->address);
                websocket::close_code code = websocket::close_code::policy_error;
                // A correct token is still turned away at kSocketCap admitted sockets, with
                // try_again_later instead of policy_error.
                if (why.empty() && server.sockets_ >= kSocketCap) {
                    why = "too many WebSockets";
                    code = websocket::close_code::try_again_later;
                }
                if (why.empty()) {
                    // Cancelled so the deadline cannot close an admitted client.
                    deadline.cancel();
                    admit();
                } else {
                    // The close frame carries the reason to the client before the socket is shut.
                    co_await peer->ws.async_close(websocket::close_reason(code, why),
                                                  asio::redirect_error(kAwait, ec));
                    peer->close();
                }
            }
        }
        if (!ec && !peer->closed && me->authed) {
            // Joined only after admission; the id ties later messages and the final leave() to
            // this client.
            const uint64_t id = server.pendant_.join(*peer);
            asio::co_spawn(server.io_, writer(peer), asio::detached);
            beast::flat_buffer buffer;
            while (!peer->closed) {
                // Emptied before each read, so buffer holds exactly one message.
                buffer.clear();
                co_await peer->ws.async_read(buffer, asio::redirect_error(kAwait, ec));
                if (ec)
                    break;
                if (!peer->ws.got_text()) {
                    // A binary message is not forwarded; the Pendant gets this fixed one-byte
                    // string in its place.
                    server.pendant_.message(id, "\x01");  // answered as what it is: not JSON
                    continue;
                }
                server.pendant_.message(id, beast::buffers_to_string(buffer.data()));
            }
            // Runs for every joined client, whatever ended the loop.
            server.pendant_.leave(id);
        }
        // Teardown on every path, admitted or not: close is idempotent, sockets_ drops only if
        // admit() ran, and the Conn leaves the map.
        peer->close();
        if (counted)
            --server.sockets_;
        forget(server, me);
    }

    // The verdict on a request's token; a request without one is Missing.
    static Access::Verdict verdictOf(Server &server, const Request &req, const std::string &address)
    {
        // The whole header value, scheme included, goes to Access::check; without an Authorization
        // header the verdict is Missing and Access is not asked.
        const auto authorization = req[http::field::authorization];
        if (authorization.empty())
            return Access::Verdict::Missing;
        return server.access_->check(std::string_view(authorization.data(), authorization.size()), address,
                                     Clock::now());
    }

    static asio::awaitable<Response> respond(Server &server, const Request &req, Access::Verdict verdict)
    {
        const std::string_view target(req.target().data(), req.target().size());
        // Only the part before any '?' is matched, so "/api/status?x=1" is "/api/status".
        const std::string_view path = target.substr(0, target.find('?'));
        // Throttled gets 429; Missing and Wrong both get 401 with a Bearer challenge, so the
        // answer does not tell them apart.
        const auto refused = [&](Access::Verdict v) {
            if (v == Access::Verdict::Throttled)
                return jsonAnswer(req, http::status::too_many_requests, {{"error", "too many wrong tokens"}});
            Response r = jsonAnswer(req, http::status::unauthorized, {{"error", "unauthorized"}});
            r.set(http::field::www_authenticate, "Bearer");
            return r;
        };

        if (path.substr(0, 5) == "/api/") {
            // Every /api/ path, unknown ones included, needs an Allowed verdict first, so a
            // request without it gets 401 rather than 404.
            if (verdict != Access::Verdict::Allowed)
                co_return refused(verdict);
            if (path == "/api/status") {
                if (req.method() != http::verb::get)
                    co_return jsonAnswer(req, http::status::method_not_allowed, {{"error", "GET only"}});
                if (!server.pendant_.linkUp())
                    co_return jsonAnswer(req, http::status::service_unavailable,
                                         {{"error", "link lost"}, {"link", "lost"},
                                          {"message", server.pendant_.lostMessage()}});
                if (server.pendant_.status().empty())
                    co_return jsonAnswer(req, http::status::service_unavailable, {{"error", "no status read yet"}});
                // The Pendant's status text is the body as it stands, sent with the JSON type.
                co_return answer(req, http::status::ok, server.pendant_.status());
            }
            if (path == "/api/stop") {
                if (req.method() != http::verb::post)
                    co_return jsonAnswer(req, http::status::method_not_allowed, {{"error", "POST only"}});
                // Shared by this coroutine and the callback, so whichever ends last keeps timer
                // and result alive; a callback after the timeout only fills done.
                struct Wait {
                    explicit Wait(asio::io_context &io) : timer(io) {}
                    asio::steady_timer timer;
                    std::optional<Done> done;
                };
                auto w = std::make_shared<Wait>(server.io_);
                w->timer.expires_after(kStopAnswer);
                server.pendant_.stopForHttp([w](const Done &d) {
                    w->done = d;
                    // Cancelling ends the wait below early; whether done is set is what tells an
                    // answer from a timeout.
                    w->timer.cancel();
                });
                beast::error_code ec;
                co_await w->timer.async_wait(asio::redirect_error(kAwait, ec));
                if (!w->done)
                    co_return jsonAnswer(req, http::status::gateway_timeout,
                                         {{"ok", false}, {"op", "stop"}, {"error", "timed_out"},
                                          {"message", "the device thread did not answer in time"}});
                const Done &d = *w->done;
                if (d.ok())
                    co_return jsonAnswer(req, http::status::ok, {{"ok", true}, {"op", "stop"}});
                const bool lost = d.kind == Done::LinkLost;
                // LinkLost gives 503 "link_lost", Waiting gives 409 "stop_waiting", any other
                // failure gives 409 "refused".
                const char *code = lost ? "link_lost" : d.kind == Done::Waiting ? "stop_waiting" : "refused";
                co_return jsonAnswer(req, lost ? http::status::service_unavailable : http::status::conflict,
                                     {{"ok", false}, {"op", "stop"}, {"error", code}, {"message", d.message}});
            }
            co_return jsonAnswer(req, http::status::not_found, {{"error", "no such call"}});
        }

        // Everything outside /api/ is the static page, open to GET and HEAD only.
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            co_return jsonAnswer(req, http::status::method_not_allowed, {{"error", "GET only"}});
        // The page holds no secret and is served to anyone; the link's
        // ?token= is for the page to take, not for the server.
        const std::string name = path == "/" ? std::string("index.html") : std::string(path.substr(1));
        // "/" serves index.html and any other path loses its leading slash: "/app.js" becomes
        // "app.js", while "/a/b.js" becomes "a/b.js", which pageName refuses.
        const char *type = typeOf(name);
        // An unfit name, an unknown type and an empty pageDir all get the same 404.
        if (!pageName(name) || !type || server.config_.pageDir.empty())
            co_return jsonAnswer(req, http::status::not_found, {{"error", "not found"}});
        // Reads at most kPageFileCap bytes; any status other than Ok is answered as not found.
        const lang::FileRead f = lang::readRegularFile(server.config_.pageDir + "/" + name, kPageFileCap, false);
        if (f.status != lang::FileStatus::Ok)
            co_return jsonAnswer(req, http::status::not_found, {{"error", "not found"}});
        co_return answer(req, http::status::ok, f.bytes, type);
    }

    // Records the phase and restarts since, the clock that makeRoom measures kWriteStall and
    // kSilence on.
    static void enter(const ConnIt &me, Conn::Phase phase)
    {
        me->phase = phase;
        me->since = Clock::now();
    }

    template <class Stream> static asio::awaitable<void> session(Server &server, Stream stream, ConnIt me)
    {
        const std::string &address = me->address;
        // The buffer is limited to one full head plus body; a request that does not fit fails with
        // buffer_overflow and gets the 431 answer below.
        beast::flat_buffer buffer(kHeaderCap + kBodyCap);
        beast::error_code ec;
        if constexpr (std::is_same_v<Stream, Secure>) {
            // The TLS handshake gets the same kRequestTime deadline as a request; on failure the
            // Conn is dropped without an answer.
            lowest(stream).expires_after(kRequestTime);
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(kAwait, ec));
            if (ec) {
                forget(server, me);
                co_return;
            }
        }
        for (;;) {
            enter(me, Conn::Phase::Waiting);
            // A fresh parser per request, since a parser takes one message; buffer persists, so
            // bytes already read of a pipelined next request are kept.
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(kHeaderCap));
            parser.body_limit(kBodyCap);
            // The deadline covers the whole head and body, so a client trickling bytes is cut at
            // kRequestTime.
            lowest(stream).expires_after(kRequestTime);
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(kAwait, ec));
            enter(me, Conn::Phase::Working);
            if (ec == http::error::body_limit || ec == http::error::header_limit ||
                ec == http::error::buffer_overflow) {
                // No request was parsed whole, so the answer is built on a made-up HTTP/1.1 head
                // with keep-alive off, and the connection ends after it.
                Request head;
                head.version(11);
                head.keep_alive(false);
                const bool body = ec == http::error::body_limit;
                Response r = jsonAnswer(head, body ? http::status::payload_too_large
                                                   : http::status::request_header_fields_too_large,
                                        {{"error", body ? "the body is over 64 KB" : "the request head is too long"}});
                r.keep_alive(false);
                lowest(stream).expires_after(kRequestTime);
                enter(me, Conn::Phase::Writing);
                co_await http::async_write(stream, r, asio::redirect_error(kAwait, ec));
                break;
            }
            // Timeouts, end of stream and parse errors end the connection without an answer.
            if (ec)
                break;
            Request req = parser.release();
            const Access::Verdict verdict = verdictOf(server, req, address);
            // Shown the token: out of the budget of strangers, and never made room by for them.
            me->authed = verdict == Access::Verdict::Allowed;
            const std::string_view target(req.target().data(), req.target().size());
            if (target.substr(0, target.find('?')) == "/ws" && websocket::is_upgrade(req)) {
                // A page gives the token in its first message (a browser sets no
                // header on a WebSocket); a script may give it here instead.
                std::optional<Response> no;
                // Checked in order: throttled 429, wrong token 401, foreign Origin 403, then 503
                // when an authorized socket would pass kSocketCap. A Missing token passes here and
                // must come in the first message.
                if (verdict == Access::Verdict::Throttled)
                    no = jsonAnswer(req, http::status::too_many_requests, {{"error", "too many wrong tokens"}});
                else if (verdict == Access::Verdict::Wrong)
                    no = jsonAnswer(req, http::status::unauthorized, {{"error", "unauthorized"}});
                else if (!originAllowed(std::string_view(req[http::field::origin].data(), req[http::field::origin].size()),
                                        std::string_view(req[http::field::host].data(), req[http::field::host].size()),
                                        server.tls(), server.config_.origin))
                    no = jsonAnswer(req, http::status::forbidden, {{"error", "foreign origin"}});
                else if (me->authed && server.sockets_ >= kSocketCap)
                    no = jsonAnswer(req, http::status::service_unavailable, {{"error", "too many WebSockets"}});
                if (!no) {
                    // Cleared so that until admission the WebSocket is a stranger to makeRoom; the
                    // handshake's verdict reaches socket() separately.
                    me->authed = false;  // until socket() admits it
                    // socket() takes the stream and ends by forgetting the Conn, so the session
                    // returns without its own teardown.
                    co_await socket(server, std::move(stream), std::move(req), me,
                                    verdict == Access::Verdict::Allowed);
                    co_return;
                }
                no->keep_alive(false);
                lowest(stream).expires_after(kRequestTime);
                enter(me, Conn::Phase::Writing);
                co_await http::async_write(stream, *no, asio::redirect_error(kAwait, ec));
                break;
            }
            Response r = co_await respond(server, req, verdict);
            // HEAD keeps the headers set for the GET body, Content-Length included, with the body
            // dropped.
            if (req.method() == http::verb::head)
                r.body().clear();
            lowest(stream).expires_after(kRequestTime);
            enter(me, Conn::Phase::Writing);
            co_await http::async_write(stream, r, asio::redirect_error(kAwait, ec));
            // Stops after a write error, an answer without keep-alive, or server shutdown;
            // otherwise waits for the next request.
            if (ec || !r.keep_alive() || server.closed_)
                break;
        }
        beast::error_code ignored;
        lowest(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
        lowest(stream).close();
        forget(server, me);
    }

    // Room for a new connection, made by closing one (see kUnauthCap);
    // false when none may go.
    static bool makeRoom(Server &server)
    {
        const auto now = Clock::now();
        // Behind a proxy every client has its address: one pool.
        const bool pooled = !server.config_.origin.empty();
        std::size_t live = 0, strangers = 0;
        struct Holding {
            std::size_t count = 0;
            Clock::time_point oldest = Clock::time_point::max();
        };
        std::map<std::string, Holding> perAddress;
        // Connections already chosen to make room are left out of every count, so the room they
        // free counts at once, before their sessions end.
        for (const auto &[key, c] : server.conns_) {
            if (c->closing)
                continue;
            ++live;
            if (!c->authed) {
                ++strangers;
                Holding &h = perAddress[pooled ? std::string() : c->address];
                ++h.count;
                h.oldest = std::min(h.oldest, c->accepted);
            }
        }
        // Under both caps nothing is closed; for example 300 strangers among 400 live connections.
        if (strangers < kUnauthCap && live < kConnectionCap)
            return true;
        // Stalled on writing, then silent past the deadline, then one still
        // writing (an answer to a stranger is cheap to lose; a client that
        // has not yet had its chance to ask is not), then one waiting for a
        // request; one at work on a request it sent is not cut short.
        const auto rank = [&](const Conn &c) -> int {
            // Lower goes first: 0 writing for kWriteStall or more, 1 waiting for kSilence or more,
            // 2 writing recently, 3 waiting recently; -1 (working) is never chosen.
            const auto age = now - c.since;
            switch (c.phase) {
            case Conn::Phase::Writing:
                return age >= kWriteStall ? 0 : 2;
            case Conn::Phase::Waiting:
                return age >= kSilence ? 1 : 3;
            case Conn::Phase::Working:
                break;
            }
            return -1;
        };
        // The lowest-ranked connection not above worstRank, skipping closing ones and, when asked,
        // authed ones or other addresses; null when none qualifies.
        const auto pick = [&](bool strangersOnly, const std::optional<std::string> &owner, int worstRank) {
            ConnIt best;
            int bestRank = 0;
            for (const auto &[key, c] : server.conns_) {
                if (c->closing || (strangersOnly && c->authed) || (owner && c->address != *owner))
                    continue;
                // Of those that showed the token, only one idle between requests.
                const int r = c->authed ? (c->phase == Conn::Phase::Waiting && !c->socket ? 4 : -1) : rank(*c);
                if (r < 0 || r > worstRank)
                    continue;
                // Among the young, the one connected longest: a pipelining
                // client's phases are always young.
                const auto &when = r == 3 ? c->accepted : c->since;
                // bestWhen reads the same clock for best as when does for c; with no best yet it
                // equals when, and !best decides.
                const auto &bestWhen = bestRank == 3 && best ? best->accepted : best ? best->since : when;
                if (!best || r < bestRank || (r == bestRank && when < bestWhen)) {
                    best = c;
                    bestRank = r;
                }
            }
            return best;
        };
        // Whoever, from any address, has had its chance and stalled or said
        // nothing goes first: spreading a flood over many addresses must not
        // make a young connection pay for it.
        ConnIt victim = pick(true, std::nullopt, 1);
        if (!victim) {
            // Else the address that holds the most pays; an address may use
            // the whole budget while nobody else needs it. Among equals, the
            // one whose connection is oldest, so that a young client asking
            // now is the last to go.
            std::optional<std::string> from;
            // Outside a proxy, the address holding most strangers is chosen, ties going to the one
            // whose oldest stranger connected first; counts {A:5, B:5, C:2} with A's oldest
            // earlier pick A.
            if (!pooled) {
                const Holding *most = nullptr;
                for (const auto &[a, h] : perAddress)
                    if (!most || h.count > most->count || (h.count == most->count && h.oldest < most->oldest)) {
                        most = &h;
                        from = a;
                    }
            }
            // From that address, any stranger ranked up to 3; if it has none, any address.
            victim = pick(true, from, 3);
            if (!victim && from)
                victim = pick(true, std::nullopt, 3);
        }
        // Only at kConnectionCap may an authed idle connection go, and strangers still win that
        // pick.
        if (!victim && live >= kConnectionCap)
            victim = pick(false, std::nullopt, 4);
        // With nobody to close, a new connection still gets in below kConnectionCap: 512 strangers
        // all Working among 600 live gives true with nothing closed; at 640 live the new one is
        // refused.
        if (!victim)
            return live < kConnectionCap;
        // Marked so later counts and picks skip it while its session winds down and leaves the
        // map.
        victim->closing = true;
        victim->close();
        return true;
    }

    static asio::awaitable<void> accept(Server &server)
    {
        asio::steady_timer pause(server.io_);
        while (!server.closed_) {
            beast::error_code ec;
            tcp::socket socket = co_await server.acceptor_.async_accept(asio::redirect_error(kAwait, ec));
            // close() closes the acceptor, ending this wait; closed_ is checked first so the loop
            // stops instead of pausing.
            if (server.closed_)
                break;
            if (ec) {
                // Out of descriptors, say: wait a little rather than spin on it.
                if (ec == asio::error::operation_aborted)
                    break;
                // Other errors, such as running out of descriptors, pause 100 ms instead of
                // spinning.
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(kAwait, ec));
                continue;
            }
            std::string address = peerAddress(socket);
            // The new socket is not yet in conns_, so makeRoom never picks it; with no room it is
            // closed unanswered.
            if (!makeRoom(server)) {
                beast::error_code ignored;
                socket.close(ignored);
                continue;
            }
            // Sends small answers and frames at once; a failure to set it is ignored.
            socket.set_option(tcp::no_delay(true), ec);
            auto me = std::make_shared<Conn>();
            // Keys start at 1 and grow by one per accepted connection, so one is never reused
            // within a Server.
            me->key = server.nextConn_++;
            me->address = std::move(address);
            me->since = me->accepted = Clock::now();
            // Shut, not closed: the session closes its socket once, and owns it until then.
            const int native = socket.native_handle();
            // Captures only the descriptor number, so the callback still works after the socket
            // moves into the session's stream.
            me->close = [native] { ::shutdown(native, SHUT_RDWR); };
            // Entered before the session starts, so makeRoom and close() see it at once.
            server.conns_.emplace(me->key, me);
            if (server.tls_)
                asio::co_spawn(server.io_, session<Secure>(server, Secure(std::move(socket), *server.tls_), me),
                               asio::detached);
            else
                asio::co_spawn(server.io_, session<Plain>(server, Plain(std::move(socket)), me), asio::detached);
        }
    }
};

// access_ stays null here; listen() creates it, so listen must succeed before start().
Server::Server(asio::io_context &io, ServeConfig config, std::string token, Pendant &pendant,
               std::unique_ptr<asio::ssl::context> tls)
    : io_(io), config_(std::move(config)), token_(std::move(token)), pendant_(pendant), tls_(std::move(tls)),
      acceptor_(io)
{
}

// Runs close(), which returns at once if it already ran.
Server::~Server() { close(); }

std::unique_ptr<asio::ssl::context> loadTls(const std::string &cert, const std::string &key, std::string &error)
{
    // A TLS server context with SSLv2, SSLv3, TLS 1.0 and TLS 1.1 turned off.
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    beast::error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                     ec);
    // The chain file is loaded first, then the PEM key; each failure names its file and the
    // library's reason in error.
    ctx->use_certificate_chain_file(cert, ec);
    if (ec) {
        error = "the certificate " + cert + " cannot be used: " + ec.message();
        return nullptr;
    }
    ctx->use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec) {
        error = "the key " + key + " cannot be used: " + ec.message();
        return nullptr;
    }
    return ctx;
}

std::string Server::listen()
{
    beast::error_code ec;
    // make_address accepts only a numeric IPv4 or IPv6 address, not a host name to resolve.
    const auto address = asio::ip::make_address(config_.host, ec);
    if (ec)
        return "cannot listen on " + config_.host + ": not an address";
    const tcp::endpoint ep(address, config_.port);
    acceptor_.open(ep.protocol(), ec);
    // Each step runs only if the previous one worked, so ec holds the first failure.
    if (!ec)
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor_.bind(ep, ec);
    if (!ec)
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return "cannot listen on " + config_.host + ":" + std::to_string(config_.port) + ": " + ec.message();
    // Read back from the socket, so a configured port 0 reports the port the system chose.
    port_ = acceptor_.local_endpoint().port();
    // Created only once listening works; verdictOf() and refusedAuth() use it, so start() must
    // follow a successful listen().
    access_ = std::make_unique<Access>(token_);
    return {};
}

// Spawns accept() on the io_context; nothing is accepted until the context runs.
void Server::start() { asio::co_spawn(io_, Impl::accept(*this), asio::detached); }

void Server::close()
{
    // Idempotent: a second call, the destructor's included, returns here.
    if (closed_)
        return;
    closed_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    // Iterates a copy of the map, so entries removed from conns_ do not disturb the loop.
    const auto all = conns_;
    // A Conn's close is the accept-time shutdown or, for a WebSocket, the Peer's close; both only
    // shut the socket, and each session removes its own entry later.
    for (const auto &[key, c] : all)
        if (c->close)
            c->close();
}

}  // namespace zenta::serve
