#include "Exit.h"

#include "Signals.h"

namespace zentactl {

int statusOf(const zenta::driver::Fault &f)
{
    using Kind = zenta::driver::Fault::Kind;
    switch (f.kind) {
    case Kind::BadInput: return BadArguments;
    case Kind::Refused:
    case Kind::Failed: return Failed;
    case Kind::NoSuchDevice: return NoSuchDevice;
    case Kind::NoDeviceChosen: return NoDeviceChosen;
    case Kind::InUse: return InUse;
    case Kind::NoAnswer: return NoAnswer;
    case Kind::TimedOut: return TimedOut;
    case Kind::Differs: return Differs;
    case Kind::Interrupted:
        // A wait that a signal merely ended: a watch or a jog ends in order.
        return f.bareInterruption ? signalStatus() : 128 + f.interruption;
    }
    return Failed;
}

void fail(zenta::driver::Fault f)
{
    throw Stop{statusOf(f), std::move(f.message), f.plain, std::move(f.detail)};
}

}  // namespace zentactl
