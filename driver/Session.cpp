#include "Session.h"

#include "DeviceName.h"
#include "DeviceText.h"
#include "Numbers.h"
#include "zenta/lang/transfer.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <time.h>

namespace zenta::driver {

namespace dev = zenta::device;
using Clock = std::chrono::steady_clock;

namespace {

std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

std::string described(const std::vector<Listed> &devices)
{
    // Identical units share a name: their serials tell them apart, as they
    // do a device whose name could not be asked.
    const auto shared = [&](const Listed &d) {
        return std::count_if(devices.begin(), devices.end(), [&](const Listed &e) { return e.name == d.name; }) > 1;
    };
    std::string s;
    for (const Listed &d : devices)
        s += (s.empty() ? "" : ", ") + utf8(d.name) + " (#" + std::to_string(d.index) +
             (shared(d) || !d.unnamed.empty() ? ", serial " + utf8(d.serial) : std::string()) +
             (d.unnamed.empty() ? std::string() : ": " + d.unnamed) + ")";
    return s;
}

std::string productString(dev::Library &lib, int32_t index, int32_t selector)
{
    char buffer[TOLLANCOM_PRODUCT_BUFFER] = {};
    if (lib.getProductString(index, buffer, selector) != 1)
        return {};
    return std::string(buffer, ::strnlen(buffer, sizeof buffer - 1));
}

// A wait that no signal cuts short: the STOP of a failed link is tried for
// its whole time.
void nap(int ms)
{
    const timespec t{0, static_cast<long>(ms) * 1000000L};
    ::nanosleep(&t, nullptr);
}

// An open that failed after the whole grant time found a device that takes
// no connection (stopped, hung); one turned away at once, a busy one.
constexpr auto kSilentOpen = std::chrono::milliseconds(kExchangeTimeoutMs - 250);
// How long another program's listing may hold a device to ask its name.
constexpr auto kNameAskGrace = std::chrono::milliseconds(kExchangeTimeoutMs + 500);

using Kind = Fault::Kind;

}  // namespace

Result<std::unique_ptr<Session>> Session::load(const std::string &libraryPath, Waiter &waiter)
{
    std::unique_ptr<Session> s(new Session(waiter));
    if (const std::string why = s->lib_.load(libraryPath); !why.empty())
        return fault(Kind::NoSuchDevice, "the device library cannot be loaded: " + why);
    return s;
}

Session::~Session()
{
    // The door first, so that nobody comes to it while the device is let go.
    door_.reset();
    remote_.reset();
    open_.reset();
}

std::string Session::name() const { return utf8(chosen_.name); }

Service *Session::door() { return door_.get(); }

Fault Session::interrupted(std::string message)
{
    Fault f{Kind::Interrupted, std::move(message)};
    f.interruption = waiter_.interrupted();
    return f;
}

Result<std::vector<Listed>> Session::list(const std::optional<std::string> &serial)
{
    int32_t count = 0;
    // The library says on standard error why it lists nothing, if it knows.
    if (lib_.getNumDevices(&count) != 1)
        return fault(Kind::NoSuchDevice, "the device library lists no devices");
    std::vector<Listed> devices;
    std::vector<std::string> serials;
    for (int32_t i = 0; i < count; ++i)
        serials.push_back(productString(lib_, i, 1));
    // A device asked its name answers within an exchange's time, or not at all.
    lib_.setTimeouts(kExchangeTimeoutMs, kExchangeTimeoutMs);
    for (int32_t i = 0; i < count; ++i) {
        const std::string product = productString(lib_, i, 0);
        if (upper(product).find("CFG") == std::string::npos)
            continue;
        // Naming a device may open it: a device of a line names only its
        // own, never holding another while that one's zentactl opens it.
        const std::string &own = serials[static_cast<std::size_t>(i)];
        if (serial && own != *serial)
            continue;
        // A product string that names no device has the device asked "DN";
        // one that cannot be asked keeps its product string for a name.
        dev::DeviceName name = dev::nameOfListed(lib_, i, product);
        // Held by another zentactl, it is asked through that one's door, so
        // that it can be stopped by its name; not when its serial, which
        // names the door, is another device's too.
        if (name.from == dev::DeviceName::From::Busy && std::count(serials.begin(), serials.end(), own) == 1)
            if (const auto door = DoorClient::connect(doorPath(own))) {
                std::optional<Fault> stopped;
                const dev::DeviceName answered = dev::nameOf(product, [&](std::string_view command) {
                    if (stopped)
                        return dev::Reply{dev::Outcome::Silent, {}};
                    auto r = door->exchange(std::string(command), &waiter_, door_.get());
                    if (!r) {
                        stopped = std::move(r).fault();
                        return dev::Reply{dev::Outcome::Silent, {}};
                    }
                    return r->answer == Door::Answered ? dev::Reply{dev::Outcome::Answered, r->text}
                                                       : dev::Reply{dev::Outcome::Silent, {}};
                });
                if (stopped)
                    return std::move(*stopped);
                if (answered.known())
                    name = answered;
            }
        devices.push_back({i, name.known() ? name.name : product, product, own, name.why()});
    }
    return devices;
}

int32_t Session::indexOf(const std::string &serial, int *carriers)
{
    int32_t count = 0, index = -1;
    int found = 0;
    if (!serial.empty() && lib_.getNumDevices(&count) == 1)
        for (int32_t i = 0; i < count; ++i)
            if (productString(lib_, i, 1) == serial && found++ == 0)
                index = i;
    if (carriers)
        *carriers = found;
    // A serial that several devices carry finds none of them for sure.
    return found == 1 ? index : -1;
}

std::string Session::holder()
{
    const int32_t index = indexOf(chosen_.serial);
    return index < 0 ? std::string() : utf8(productString(lib_, index, 2));
}

Result<Listed> Session::choose(const std::string &argument, bool bySerial)
{
    if (!bySerial) {
        ZD_TRY(devices, list());
        return choose(argument, devices);
    }
    // A device of a line, fixed by its serial as the library gave it: never
    // taken for another's name.
    ZD_TRY(devices, list(argument));
    if (devices.empty())
        return fault(Kind::NoSuchDevice, "no device with serial " + utf8(argument) + " is listed");
    if (devices.size() > 1)
        return fault(Kind::NoDeviceChosen,
                     "serial " + utf8(argument) + " is shared by " + std::to_string(devices.size()) +
                         " devices: " + described(devices) +
                         "; a line finds its devices by serial, so choose one of these alone, by its index");
    return devices.front();
}

Result<Listed> Session::choose(const std::string &argument, const std::vector<Listed> &devices)
{
    // Product strings are Latin-1; a name that has none cannot be one of them.
    const std::string choice = latin1Argument(argument, nullptr).value_or(std::string());
    std::vector<Listed> matches;
    if (argument.empty()) {
        if (devices.empty())
            return fault(Kind::NoSuchDevice, "no device is listed");
        if (devices.size() > 1)
            return fault(Kind::NoDeviceChosen, "several devices are listed, choose one with -d: " + described(devices));
        matches = devices;
    } else if (!choice.empty() && choice[0] == '#') {
        const auto n = strictInt32(std::string_view(choice).substr(1));
        for (const Listed &d : devices)
            if (n && d.index == *n)
                matches.push_back(d);
    } else {
        // A name in any case, or a product string or a serial exactly.
        for (const Listed &d : devices)
            if (sameWord(d.name, choice) || d.product == choice || (!choice.empty() && d.serial == choice))
                matches.push_back(d);
    }
    if (matches.empty())
        return fault(Kind::NoSuchDevice, "no device " + argument + " is listed" +
                                             (devices.empty() ? std::string() : "; listed: " + described(devices)));
    if (matches.size() > 1)
        return fault(Kind::NoDeviceChosen, argument + " names " + std::to_string(matches.size()) +
                                               " devices, choose one by its index: " + described(matches));
    return matches.front();
}

Outcome Session::open(const Choice &c)
{
    ZD_TRY(chosen, choose(c.device, c.bySerial));
    chosen_ = std::move(chosen);
    const std::string name = utf8(chosen_.name);

    lib_.setTimeouts(kExchangeTimeoutMs, kExchangeTimeoutMs);
    const auto retry = std::chrono::milliseconds(static_cast<long long>(c.retrySeconds * 1000));
    // A device whose product string names none is opened for a moment by
    // whoever lists it, to ask its name: busy for that long is not in use.
    const bool askedByListings = !zenta::lang::deviceNameIn(chosen_.product);
    const auto deadline = Clock::now() + (askedByListings ? std::max(retry, kNameAskGrace) : retry);
    const auto pause = std::chrono::milliseconds(50);
    // From here the device is its serial: every attempt finds its index anew.
    int32_t index = chosen_.index;
    bool silent = false;
    for (bool first = true;; first = false) {
        int carriers = 1;
        if (!first)
            index = indexOf(chosen_.serial, &carriers);
        if (index >= 0) {
            const auto tried = Clock::now();
            int32_t handle = 0;
            if (lib_.open(index, &handle) != 0) {
                hold(handle);
                return done();
            }
            silent = Clock::now() - tried >= kSilentOpen;
            if (!silent && c.throughDoor) {
                if (first)
                    indexOf(chosen_.serial, &carriers);
                // The door of a serial that several devices carry may be another's.
                if (carriers == 1)
                    remote_ = DoorClient::connect(doorPath(chosen_.serial));
                if (remote_)
                    return done();
            }
        }
        if (waiter_.interrupted())
            return interrupted();
        if (Clock::now() + pause > deadline)
            break;
        pauseFor(waiter_, pause, door_.get());
    }
    if (waiter_.interrupted())
        return interrupted();
    // A device that went away is no longer listed; one that is listed and
    // did not take us was held by another program, unless it let the grant
    // time out: then it does not answer at all.
    int carriers = 0;
    indexOf(chosen_.serial, &carriers);
    if (carriers == 0)
        return fault(Kind::NoSuchDevice, "device " + name + " went away");
    if (silent)
        return fault(Kind::NoAnswer, "device " + name + " does not answer (it took no connection within " +
                                         secondsText(kExchangeTimeoutMs / 1000.0) + " s)");
    const std::string by = holder();
    if (carriers > 1)
        return fault(Kind::InUse, "device " + name + " is in use by " + (by.empty() ? "another program" : by) +
                                      "; its serial " + utf8(chosen_.serial) + " is shared by " +
                                      std::to_string(carriers) +
                                      " devices, so it is not looked for again by it, nor reached through a door");
    return fault(Kind::InUse, "device " + name + " is in use by " +
                                  (by.empty() ? "another program (the panel or a loader)" : by) +
                                  (retry.count() ? "; it stayed busy for the " + secondsText(c.retrySeconds) + " s of --retry"
                                                 : "; --retry S waits for it up to S seconds"));
}

Outcome Session::reopen(std::chrono::milliseconds within)
{
    if (chosen_.serial.empty())
        return fault(Kind::NoSuchDevice, "no device was chosen");
    moving_ = false;
    remote_.reset();
    open_.reset();
    lib_.setTimeouts(kExchangeTimeoutMs, kExchangeTimeoutMs);
    ZD_TRY(opened, openDirect(within));
    if (opened)
        return done();
    int carriers = 0;
    indexOf(chosen_.serial, &carriers);
    if (carriers == 0)
        return fault(Kind::NoSuchDevice, "device " + name() + " went away");
    const std::string by = holder();
    return fault(Kind::InUse, "device " + name() + " is in use by " + (by.empty() ? "another program" : by));
}

void Session::hold(int32_t handle)
{
    open_ = std::make_unique<dev::Device>(lib_, handle);
    // A door whose file another holder replaced meanwhile (a shell's zentactl
    // while our link was lost) reaches nobody any more: it is made afresh.
    if (door_ && door_->ownsItsPath())
        return;
    door_.reset();
    door_ = std::make_unique<DoorServer>(doorPath(chosen_.serial), [this](const std::string &command) {
        return open_ ? open_->exchange(command) : dev::Reply{dev::Outcome::Lost, {}};
    });
}

void Session::letGo()
{
    moving_ = false;
    // The door first, so that nobody comes to it while the device is let go.
    door_.reset();
    remote_.reset();
    open_.reset();
}

Result<std::vector<std::string>> Session::sendUnheld(const std::vector<std::string> &commands)
{
    letGo();
    // One bound for the whole attempt, the open and every command together:
    // whoever waits on it (a server's SIGTERM) waits that long at most.
    constexpr int kWithinMs = 2 * kExchangeTimeoutMs;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWithinMs);
    const auto bounded = [&] {
        const int bound = std::max(std::min(msLeft(deadline), kExchangeTimeoutMs), 50);
        lib_.setTimeouts(bound, bound);
    };
    struct TimeoutsBack {
        dev::Library &lib;
        ~TimeoutsBack() { lib.setTimeouts(kExchangeTimeoutMs, kExchangeTimeoutMs); }
    } back{lib_};
    bounded();
    const std::string lost = "the link to " + name() + " is lost; ";
    std::vector<std::string> replies;
    const auto notAnswered = [&](const std::string &command, const std::string &how) {
        std::string what = lost + how + ", but \"" + utf8(command) + "\" was not " +
                           (msLeft(deadline) > 0 ? "answered"
                                                 : "answered within the " + secondsText(kWithinMs / 1000.0) +
                                                       " s allowed");
        for (std::size_t i = 0; i < replies.size(); ++i)
            what += (i ? ", \"" : " (\"") + utf8(commands[i]) + "\" was" + (i + 1 == replies.size() ? ")" : "");
        return fault(Kind::NoAnswer, what);
    };
    int carriers = 0;
    const int32_t index = indexOf(chosen_.serial, &carriers);
    if (index < 0)
        return fault(Kind::NoAnswer, lost + (carriers ? "its serial is shared by several devices"
                                                       : std::string("it is not listed")) +
                                         ": nothing was sent");
    const auto tried = Clock::now();
    int32_t handle = 0;
    if (lib_.open(index, &handle) != 0) {
        // Closed again when it goes out of scope: the link stays given up.
        dev::Device device(lib_, handle);
        for (const std::string &command : commands) {
            if (msLeft(deadline) <= 0)
                return notAnswered(command, "reached it again");
            bounded();
            const dev::Reply r = device.exchange(command);
            if (!r.answered())
                return notAnswered(command, "reached it again");
            replies.push_back(r.text);
        }
        return replies;
    }
    if (Clock::now() - tried >= kSilentOpen)
        return fault(Kind::NoAnswer, lost + "it took no connection within " +
                                         secondsText(kExchangeTimeoutMs / 1000.0) + " s: nothing was sent");
    // Held by another zentactl meanwhile: its door passes the stops.
    const auto door = DoorClient::connect(doorPath(chosen_.serial));
    if (!door) {
        const std::string by = holder();
        return fault(Kind::NoAnswer, lost + "it is in use by " +
                                         (by.empty() ? std::string("another program") : by) + ": nothing was sent");
    }
    for (const std::string &command : commands) {
        // Its holder's exchange under way, then ours, within what is left.
        const int left = msLeft(deadline);
        if (left <= 0)
            return notAnswered(command, "reached it through the zentactl that holds it");
        const auto r = door->exchange(command, nullptr, nullptr, left);
        if (!r || r->answer != Door::Answered)
            return notAnswered(command, "reached it through the zentactl that holds it");
        replies.push_back(r->text);
    }
    return replies;
}

Result<bool> Session::openDirect(std::chrono::milliseconds within)
{
    const auto deadline = Clock::now() + within;
    for (;;) {
        const int32_t index = indexOf(chosen_.serial);
        int32_t handle = 0;
        if (index >= 0 && lib_.open(index, &handle) != 0) {
            hold(handle);
            return true;
        }
        if (waiter_.interrupted()) {
            Fault f = interrupted();
            f.bareInterruption = true;
            return f;
        }
        if (Clock::now() >= deadline)
            return false;
        pauseFor(waiter_, std::chrono::milliseconds(50), door_.get());
    }
}

Result<dev::Device *> Session::raw()
{
    if (!open_)
        return fault(Kind::InUse, "device " + utf8(chosen_.name) + " is in use by " + holder());
    return open_.get();
}

Result<dev::Reply> Session::exchange(const std::string &command)
{
    if (remote_) {
        ZD_TRY(r, remote_->exchange(command, &waiter_, door_.get()));
        switch (r.answer) {
        case Door::Answered: return dev::Reply{dev::Outcome::Answered, r.text};
        case Door::Silent: return dev::Reply{dev::Outcome::Silent, {}};
        case Door::Refused: {
            const std::string by = holder();
            return fault(Kind::InUse, "device " + utf8(chosen_.name) + " is in use by " +
                                          (by.empty() ? "another zentactl" : by) +
                                          ", which passes on only stop, status and variable reads");
        }
        case Door::Lost: break;
        }
        if (r.timedOut) {
            const std::string by = holder();
            return fault(Kind::NoAnswer, "device " + utf8(chosen_.name) + " is held by " +
                                             (by.empty() ? "another zentactl" : by) + ", which did not pass \"" +
                                             utf8(command) + "\" on within " + secondsText(kDoorAnswerMs / 1000.0) +
                                             " s");
        }
        // The holder went, or its link did: the device itself, if it can be had.
        remote_.reset();
        ZD_TRY(opened, openDirect(std::chrono::milliseconds(kExchangeTimeoutMs)));
        if (!opened)
            return dev::Reply{dev::Outcome::Lost, {}};
    }
    if (!open_)
        return dev::Reply{dev::Outcome::Lost, {}};
    // Whoever waits at our door goes first, between our exchanges.
    if (door_)
        door_->serve();
    return open_->exchange(command);
}

Fault Session::noAnswer(const std::string &command, const dev::Reply &reply)
{
    std::string what = reply.outcome == dev::Outcome::Lost
                           ? "the link to " + utf8(chosen_.name) + " was lost (at \"" + utf8(command) + "\")"
                           : utf8(chosen_.name) + " stopped answering (no reply to \"" + utf8(command) + "\")";
    if (moving_) {
        moving_ = false;
        what += rescueStop();
    }
    return fault(Kind::NoAnswer, what);
}

std::string Session::rescueStop()
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRescueMs);
    const std::string within = secondsText(kRescueMs / 1000.0);
    std::string outcome = "; STOP could not be sent again within " + within + " s: the axis may still be moving";
    // The old connection cannot be trusted: STOP goes over a new one.
    open_.reset();
    remote_.reset();
    for (;;) {
        const int left = msLeft(deadline);
        if (left <= 0)
            break;
        // Short tries, each sent again: a device that comes back within the
        // bound gets a STOP, whenever in it that is.
        const int bound = std::max(std::min(left, kRescueTryMs), 50);
        lib_.setTimeouts(bound, bound);
        if (!open_) {
            const int32_t index = indexOf(chosen_.serial);
            if (index >= 0) {
                const auto tried = Clock::now();
                int32_t handle = 0;
                if (lib_.open(index, &handle) != 0) {
                    open_ = std::make_unique<dev::Device>(lib_, handle);
                } else if (Clock::now() - tried < std::chrono::milliseconds(bound / 2)) {
                    // Turned away at once, so taken meanwhile by another
                    // zentactl: its door passes STOP.
                    if (auto door = DoorClient::connect(doorPath(chosen_.serial))) {
                        const auto r = door->exchange("STOP", nullptr, nullptr, std::max(msLeft(deadline), 200));
                        if (r && r->answer == Door::Answered && r->text == "OK") {
                            outcome = "; reached it again through the zentactl that holds it now and sent STOP, "
                                      "which it took";
                            break;
                        }
                    }
                }
            }
        }
        if (open_) {
            const dev::Reply r = open_->exchange("STOP");
            if (r.answered()) {
                outcome = r.text == "OK" ? "; reached it again and sent STOP, which it took"
                                         : "; reached it again and sent STOP, which it refused (\"" + utf8(r.text) +
                                               "\"): the axis may still be moving";
                break;
            }
            outcome = "; reached it again, but STOP was not answered within " + within +
                      " s: the axis may still be moving";
            if (r.outcome == dev::Outcome::Lost)
                open_.reset();
            else
                continue;  // the exchange waited its bound already
        }
        nap(std::min(50, std::max(msLeft(deadline), 1)));
    }
    lib_.setTimeouts(kExchangeTimeoutMs, kExchangeTimeoutMs);
    return outcome;
}

void Session::stopIfMoving()
{
    if (!moving_)
        return;
    moving_ = false;
    if (open_)
        open_->exchange("STOP");
}

Result<std::string> Session::ask(const std::string &command)
{
    // Commands are checked where they are made; this only keeps a cut one off the wire.
    if (command.size() > TOLLANCOM_FRAME)
        return fault(Kind::BadInput, "\"" + utf8(command) + "\" is longer than the 64 characters of a frame");
    ZD_TRY(reply, exchange(command));
    if (!reply.answered())
        return noAnswer(command, reply);
    return std::move(reply.text);
}

Outcome Session::set(const std::string &command)
{
    ZD_TRY(reply, ask(command));
    if (reply != "OK")
        return fault(Kind::Failed, utf8(chosen_.name) + " refused \"" + utf8(command) + "\": " +
                                       (reply.empty() ? std::string("(empty reply)") : utf8(reply)));
    return done();
}

Result<int32_t> Session::readNumber(const std::string &command)
{
    ZD_TRY(reply, ask(command));
    const auto v = zenta::core::parseInt32(reply);
    if (!v)
        return fault(Kind::Failed,
                     name() + " gave an unreadable reply to \"" + command + "\": \"" + utf8(reply) + "\"");
    return *v;
}

}  // namespace zenta::driver
