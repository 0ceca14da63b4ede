/*
 * Turns each client's JSON messages into device Jobs for the Worker, and posts the answers back
 * onto the io_context, so pendant state is touched only there. join() numbers each client. One
 * client may hold the lease, kept by any message it sends within kLeaseSilence, and only the
 * holder may release, move, run programs or jog. A jog lives while "alive" messages re-arm its
 * watchdog; the watchdog, a lost lease, a STOP or a lost link ends it. Timer callbacks compare
 * generation counters, so a wait armed earlier does nothing once superseded. update() takes device
 * readings and pushes a status string built for each client.
 */
#include "Pendant.h"

#include <boost/asio/post.hpp>

#include <limits>
#include <optional>

namespace zenta::serve {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// What the device takes for HSPD and ACC: a value outside them is refused
// here, before the first command of a move changes anything.
constexpr int64_t kLeastSpeed = 1, kGreatestSpeed = 6000000;
constexpr int64_t kLeastAccel = 1, kGreatestAccel = 65535;

// Maps a Done's kind to the "error" code clients see. The last return covers a value outside the
// enum.
const char *codeOf(const Done &d)
{
    switch (d.kind) {
    case Done::Ok: return "ok";
    case Done::Refused: return "refused";
    case Done::LinkLost: return "link_lost";
    case Done::Failed: return "failed";
    case Done::Waiting: return "stop_waiting";
    }
    return "failed";
}

// An integer field within [least, greatest]; nullopt with `why` when it is
// there but no such integer, or missing and `required`.
std::optional<int32_t> integerField(const json &m, const char *name, int64_t least, int64_t greatest, bool required,
                                    std::string &why)
{
    // A missing field and an explicit null are treated alike, so "speed": null means the device's
    // default. `why` is written only on failure, so several calls can share one string; the last
    // failure's reason wins.
    const auto it = m.find(name);
    if (it == m.end() || it->is_null()) {
        if (required)
            why = std::string("\"") + name + "\" is missing";
        return std::nullopt;
    }
    if (!it->is_number_integer()) {
        why = std::string("\"") + name + "\" must be a whole number";
        return std::nullopt;
    }
    // An unsigned value above `greatest` becomes greatest+1 so it fails the range check. Casting
    // it straight to int64 could wrap: 2^63 would become negative and might pass a signed range.
    const bool isUnsigned = it->is_number_unsigned();
    const int64_t v = isUnsigned ? (it->get<uint64_t>() > uint64_t(greatest) ? greatest + 1 : int64_t(it->get<uint64_t>()))
                                 : it->get<int64_t>();
    if (v < least || v > greatest) {
        why = std::string("\"") + name + "\" must be from " + std::to_string(least) + " to " + std::to_string(greatest);
        return std::nullopt;
    }
    return static_cast<int32_t>(v);
}

}  // namespace

Pendant::Pendant(asio::io_context &io, Worker &worker, std::string name, std::string serial)
    : io_(io), worker_(worker), name_(std::move(name)), serial_(std::move(serial)), leaseTimer_(io), jogTimer_(io)
{
}

uint64_t Pendant::join(Client &client)
{
    // Ids start at 1 and are never reused, which keeps 0 free to mean "no holder".
    const uint64_t id = nextId_++;
    clients_[id] = {&client};
    send(id, {{"type", "hello"},
              {"client", id},
              {"serial", serial_},
              {"name", name_},
              {"alive_ms", kAliveEveryMs},
              {"jog_timeout_ms", kJogWatchdog.count()},
              {"lease_timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(kLeaseSilence).count()}});
    // The newest status at once, so a new page need not wait for the next reading.
    if (!status_.empty() || !linkUp_)
        client.send(statusMessage(id), true);
    return id;
}

void Pendant::leave(uint64_t id)
{
    // An unknown id is ignored. A departing holder loses the lease with reason "closed", which
    // also stops its jog.
    if (!clients_.erase(id))
        return;
    if (holder_ == id)
        setLease(0, "closed");
}

void Pendant::send(uint64_t id, const json &j)
{
    const auto it = clients_.find(id);
    if (it != clients_.end())
        it->second.client->send(j.dump(-1, ' ', false, json::error_handler_t::replace), false);
}

void Pendant::broadcast(const json &j)
{
    const std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
    for (auto &[id, m] : clients_)
        m.client->send(text, false);
}

void Pendant::reply(uint64_t id, const std::string &op, const json &tag, const Done &d)
{
    // A failure becomes an "error" whose code comes from codeOf. The client's own "id" is echoed
    // only when it gave one.
    if (!d.ok()) {
        error(id, op, tag, codeOf(d), d.message);
        return;
    }
    json j{{"type", "reply"}, {"op", op}, {"ok", true}};
    if (!tag.is_null())
        j["id"] = tag;
    send(id, j);
}

void Pendant::error(uint64_t id, const std::string &op, const json &tag, const std::string &code,
                    const std::string &message)
{
    json j{{"type", "error"}, {"op", op.empty() ? json() : json(op)}, {"error", code}, {"message", message}};
    if (!tag.is_null())
        j["id"] = tag;
    send(id, j);
}

bool Pendant::submit(uint64_t id, const std::string &op, const json &tag, Job job,
                     std::function<void(const Done &)> after)
{
    // The posted lambda brings the answer back onto the io_context's thread. There `after` runs
    // first, then the reply, so for example a jogend's "jog_stopped" goes out before its reply.
    job.done = [this, id, op, tag, after = std::move(after)](const Done &d) {
        asio::post(io_, [this, id, op, tag, after, d] {
            if (after)
                after(d);
            reply(id, op, tag, d);
        });
    };
    // When the queue is full the client gets "busy", and false lets the caller undo what it had
    // set up.
    if (worker_.submit(std::move(job)))
        return true;
    error(id, op, tag, "busy", "too many commands are waiting for the device");
    return false;
}

void Pendant::setLease(uint64_t holder, const char *reason)
{
    // Taking a lease one already holds changes nothing: no broadcast and no timer reset here.
    if (holder == holder_)
        return;
    // The jog belongs to the lease: it never outlives it.
    if (jogging_)
        endJog(std::string_view(reason) == "closed" ? "closed" : "lease");
    const uint64_t old = holder_;
    holder_ = holder;
    // Bumped so that a lease timer which has already fired but not yet run its handler finds its
    // generation stale.
    ++leaseGeneration_;
    leaseTimer_.cancel();
    // heardFromHolder bumps the generation again and arms a fresh silence timer for the new
    // holder.
    if (holder_)
        heardFromHolder();
    for (auto &[id, m] : clients_) {
        (void)m;
        // Each client gets its own copy, since "yours" differs per client.
        send(id, {{"type", "lease"}, {"holder", holder_ ? json(holder_) : json()}, {"yours", id == holder_},
                  {"reason", reason}, {"was", old ? json(old) : json()}});
    }
}

void Pendant::heardFromHolder()
{
    // Each message from the holder re-arms the timer. After 3 s of silence the handler still
    // matches the generation and drops the lease with reason "silent".
    const uint64_t generation = ++leaseGeneration_;
    leaseTimer_.expires_after(kLeaseSilence);
    leaseTimer_.async_wait([this, generation](const boost::system::error_code &ec) {
        if (!ec && generation == leaseGeneration_)
            setLease(0, "silent");
    });
}

void Pendant::armJogWatchdog()
{
    const uint64_t generation = ++jogGeneration_;
    jogTimer_.expires_after(kJogWatchdog);
    jogTimer_.async_wait([this, generation](const boost::system::error_code &ec) {
        // jogging_ is checked too, so a watchdog left armed after the jog ended sends no extra
        // STOP.
        if (!ec && generation == jogGeneration_ && jogging_)
            endJog("watchdog");
    });
}

void Pendant::forgetJog()
{
    // Only the bookkeeping: no STOP is sent here, so a caller that needs one sends it.
    jogging_ = false;
    ++jogGeneration_;
    jogTimer_.cancel();
}

void Pendant::endJog(const char *reason)
{
    if (!jogging_)
        return;
    forgetJog();
    Job stop;
    stop.op = Job::Halt;
    // The owner is captured now, before the lease can change hands, so "jog_stopped" names the jog
    // that was actually ended.
    stop.done = [this, reason = std::string(reason), whose = jogOwner()](const Done &d) {
        asio::post(io_, [this, reason, whose, d] { jogStopped(reason, d, whose); });
    };
    // A STOP is always taken: it never waits behind a full queue.
    worker_.submit(std::move(stop));
}

Pendant::JogOwner Pendant::jogOwner() const { return {holder_, jogTag_}; }

void Pendant::jogStopped(const std::string &reason, const Done &d, const JogOwner &whose)
{
    // Whose jog, and which: a page that took the lease meanwhile and jogs
    // itself, or one pressed again before the last STOP was answered, must not
    // take the end of the earlier jog for the end of its own.
    json j{{"type", "jog_stopped"}, {"reason", reason}, {"ok", d.ok()}, {"client", whose.client}, {"jog", whose.tag}};
    if (!d.ok())
        j["message"] = d.message;
    // Every page is told, so a watcher sees why the axis stopped.
    broadcast(j);
}

void Pendant::message(uint64_t id, const std::string &text)
{
    if (!clients_.count(id))
        return;
    // Parsed without exceptions; bad text comes back as a discarded value.
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) {
        error(id, {}, json(), "bad_json", "a message is one JSON object");
        return;
    }
    // The tag may be any JSON value; it is echoed back as "id" unchanged.
    const json tag = m.contains("id") ? m["id"] : json();
    const bool holds = holder_ != 0 && id == holder_;
    // Any well-formed object from the holder keeps the lease, even one that then fails as an
    // unknown op or bad arguments.
    if (holds)
        heardFromHolder();
    if (!m.contains("op") || !m["op"].is_string()) {
        error(id, {}, tag, "unknown_op", "a message names its \"op\"");
        return;
    }
    const std::string op = m["op"].get<std::string>();
    std::string why;

    // Anyone let in.
    if (op == "stop" || op == "stopall") {
        requestStop(json(id), op == "stopall", [this, id, op, tag](const Done &d) { reply(id, op, tag, d); });
        return;
    }
    if (op == "lease") {
        // The lease is given when it is free or already the caller's; taking it again just replies
        // ok.
        if (holder_ && !holds) {
            error(id, op, tag, "lease_taken", "client " + std::to_string(holder_) + " holds the lease");
            return;
        }
        setLease(id, "taken");
        reply(id, op, tag, {});
        return;
    }
    if (op == "reconnect") {
        Job job;
        job.op = Job::Reconnect;
        submit(id, op, tag, std::move(job));
        return;
    }
    static const char *const holderOps[] = {"release", "move", "program", "jog", "alive", "jogend"};
    if (std::find_if(std::begin(holderOps), std::end(holderOps), [&](const char *o) { return op == o; }) ==
        std::end(holderOps)) {
        error(id, op, tag, "unknown_op", "no op \"" + op + "\"");
        return;
    }
    // The leaseholder only.
    if (!holds) {
        error(id, op, tag, "not_leaseholder",
              holder_ ? "client " + std::to_string(holder_) + " holds the lease" : "take the lease first");
        return;
    }
    if (op == "release") {
        setLease(0, "released");
        reply(id, op, tag, {});
        return;
    }
    // "alive" gets no reply, and does nothing when no jog runs.
    if (op == "alive") {
        if (jogging_)
            armJogWatchdog();
        return;
    }
    // A jogend with no jog still replies ok, so a page need not wait on a jog already ended by a
    // watchdog or STOP.
    if (op == "jogend") {
        if (!jogging_) {
            reply(id, op, tag, {});
            return;
        }
        const JogOwner whose = jogOwner();
        forgetJog();
        Job stop;
        stop.op = Job::Halt;
        submit(id, op, tag, std::move(stop), [this, whose](const Done &d) { jogStopped("jogend", d, whose); });
        return;
    }
    // Checked after release, alive and jogend, so those still work on a lost link; move, program
    // and jog are refused with the lost message.
    if (!linkUp_) {
        error(id, op, tag, "link_lost", lost_);
        return;
    }
    if (op == "move") {
        const auto target = integerField(m, "target", std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::max(), true, why);
        const auto speed = integerField(m, "speed", kLeastSpeed, kGreatestSpeed, false, why);
        const auto accel = integerField(m, "accel", kLeastAccel, kGreatestAccel, false, why);
        if (!why.empty()) {
            error(id, op, tag, "bad_args", why);
            return;
        }
        Job job;
        job.op = Job::Move;
        job.target = *target;
        job.speed = speed;
        job.accel = accel;
        submit(id, op, tag, std::move(job));
        return;
    }
    if (op == "program") {
        static const std::pair<const char *, char> actions[] = {{"run", '1'}, {"stop", '0'}, {"pause", '2'},
                                                                {"cont", '3'}};
        const auto a = m.find("action");
        char action = 0;
        for (const auto &[word, code] : actions)
            if (a != m.end() && a->is_string() && a->get<std::string>() == word)
                action = code;
        // An absent thread means -1, the whole program. The action check comes after it, so a bad
        // action's reason replaces a bad thread's.
        const auto thread = integerField(m, "thread", -1, 1, false, why);
        if (!action)
            why = "\"action\" is one of run, pause, cont, stop";
        if (!why.empty()) {
            error(id, op, tag, "bad_args", why);
            return;
        }
        Job job;
        job.op = Job::Program;
        job.action = action;
        job.thread = thread.value_or(-1);
        submit(id, op, tag, std::move(job));
        return;
    }
    // jog
    const auto dir = m.find("dir");
    // Only the exact strings "+" and "-" count; anything else leaves both false.
    const bool plus = dir != m.end() && dir->is_string() && dir->get<std::string>() == "+";
    const bool minus = dir != m.end() && dir->is_string() && dir->get<std::string>() == "-";
    const auto speed = integerField(m, "speed", kLeastSpeed, kGreatestSpeed, false, why);
    if (!plus && !minus)
        why = "\"dir\" is \"+\" or \"-\"";
    if (!why.empty()) {
        error(id, op, tag, "bad_args", why);
        return;
    }
    Job job;
    job.op = Job::Jog;
    job.positive = plus;
    job.speed = speed;
    // A jog that runs already keeps running when this one is turned away:
    // then it is stopped, never left without its watchdog.
    const bool earlier = jogging_;
    // Set before submitting, so the watchdog runs from now and status pushes already show the jog.
    jogging_ = true;
    jogTag_ = tag;
    jogDir_ = plus ? "+" : "-";
    jogSpeed_ = speed ? json(*speed) : json();
    armJogWatchdog();
    // Identifies this jog. If jog 4 is refused after jog 5 was sent, 4 ≠ jogNumber_ (5), so the
    // refusal leaves jog 5 alone.
    const uint64_t number = ++jogNumber_;
    if (!submit(id, op, tag, std::move(job), [this, number, earlier](const Done &d) {
            // A jog the device refused has nothing to watch but the one before it.
            if (!d.ok() && jogging_ && number == jogNumber_) {
                // With an earlier jog still moving the axis, a STOP goes out; without one nothing
                // moved, so the jog is only forgotten.
                if (earlier)
                    endJog("refused");
                else
                    forgetJog();
            }
        })) {
        // The same undo when the queue turned the jog away ("busy").
        if (earlier)
            endJog("refused");
        else
            forgetJog();
    }
}

std::string Pendant::statusMessage(uint64_t id) const
{
    // Built by hand so status_, already JSON text, is spliced without being parsed again. seq_
    // rises once per update().
    std::string s = "{\"type\":\"status\",\"seq\":" + std::to_string(seq_) + ",\"link\":\"" +
                    (linkUp_ ? "up" : "lost") + "\",\"lease\":{\"holder\":" +
                    (holder_ ? std::to_string(holder_) : "null") + ",\"yours\":" + (id == holder_ ? "true" : "false") +
                    "},\"jog\":";
    if (jogging_)
        s += json{{"dir", jogDir_}, {"speed", jogSpeed_}}.dump();
    else
        s += "null";
    s += ",\"moving\":";
    s += moving_ ? "true" : "false";
    // While the link is lost, the last reading is kept but not sent; the lost message is sent in
    // its place.
    if (linkUp_)
        s += ",\"status\":" + status_ + "}";
    else
        s += ",\"message\":" + json(lost_).dump(-1, ' ', false, json::error_handler_t::replace) + ",\"status\":null}";
    return s;
}

void Pendant::update(const Update &u)
{
    // status_ changes only while the link is up and lost_ only while it is lost, so the last
    // reading survives a loss.
    const bool wasUp = linkUp_;
    linkUp_ = u.linkUp;
    moving_ = u.moving;
    if (u.linkUp)
        status_ = u.status;
    else
        lost_ = u.message;
    // A lost link ends the jog: the device thread has stopped the axis as it
    // could, and the message says how that went.
    if (wasUp && !linkUp_ && jogging_) {
        forgetJog();
        jogStopped("link", Done{Done::LinkLost, lost_}, jogOwner());
    }
    ++seq_;
    // Flagged as status pushes, so a client may replace an older one it has not yet sent.
    for (auto &[id, m] : clients_)
        m.client->send(statusMessage(id), true);
}

void Pendant::stopForHttp(std::function<void(const Done &)> done) { requestStop("http", false, std::move(done)); }

void Pendant::requestStop(const json &by, bool all, std::function<void(const Done &)> answer)
{
    // STOP ends the jog too: its watchdog has nothing left to stop. Whether
    // the jog stopped is told when the device has answered the STOP.
    std::optional<JogOwner> jog;
    // The owner is captured before forgetJog, which ends the watchdog at once.
    if (jogging_) {
        jog = jogOwner();
        forgetJog();
    }
    Job job;
    job.op = all ? Job::StopAll : Job::Stop;
    job.done = [this, by, all, jog, answer](const Done &d) {
        asio::post(io_, [this, by, all, jog, answer, d] {
            if (jog)
                jogStopped("stop", d, *jog);
            // Answered for by the same STOP that waits already, which tells its own.
            if (d.kind != Done::Waiting) {
                json j{{"type", "stopped"}, {"op", all ? "stopall" : "stop"}, {"by", by}, {"ok", d.ok()}};
                if (!d.ok())
                    j["message"] = d.message;
                j["link"] = d.overLostLink ? "lost" : "up";
                broadcast(j);
            }
            answer(d);
        });
    };
    // A STOP is always taken (it never waits behind a full queue); only a
    // server that is ending turns it away.
    if (!worker_.submit(std::move(job))) {
        const Done ending{Done::Failed, "the server is ending"};
        if (jog)
            jogStopped("stop", ending, *jog);
        answer(ending);
    }
}

}  // namespace zenta::serve
