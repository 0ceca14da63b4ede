// status, wait and list: what the main window shows, read in one go.
#include "Commands.h"
#include "Exit.h"
#include "Signals.h"
#include "Text.h"

#include "Status.h"


namespace zentactl {

using json = nlohmann::ordered_json;

void listDevices(Context &c)
{
    json devices = json::array();
    std::string text;
    for (const Listed &d : c.library().list()) {
        // A name that could not be asked is shown as unknown, with why.
        const bool named = d.unnamed.empty();
        json device{{"index", d.index}, {"name", named ? json(utf8(d.name)) : json()}, {"product", utf8(d.product)},
                    {"serial", utf8(d.serial)}};
        if (!named)
            device["unnamed"] = d.unnamed;
        devices.push_back(device);
        text += (text.empty() ? "" : "\n") + std::to_string(d.index) + "\t" + (named ? utf8(d.name) : "?") + "\t" +
                utf8(d.product) + "\t" + utf8(d.serial) + (named ? std::string() : "\t" + d.unnamed);
    }
    c.out.carriesData();
    if (c.out.json())
        c.out.object({{"devices", devices}});
    else if (!text.empty())
        c.out.line(text);
}


void status(Context &c, bool watch, std::optional<int32_t> count)
{
    if (watch)
        signalEndsInOrder();
    c.allowThroughDoor();
    c.device();
    // One reading is the data asked for; a watch may end when its reader goes.
    if (!watch)
        c.out.carriesData();
    for (int32_t n = 0; !watch || !count || n < *count; ++n) {
        // A watch ends in order at a signal, after a whole reading.
        if (watch && caughtSignal())
            return;
        const zenta::driver::Reading r = value(zenta::driver::readStatus(c.device().session()));
        c.out.result(r.text, r.object);
        if (!watch)
            return;
    }
}

void waitFor(Context &c, bool threads, double timeout)
{
    auto waited = zenta::driver::waitUntil(c.device().session(), threads, timeout,
                                           threads ? "a program thread still runs" : "the axis still moves");
    if (!waited && waited.fault().kind == zenta::driver::Fault::Kind::Interrupted)
        stop(128 + caughtSignal(), {});
    value(std::move(waited));
    c.out.result(c.name() + (threads ? ": no thread runs or is paused" : ": the axis stands"),
                 {{"device", c.name()}, {"waited", threads ? "stopped" : "idle"}});
}

void programStatus(Context &c)
{
    const zenta::driver::Reading r = value(zenta::driver::readPrograms(c.device().session()));
    c.out.result(r.text, r.object);
}

}  // namespace zentactl
