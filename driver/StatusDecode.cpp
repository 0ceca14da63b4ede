/*
 * Turns raw device replies into typed status parts. Each reply that is present is decoded on its
 * own, so a caller fills only the replies it asked for. A reply that does not read as a number
 * leaves its part unset.
 */
#include "StatusDecode.h"

#include "Bits24.h"
#include "Numbers.h"

namespace StatusDecode {

using modTollan::BitAnd24;
using zenta::core::parseInt32;
using zenta::core::replyToInt32;

Status decode(const Replies &r)
{
    Status s;
    if (r.mst) {
        if (const auto m = replyToInt32(*r.mst)) {
            // Several bits set: the last test that matches wins.
            const char *state = "IDLE";
            // With MST 6, both the 2 and the 4 test match: ACCEL is set, then DECEL replaces it.
            if (BitAnd24(*m, 1) == 1)
                state = "CONST";
            if (BitAnd24(*m, 2) == 2)
                state = "ACCEL";
            if (BitAnd24(*m, 4) == 4)
                state = "DECEL";
            s.motionState = state;
            const int32_t c = modTollan::ShiftRight(*m, 3);
            // Because 21 is mapped to 0 here, currentTenths never holds 21.
            s.currentTenths = c == 21 ? 0 : c;  // 21 stands for no current
        }
    }
    if (r.di)
        if (const auto d = replyToInt32(*r.di)) {
            std::array<bool, 6> in{};
            // Bit i of the DI word gives input DI(i+1); only the low six bits are read.
            for (int bit = 0; bit < 6; ++bit)
                in[bit] = BitAnd24(*d, 1 << bit) != 0;
            s.inputs = in;
        }
    if (r.dout)
        if (const auto o = replyToInt32(*r.dout))
            s.outputs = std::array<bool, 2>{BitAnd24(*o, 1) != 0, BitAnd24(*o, 2) != 0};
    if (r.eo)
        if (const auto e = replyToInt32(*r.eo))
            s.outputEnabled = BitAnd24(*e, 1) != 0;
    if (r.ai)
        s.analogInput = replyToInt32(*r.ai);
    if (r.mm)
        s.moveMode = *r.mm == "0" ? "ABS" : "INC";
    if (r.sastat)
        s.programState = replyToInt32(*r.sastat);
    for (int t = 0; t < 2; ++t)
        if (r.threadState[t])
            s.threadState[t] = parseInt32(*r.threadState[t]);
    return s;
}

std::string programStateText(int32_t code)
{
    // Code 3 and every code above 4 give empty text, which stateWord in Status.cpp shows as
    // "unknown".
    switch (code) {
    case 0: return "Idle";
    case 1: return "Running";
    case 2: return "Paused";
    case 4: return "Errored";
    default: return {};
    }
}

}  // namespace StatusDecode
