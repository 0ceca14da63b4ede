// How a device task ends: a value, never an exit or a throw. A task returns
// Result<T>: its value, or the Fault that stopped it. Each front-end turns a
// fault into what it shows: an exit status, a JSON object, an HTTP answer, a
// message box.
#pragma once

#include <nlohmann/json.hpp>

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace zenta::driver {

struct Fault {
    enum class Kind {
        BadInput,        // nothing was sent: the input cannot go to a device (a command too long for a frame)
        Refused,         // a guard refused the task before it moved anything ("Turn on USB Control to move.")
        Failed,          // the device refused, a file is invalid, a read-back differs
        NoSuchDevice,    // not listed, or the library cannot be loaded
        NoDeviceChosen,  // several devices and none (or more than one) named
        InUse,           // another program holds the device
        NoAnswer,        // the device stopped answering or the link went
        TimedOut,        // a wait ran out
        Interrupted,     // the caller's Waiter asked to stop (zentactl: a signal)
        Differs,         // a comparison found a difference: an answer, not a failure
    };
    Kind kind = Kind::Failed;
    // One line for people; may be empty for an interruption that says nothing more.
    std::string message;
    // What the task had found before it stopped (a reply, failing lines), as
    // keys a JSON answer carries beside the error.
    nlohmann::ordered_json detail = nlohmann::ordered_json::object();
    // Interrupted: the caller's code for why (Waiter::interrupted()).
    int interruption = 0;
    // Interrupted while merely waiting, with nothing of the task's own to
    // say: the caller picks the outcome (zentactl ends a watch in order).
    bool bareInterruption = false;
    // Failed with a compiler's line, to be shown as it is.
    bool plain = false;
};

inline Fault fault(Fault::Kind kind, std::string message, nlohmann::ordered_json detail = nlohmann::ordered_json::object())
{
    return Fault{kind, std::move(message), std::move(detail)};
}

// A task's value or its fault.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Fault f) : v_(std::in_place_index<1>, std::move(f)) {}
    explicit operator bool() const { return v_.index() == 0; }
    bool ok() const { return v_.index() == 0; }
    T &operator*() { assert(ok()); return std::get<0>(v_); }
    const T &operator*() const { assert(ok()); return std::get<0>(v_); }
    T *operator->() { return &**this; }
    const T *operator->() const { return &**this; }
    const Fault &fault() const & { assert(!ok()); return std::get<1>(v_); }
    Fault &&fault() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Fault> v_;
};

// A task that gives nothing but success.
struct Done {};
using Outcome = Result<Done>;
inline Outcome done() { return Done{}; }

}  // namespace zenta::driver

// Inside driver/: the value of `expr`, or the fault returned from the
// calling task. One name per statement: ZD_TRY(reply, s.ask("PX"));
#define ZD_CAT2(a, b) a##b
#define ZD_CAT(a, b) ZD_CAT2(a, b)
#define ZD_TRY(name, expr)                                \
    auto ZD_CAT(zd_r_, __LINE__) = (expr);               \
    if (!ZD_CAT(zd_r_, __LINE__))                        \
        return std::move(ZD_CAT(zd_r_, __LINE__)).fault(); \
    auto name = std::move(*ZD_CAT(zd_r_, __LINE__))
#define ZD_CHECK(expr)                                    \
    do {                                                  \
        auto zd_r_ = (expr);                              \
        if (!zd_r_)                                       \
            return std::move(zd_r_).fault();              \
    } while (0)
