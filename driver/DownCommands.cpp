/*
 * Builds the device commands from settings entries by looking each key up with find, which returns
 * the first matching entry, so a repeated key's later values are ignored. The lambdas in build
 * then turn a value into a list position, a 0/1 flag or a sum of two flags. A missing key gives an
 * empty value for the free-text registers TimeOut and DOBoot.
 */
#include "DownCommands.h"

#include <algorithm>

namespace DownCommands {

namespace {

const std::string *find(const std::vector<SettingsFile::Entry> &settings, const std::string &key)
{
    for (const SettingsFile::Entry &e : settings)
        if (e.key == key)
            return &e.value;
    return nullptr;
}

}  // namespace

std::vector<Command> build(const std::vector<SettingsFile::Entry> &settings)
{
    auto valueOf = [&](const std::string &key) {
        const std::string *v = find(settings, key);
        return v ? *v : std::string();
    };
    auto position = [&](const std::string &key, const std::vector<std::string> &list) {
        const auto at = std::find(list.begin(), list.end(), valueOf(key));
        // With a list {"a","b","c"} and the value "b", at - begin is 1, so "2" is sent.
        return at == list.end() ? std::string("0") : std::to_string(at - list.begin() + 1);
    };
    // Only the exact text "1" counts as set; any other value, a missing key included, counts as 0.
    auto flag = [&](const std::string &key) { return valueOf(key) == "1" ? 1 : 0; };
    // "POL=" and "SLOAD=" carry their value after a sign position: a blank for
    // the non-negative values two flags make.
    auto signed1 = [](int v) { return " " + std::to_string(v); };

    std::vector<Command> out;
    if (const std::string *id = find(settings, "DeviceName"))
        out.push_back({"DeviceName", kDeviceName, "CFG" + *id});
    out.push_back({{}, "P1", ""});
    out.push_back({{}, "P2", ""});
    out.push_back({"RunCurrent", "P6", position("RunCurrent", SettingsFile::runCurrents())});
    out.push_back({{}, "P7", ""});
    out.push_back({"IdleCurrent", "P8", position("IdleCurrent", SettingsFile::idleCurrents())});
    out.push_back({"Microstep", "P9", position("Microstep", SettingsFile::microsteps())});
    const std::vector<std::string> modes = SettingsFile::controlModes();
    if (std::find(modes.begin(), modes.end(), valueOf("ControlMode")) != modes.end())
        out.push_back({"ControlMode", "PA", position("ControlMode", modes)});
    out.push_back({"TimeOut", "PB", valueOf("TimeOut")});
    // DOPolarity is bit 0 and DIPolarity is bit 1, so both set gives " 3" and DIPolarity alone
    // gives " 2".
    out.push_back({"DOPolarity/DIPolarity", "POL", signed1(flag("DOPolarity") + 2 * flag("DIPolarity")), true});
    out.push_back({"DOBoot", "DOBOOT", valueOf("DOBoot")});
    out.push_back({"AutoRun0/AutoRun1", "SLOAD", signed1(flag("AutoRun0") + 2 * flag("AutoRun1")), true});
    return out;
}

}  // namespace DownCommands
