// zentactl's way to a device: the shared session (Session.h) loaded from
// zentactl's own folder, whose faults end the program with their exit
// status (Exit.h).
#pragma once

#include "Session.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentactl {

using zenta::driver::Listed;
using zenta::driver::kExchangeTimeoutMs;
using zenta::driver::kRescueMs;

class Link {
public:
    // Loads libTollanCom.so from zentactl's own folder.
    Link();
    ~Link();

    std::vector<Listed> list(const std::optional<std::string> &serial = std::nullopt);
    Listed choose(const std::string &choice, bool bySerial = false);
    Listed choose(const std::string &choice, const std::vector<Listed> &devices);
    void open(const std::string &choice, double retrySeconds, bool throughDoor = false, bool bySerial = false);
    const Listed &device() const { return session_->device(); }

    std::string ask(const std::string &command);
    void set(const std::string &command);
    zenta::device::Device &raw();
    zenta::driver::Session &session() { return *session_; }

private:
    // The session's door, whenever it has one (it may open one later, when
    // the holder it went through goes): served while zentactl waits.
    class Door final : public zenta::driver::Service {
    public:
        explicit Door(Link &l) : link_(l) {}
        void watch(std::vector<pollfd> &fds) override;
        void serve() override;

    private:
        Link &link_;
    };
    std::unique_ptr<zenta::driver::Session> session_;
    Door door_{*this};
};

}  // namespace zentactl
