// A small client of zenta-serve for tests and the benchmark: HTTP requests
// and a WebSocket, each read bounded in time (no test waits for ever).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace servetest {

using json = nlohmann::json;

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string &lowerName) const
    {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One request over a connection of its own; `headers` as name, value.
HttpAnswer request(unsigned short port, const std::string &method, const std::string &target,
                   const std::map<std::string, std::string> &headers = {}, const std::string &body = {},
                   int waitMs = 10000);

class WebSocket {
public:
    // Connects and upgrades /ws with `headers`; check ok() and status().
    // A refused upgrade is asked a second time to learn its status (a wrong
    // token then counts twice).
    WebSocket(unsigned short port, const std::map<std::string, std::string> &headers, int waitMs = 10000);
    ~WebSocket();
    WebSocket(const WebSocket &) = delete;
    WebSocket &operator=(const WebSocket &) = delete;

    bool ok() const { return ok_; }
    // The HTTP status the upgrade was answered with (101 when it passed).
    int status() const { return status_; }
    bool send(const json &j);
    bool sendText(const std::string &text);
    // The next message for which `want` holds, within `waitMs`; nullopt when
    // none came (or the socket closed).
    std::optional<json> next(const std::function<bool(const json &)> &want, int waitMs = 10000);
    // The next message of `type` (and, when given, `op`).
    std::optional<json> nextOf(const std::string &type, const std::string &op = {}, int waitMs = 10000);
    // Whether the server closed the socket (a read ends with an error), within `waitMs`.
    bool closedWithin(int waitMs);
    // The code and reason of the server's close frame (0 and empty: none came).
    int closeCode() const { return closeCode_; }
    const std::string &closeReason() const { return closeReason_; }
    void close();

private:
    struct State;
    std::unique_ptr<State> s_;
    bool ok_ = false;
    int status_ = 0;
    int closeCode_ = 0;
    std::string closeReason_;
};

// A TCP connection that sends nothing (or only what it is given) and reads nothing.
class RawConnection {
public:
    explicit RawConnection(unsigned short port, int receiveBuffer = 0);
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;
    bool ok() const { return fd_ >= 0; }
    // Sends without blocking; false when the kernel takes no more.
    bool send(const std::string &bytes);
    // Whether the peer closed or reset it, within `waitMs`; reads what came meanwhile.
    bool closedWithin(int waitMs);
    // Sends `bytes` again and again, reading nothing, until the peer closes
    // the connection (true) or `waitMs` pass; `sent` counts the sendings.
    bool sendUntilClosed(const std::string &bytes, int waitMs, int &sent);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A client WebSocket frame (masked) holding `text`.
std::string maskedTextFrame(const std::string &text);

}  // namespace servetest
