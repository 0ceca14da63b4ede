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
// Connections at once; at the cap the one waiting longest for a request
// makes room, so that a new client's STOP is served at once.
inline constexpr std::size_t kConnectionCap = 256;
inline constexpr std::size_t kSocketCap = 64;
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
        std::function<void()> close;
        Clock::time_point since;
        bool waiting = true;  // for a request; a WebSocket never is
        bool socket = false;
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
