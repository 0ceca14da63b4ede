#include "Link.h"

#include "Exit.h"
#include "Signals.h"
#include "ToolFiles.h"

namespace zentactl {

Link::Link()
{
    session_ = value(zenta::driver::Session::load(zenta::tools::ownFolder() + "/libTollanCom.so", signalWaiter()));
}

Link::~Link()
{
    // The door first, so that nobody comes to it while the device is let go.
    if (service() == &door_)
        setService(nullptr);
}

std::vector<Listed> Link::list(const std::optional<std::string> &serial) { return value(session_->list(serial)); }

Listed Link::choose(const std::string &choice, bool bySerial) { return value(session_->choose(choice, bySerial)); }

Listed Link::choose(const std::string &choice, const std::vector<Listed> &devices)
{
    return value(session_->choose(choice, devices));
}

void Link::open(const std::string &choice, double retrySeconds, bool throughDoor, bool bySerial)
{
    value(session_->open({choice, retrySeconds, throughDoor, bySerial}));
    // Other zentactl processes are served at our door whenever we wait.
    setService(&door_);
}

void Link::Door::watch(std::vector<pollfd> &fds)
{
    if (auto *d = link_.session_->door())
        d->watch(fds);
}

void Link::Door::serve()
{
    if (auto *d = link_.session_->door())
        d->serve();
}

std::string Link::ask(const std::string &command) { return value(session_->ask(command)); }

void Link::set(const std::string &command) { value(session_->set(command)); }

zenta::device::Device &Link::raw() { return *value(session_->raw()); }

}  // namespace zentactl
