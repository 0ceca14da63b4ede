// HTTP and the WebSocket on one network thread (Boost.Beast over
// Boost.Asio): the token's rules, the static page, /api/ and /ws. It never
// exchanges with the device itself; that is the Worker's, through the Pendant.
#pragma once

#include "Access.h"
#include "Pendant.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zenta::serve {

// Caps: a request body, the request head, a WebSocket message.
inline constexpr std::size_t kBodyCap = 64 * 1024;
inline constexpr std::size_t kHeaderCap = 16 * 1024;
// A request must come whole within this time, and a connection with no
// request is closed after it.
inline constexpr auto kRequestTime = std::chrono::seconds(15);
// Connections that have not shown the token (by a request or a WebSocket's
// auth message). Behind a proxy (--origin) every client has the proxy's
// address, so there they are one pool. A new connection is never turned away
// for them: at the budget one of them makes room, first one stalled on
// writing (its reader takes nothing) or silent past a short deadline, from
// whatever address; else, from the address that holds the most (one address
// may use the whole budget while nobody else needs it), one still writing,
// then the one connected longest of those waiting for a request.
inline constexpr std::size_t kUnauthCap = 512;
inline constexpr auto kWriteStall = std::chrono::seconds(1);
inline constexpr auto kSilence = std::chrono::seconds(1);
// Connections at once. What is over the unauthenticated budget is kept for
// those that showed the token, so that a STOP with it is always read and
// answered; at this cap they too make room, the one idle longest first.
inline constexpr std::size_t kConnectionCap = 640;
// WebSockets that showed the token; one that has not is closed after
// kSocketAuthTime, and until then counts as an unauthenticated connection.
inline constexpr std::size_t kSocketCap = 64;
inline constexpr auto kSocketAuthTime = std::chrono::seconds(2);
// Messages (other than the status) queued for one WebSocket: a client that
// lets more pile up is not reading, and is let go.
inline constexpr std::size_t kOutCap = 256;
// How long a file of the page may be.
inline constexpr std::size_t kPageFileCap = 4 * 1024 * 1024;

// The certificate and key loaded for TLS; null with `error` when they cannot be.
std::unique_ptr<boost::asio::ssl::context> loadTls(const std::string &cert, const std::string &key,
                                                   std::string &error);

struct ServeConfig {
    std::string host = "127.0.0.1";
    unsigned short port = 8080;
    std::string origin;     // a reverse proxy's origin, or empty
    std::string pageDir;
};

class Server {
public:
    // `tls`: null for plain HTTP.
    Server(boost::asio::io_context &io, ServeConfig config, std::string token, Pendant &pendant,
           std::unique_ptr<boost::asio::ssl::context> tls);
    ~Server();
    // Binds and listens; the reason when it cannot.
    std::string listen();
    unsigned short port() const { return port_; }
    bool tls() const { return tls_ != nullptr; }
    void start();
    // Closes the listener and every connection.
    void close();

    struct Conn {
        uint64_t key = 0;
        std::string address;
        std::function<void()> close;
        enum class Phase { Waiting, Working, Writing };
        Phase phase = Phase::Waiting;  // an unauthenticated WebSocket waits for its auth message
        Clock::time_point since;       // of the phase
        Clock::time_point accepted;
        bool authed = false;           // its last request (or its WebSocket) showed the token
        bool socket = false;
        bool closing = false;          // made room once; not chosen again
    };
    using ConnIt = std::shared_ptr<Conn>;

    // The connection's own business, from the Beast side (Server.cpp).
    struct Impl;

private:
    boost::asio::io_context &io_;
    ServeConfig config_;
    std::string token_;
    Pendant &pendant_;
    std::unique_ptr<Access> access_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::map<uint64_t, ConnIt> conns_;
    uint64_t nextConn_ = 1;
    std::size_t sockets_ = 0;
    bool closed_ = false;
};

}  // namespace zenta::serve
