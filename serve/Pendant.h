// The pendant's rules, on the network thread: who holds the lease, which
// jog runs and its watchdog, what each client may ask, and the status sent
// to all. It knows clients only as something to send text to and close.
#pragma once

#include "Worker.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zenta::serve {

// Without an "alive" for this long a jog is stopped.
inline constexpr auto kJogWatchdog = std::chrono::milliseconds(300);
// A leaseholder silent for this long loses the lease.
inline constexpr auto kLeaseSilence = std::chrono::seconds(3);
// How often the page is asked to say it is alive while it jogs.
inline constexpr int kAliveEveryMs = 100;

class Client {
public:
    virtual ~Client() = default;
    // `status`: a status push, which the next one may replace unsent.
    virtual void send(std::string text, bool status) = 0;
    virtual void close() = 0;
};

class Pendant {
public:
    Pendant(boost::asio::io_context &io, Worker &worker, std::string name, std::string serial);

    uint64_t join(Client &client);
    void leave(uint64_t id);
    void message(uint64_t id, const std::string &text);

    // A reading or a lost link from the device thread, on the network thread.
    void update(const Update &u);
    bool linkUp() const { return linkUp_; }
    // The status object last read (with "serial"), or the lost link's message.
    const std::string &status() const { return status_; }
    const std::string &lostMessage() const { return lost_; }
    // STOP for an HTTP request; `done` runs on the network thread.
    void stopForHttp(std::function<void(const Done &)> done);

    std::size_t clients() const { return clients_.size(); }

private:
    struct Member {
        Client *client;
    };
    void reply(uint64_t id, const std::string &op, const nlohmann::json &tag, const Done &d);
    void error(uint64_t id, const std::string &op, const nlohmann::json &tag, const std::string &code,
               const std::string &message);
    void send(uint64_t id, const nlohmann::json &j);
    void broadcast(const nlohmann::json &j);
    bool submit(uint64_t id, const std::string &op, const nlohmann::json &tag, Job job,
                std::function<void(const Done &)> after = {});
    void setLease(uint64_t holder, const char *reason);
    void heardFromHolder();
    void armJogWatchdog();
    // Ends the running jog with STOP, telling every page why.
    void endJog(const char *reason);
    // The holder whose jog it is, and the id it gave the jog (null: none).
    struct JogOwner {
        uint64_t client = 0;
        nlohmann::json tag;
    };
    JogOwner jogOwner() const;
    // "jog_stopped" to every page: why, whose jog, and whether the STOP went out.
    void jogStopped(const std::string &reason, const Done &d, const JogOwner &whose);
    // A STOP (`all`: Stop all) asked by client `by` (its number, or "http"):
    // once the device thread has answered it, the jog it ended and every
    // page are told ("stopped"), then `answer` runs, on the network thread.
    void requestStop(const nlohmann::json &by, bool all, std::function<void(const Done &)> answer);
    // The jog is over (a STOP is on its way or not needed): no watchdog.
    void forgetJog();
    std::string statusMessage(uint64_t id) const;

    boost::asio::io_context &io_;
    Worker &worker_;
    std::string name_, serial_;
    std::map<uint64_t, Member> clients_;
    uint64_t nextId_ = 1;

    uint64_t holder_ = 0;  // 0: nobody
    boost::asio::steady_timer leaseTimer_;
    uint64_t leaseGeneration_ = 0;

    bool jogging_ = false;
    std::string jogDir_;
    nlohmann::json jogSpeed_;
    nlohmann::json jogTag_;  // the id its holder gave the running jog
    boost::asio::steady_timer jogTimer_;
    uint64_t jogGeneration_ = 0;  // the watchdog's arming
    uint64_t jogNumber_ = 0;      // which jog runs

    bool linkUp_ = true;
    std::string status_;
    std::string lost_;
    uint64_t seq_ = 0;
    bool moving_ = false;
};

}  // namespace zenta::serve
