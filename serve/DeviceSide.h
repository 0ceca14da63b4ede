// What the server asks of the device it holds: the shared device tasks,
// each answering with a value. Only the device thread (Worker) calls it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

namespace zenta::serve {

struct Done {
    // Waiting: the same STOP waits to go out already, and answers for this one.
    enum Kind { Ok, Refused, LinkLost, Failed, Waiting };
    Kind kind = Ok;
    std::string message;
    // A STOP that went on a link marked lost, by the bounded attempt of
    // DeviceSide::stopUnheld.
    bool overLostLink = false;
    bool ok() const { return kind == Ok; }
};

struct Reading {
    Done done;
    nlohmann::ordered_json status;  // the object of `zentactl status --json`
    bool threadsLive = false;       // a thread runs or is paused
};

class DeviceSide {
public:
    virtual ~DeviceSide() = default;
    virtual std::string name() const = 0;
    virtual std::string serial() const = 0;

    virtual Reading read() = 0;
    // STOP alone: "STOP" and nothing before it, whatever the control mode
    // (no "PA", no speed); a refusal says what the device answered.
    virtual Done stop() = 0;
    // Stop all: "SR=0", "ABORT", "STOP" and nothing else, each sent whatever
    // the one before answered: the programs, then the axis.
    virtual Done stopAll() = 0;
    // The same (`all`: stop all) on a link marked lost: the device reached
    // once as a shell's `zentactl stop` reaches it, the commands sent, and
    // the device let go again. Ok when they arrived and the device took
    // them; LinkLost, saying how far it got, when they did not.
    virtual Done stopUnheld(bool all) = 0;
    virtual Done move(int32_t target, std::optional<int32_t> speed, std::optional<int32_t> accel) = 0;
    virtual Done jog(bool positive, std::optional<int32_t> speed) = 0;
    // action: '1' run, '0' stop, '2' pause, '3' continue; thread 0, 1 or -1 for the whole program.
    virtual Done program(char action, int thread) = 0;
    // Whether the axis runs because the server set it moving: a link that
    // fails meanwhile gets the bounded STOP over a new connection first, and
    // its LinkLost message says how that went.
    virtual void setMoving(bool moving) = 0;
    // Lets the device go (and its door) once the link is marked lost, so
    // that a shell reaches the device directly meanwhile.
    virtual void letGo() = 0;
    // Takes the device up again after a lost link (the door made afresh).
    virtual Done reopen() = 0;

    // Whether a STOP waits behind the task under way (called on any thread,
    // under the queue's lock): the task gives way, so STOP is the next exchange.
    virtual void stopWaiting(bool waiting) = 0;

    // The door beside the held device: its descriptors to wait on, and
    // what is ready served without waiting.
    virtual void watchDoor(std::vector<pollfd> &fds) = 0;
    virtual void serveDoor() = 0;
};

}  // namespace zenta::serve
