// One device as every front-end reaches it: libTollanCom loaded by path,
// the devices it lists as the panel's selection window does, the one a
// choice names, opened by serial and held for the whole session with its
// door (Hold.h) open to zentactl processes, and exchanges whose failures
// come back as faults.
//
// A device is chosen once, and from then on known by its serial: opened,
// and opened again, by serial, never by an index that a new listing may
// shift. One that another zentactl holds may be reached through that one's
// door for what passes it (stop, status, variable reads).
//
// Thread rule: a Session, its door and everything a task does with it
// belong to the one thread that made it.
#pragma once

#include "DeviceLink.h"
#include "Fault.h"
#include "Hold.h"
#include "Waiter.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zenta::driver {

struct Listed {
    int32_t index = 0;    // the library's index, as the selection window shows it
    std::string name;     // "CFGnn" as the product string names it, else as "DN" answers;
                          // the product string when neither can say
    std::string product;  // the whole product string (Latin-1)
    std::string serial;   // the device's serial: the same device whatever its index
    std::string unnamed;  // why the name is not known (busy, silent); empty when it is
};

// How a device is chosen and opened.
struct Choice {
    std::string device;         // a name, a product string, a serial or #N; empty: the only device listed
    double retrySeconds = 0;    // a device another program holds is tried again this long
    bool throughDoor = false;   // a device another zentactl holds is reached through its door
    bool bySerial = false;      // `device` is a serial and nothing else (a device of a line)
};

// How long one exchange, and the grant of a connection, may take.
inline constexpr int kExchangeTimeoutMs = 2000;
// How long a link that failed while the axis moves is tried again for STOP.
inline constexpr int kRescueMs = 2000;
// Within it, how long one STOP waits for its answer before it goes again.
inline constexpr int kRescueTryMs = 250;

class Session {
public:
    // Loads libTollanCom from `libraryPath`. `waiter` outlives the session:
    // every wait asks it whether to stop, and serves the door through it.
    static Result<std::unique_ptr<Session>> load(const std::string &libraryPath, Waiter &waiter);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The devices whose product string holds "CFG", in the library's order;
    // with `serial`, only the device of that serial.
    Result<std::vector<Listed>> list(const std::optional<std::string> &serial = std::nullopt);
    // The one device `choice` names (NoSuchDevice, NoDeviceChosen).
    Result<Listed> choose(const std::string &choice, bool bySerial = false);
    // The same from a listing already made (not by serial).
    Result<Listed> choose(const std::string &choice, const std::vector<Listed> &devices);

    // Chooses and opens; held until the session ends.
    Outcome open(const Choice &choice);
    // The device chosen before, opened again by its serial: after a lost
    // link, when someone asks (never by itself).
    Outcome reopen(std::chrono::milliseconds within = std::chrono::milliseconds(kExchangeTimeoutMs));
    // Lets the device go, and its door with it: a link given up for lost is
    // held by nobody, so that a shell reaches the device directly. Only
    // reopen() takes it up again.
    void letGo();
    // For a link given up for lost: the device reached once as a shell's
    // zentactl reaches it (by its serial, with the grant and each reply
    // bounded by the exchange time-out; or through the door of another
    // zentactl that holds it), `commands` sent in turn whatever each one
    // before answered, and the device let go again; all of it within twice
    // the exchange time-out, nothing sent after that. The replies; NoAnswer,
    // saying how far it got, when the device or a reply was not reached.
    Result<std::vector<std::string>> sendUnheld(const std::vector<std::string> &commands);
    // Whether exchanges can go out (held, or through another's door).
    bool isOpen() const { return open_ || remote_; }
    // Whether this session holds the device (and serves its door).
    bool holds() const { return open_ != nullptr; }
    const Listed &device() const { return chosen_; }
    // The device's name as UTF-8, for messages and JSON.
    std::string name() const;

    // One exchange; the reply (Latin-1). A device that does not answer is
    // NoAnswer (after the rescue STOP, if the axis was set moving).
    Result<std::string> ask(const std::string &command);
    // A set command: anything but "OK" is Failed.
    Outcome set(const std::string &command);
    // A reply that must be a whole 32-bit number (Failed otherwise).
    Result<int32_t> readNumber(const std::string &command);
    // The open device itself, for the exchanges of a transfer (InUse when
    // reached only through another's door).
    Result<zenta::device::Device *> raw();
    // The fault of a device that does not answer `command`; if the axis was
    // set moving, STOP is tried first over a new connection, within
    // kRescueMs, and sent again every kRescueTryMs until one is answered.
    Fault noAnswer(const std::string &command, const zenta::device::Reply &reply);

    // While a task has the axis moving: a link that fails then is reached
    // again for STOP (noAnswer), and the task never ends without one.
    void setMoving(bool moving) { moving_ = moving; }
    bool moving() const { return moving_; }
    // STOP without judging its reply, if the axis is still ours to stop:
    // for an end that unwinds (an interruption, a time-out, a fault).
    void stopIfMoving();

    // The door of the held device (null when none): a caller that idles
    // between tasks serves it in its own waits.
    Service *door();
    Waiter &waiter() { return waiter_; }
    // The fault of an interruption the waiter reports, saying `message`.
    Fault interrupted(std::string message = {});

private:
    Session(Waiter &waiter) : waiter_(waiter) {}
    int32_t indexOf(const std::string &serial, int *carriers = nullptr);
    std::string holder();
    Result<bool> openDirect(std::chrono::milliseconds within);
    void hold(int32_t handle);
    std::string rescueStop();
    Result<zenta::device::Reply> exchange(const std::string &command);

    Waiter &waiter_;
    zenta::device::Library lib_;
    Listed chosen_;
    std::unique_ptr<zenta::device::Device> open_;
    std::unique_ptr<DoorServer> door_;    // ours, while we hold the device
    std::unique_ptr<DoorClient> remote_;  // another holder's, when we go through it
    bool moving_ = false;
};

}  // namespace zenta::driver
