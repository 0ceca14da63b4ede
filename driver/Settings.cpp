#include "Settings.h"

#include "Bits24.h"
#include "DeviceText.h"
#include "DownCommands.h"
#include "Numbers.h"
#include "zenta/lang/text.hpp"
#include "zenta/lang/transfer.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace zenta::driver {

using zenta::core::parseInt32;
using Kind = Fault::Kind;

std::string valueOf(const std::vector<Entry> &entries, const std::string &key)
{
    for (const Entry &e : entries)
        if (e.key == key)
            return e.value;
    return {};
}

namespace {

// What one register holds for the file's value: the panel's list
// (core/DownCommands.h).
using Register = DownCommands::Command;

// "POL=" and "SLOAD=" carry their value after a sign position, a blank.
std::string signed1(int v) { return " " + std::to_string(v); }

// Whether the device reads back what was sent: numbers by value (the
// device writes them its own way), other text as it is.
bool readsBack(const std::string &sent, const std::string &reply)
{
    const auto a = zenta::core::parseNumber(sent), b = zenta::core::parseNumber(reply);
    if (a && b)
        return *a == *b;
    return sent == reply;
}

// The command that sets a register back to what it read as `held`, in the
// form the set itself uses.
std::string restoreCommand(const Register &r, const std::string &held)
{
    const auto v = parseInt32(held);
    return r.name + "=" + (r.signPosition && v ? signed1(*v) : held);
}

std::string joinedWith(const std::vector<std::string> &items, const char *separator)
{
    std::string s;
    for (const std::string &i : items)
        s += (s.empty() ? "" : separator) + i;
    return s;
}

// Why what the device answers cannot go into a settings file.
// Why what the device answers cannot go into a settings file.
std::string cannotHold(Session &s, const char *command, const std::string &reply, const char *key)
{
    return s.name() + " answers \"" + command + "\" with \"" + utf8(reply) + "\", which the settings file's " + key +
           " cannot hold";
}

// A device's name or serial as part of a file name: what a folder cannot
// hold, or a shell would read otherwise, becomes "_". Cut to a length that
// leaves the whole name within a folder's limit (a USB serial may have 256
// bytes); the numbered names keep backups apart all the same.
std::string fileNamePart(const std::string &s)
{
    constexpr std::size_t kMostBytes = 64;
    std::string out;
    for (char ch : s.substr(0, kMostBytes))
        out += std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' ? ch : '_';
    return out.empty() || out[0] == '.' ? "_" + out : out;
}

Fault interruptedBeforeSending(Session &s)
{
    return s.interrupted(s.name() + ": interrupted by " + s.waiter().interruptionName(s.waiter().interrupted()) +
                         "; nothing was sent");
}

// The file sent as the panel's "Down" sends it, every value read back; what
// the driver held is put back when it does not go in whole. `current` is
// the device ID in use, `renamed` whether `rename` set the file's.
Outcome sendAll(Session &s, const std::vector<Entry> &entries, bool alsoStore, bool rename, std::string &current,
                bool &renamed)
{
    std::vector<Register> all = DownCommands::build(entries);
    // The panel sends the device ID first; here it goes last (below).
    const Register newId = all.front();
    all.erase(all.begin());
    // What the driver holds now, put back if the file does not go in whole
    // (a refusal, a value that reads back otherwise, an interruption): a
    // failed set must not leave it half set.
    std::vector<std::string> held;
    for (const Register &r : all) {
        ZD_TRY(reply, s.ask(r.name));
        held.push_back(restoreCommand(r, reply));
        if (held.back().size() > TOLLANCOM_FRAME)
            return fault(Kind::Failed, s.name() + " answers \"" + r.name + "\" with \"" + utf8(reply) +
                                           "\", which could not be sent back; nothing was sent");
    }
    // As the panel's "Down": a new device ID is set only on a Yes, which
    // here is `rename`; without it the device keeps its own.
    const std::string id = valueOf(entries, "DeviceName");
    ZD_TRY(dn, s.ask("DN"));
    const std::optional<std::string> named = zenta::lang::deviceIdOf(dn);
    if (!named)
        return fault(Kind::Failed,
                     s.name() + " answers \"DN\" with \"" + utf8(dn) + "\", which is no device name; nothing was sent");
    current = *named;
    Waiter &w = s.waiter();
    if (w.interrupted())
        return interruptedBeforeSending(s);

    std::vector<std::string> faults;
    std::vector<bool> took(all.size(), false);
    std::string lastSent;
    // A device that stops answering meanwhile may hold part of the file.
    const auto partly = [&](Fault f) {
        if (f.kind == Kind::NoAnswer)
            f.message += "; it may hold part of the file (its values up to \"" + utf8(lastSent) +
                         "\" were sent), and nothing could be put back";
        return f;
    };
    for (std::size_t i = 0; i < all.size() && !w.interrupted(); ++i) {
        lastSent = all[i].name + "=" + all[i].value;
        auto reply = s.ask(lastSent);
        if (!reply)
            return partly(std::move(reply).fault());
        took[i] = *reply == "OK";
        if (!took[i])
            faults.push_back("\"" + utf8(lastSent) + "\" refused: " + utf8(*reply));
    }
    for (std::size_t i = 0; i < all.size() && !w.interrupted(); ++i) {
        if (all[i].key.empty())
            continue;
        auto reply = s.ask(all[i].name);
        if (!reply)
            return partly(std::move(reply).fault());
        if (!readsBack(all[i].value, *reply))
            faults.push_back(all[i].key + " (" + all[i].name + ") reads back \"" + utf8(*reply) + "\", not \"" +
                             utf8(all[i].value) + "\"");
    }
    // The new ID goes last, once the values are in: a file that fails
    // never touches an ID already waiting for a store.
    if (faults.empty() && !w.interrupted() && current != id && rename) {
        const std::string command = newId.text();
        auto reply = s.ask(command);
        if (!reply)
            return partly(std::move(reply).fault());
        if (*reply == "OK")
            renamed = true;
        else
            faults.push_back("Error setting device ID (\"" + command + "\" answered \"" + utf8(*reply) + "\")");
    }

    const int interruption = w.interrupted();
    if (faults.empty() && !interruption)
        return done();
    std::string text =
        s.name() + ": " + (interruption ? "interrupted by " + w.interruptionName(interruption) : joinedWith(faults, "; "));
    std::vector<std::string> notPutBack;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (took[i]) {
            auto reply = s.ask(held[i]);
            if (!reply && reply.fault().kind == Kind::NoAnswer)
                return fault(Kind::NoAnswer, text + "; putting back what it held before stopped: " + reply.fault().message);
            if (!reply)
                return std::move(reply).fault();
            if (*reply != "OK")
                notPutBack.push_back("\"" + utf8(held[i]) + "\" answered \"" + utf8(*reply) + "\"");
        }
    text += notPutBack.empty() ? "; the settings it held before were put back"
                               : "; putting back the settings it held before failed: " + joinedWith(notPutBack, ", ");
    text += alsoStore ? "; nothing stored" : "";
    if (interruption) {
        Fault f = s.interrupted(text);
        f.interruption = interruption;
        return f;
    }
    return fault(Kind::Failed, text);
}

}  // namespace

Result<Held> readHeld(Session &s)
{
    ZD_TRY(id, s.ask("ID"));
    if (id != "KVL-CFG-UV-USB")
        return Held{"Reply Error! (" + s.name() + " answers \"ID\" with \"" + utf8(id) + "\")"};
    const char *const commands[] = {"DN", "P6", "P8", "P9", "PA", "PB", "POL", "DOBOOT", "SLOAD"};
    std::string replies[std::size(commands)];
    for (std::size_t i = 0; i < std::size(commands); ++i) {
        ZD_TRY(reply, s.ask(commands[i]));
        replies[i] = std::move(reply);
    }
    const auto &[dn, p6, p8, p9, pa, pb, pol, doBoot, sload] = replies;

    const std::optional<std::string> named = zenta::lang::deviceIdOf(dn);
    if (!named)
        return Held{cannotHold(s, "DN", dn, "DeviceName")};
    struct ListSetting {
        const char *command;
        const std::string &reply;
        std::vector<std::string> list;
        const char *key;
    };
    const ListSetting lists[] = {{"P6", p6, SettingsFile::runCurrents(), "RunCurrent"},
                                 {"P8", p8, SettingsFile::idleCurrents(), "IdleCurrent"},
                                 {"P9", p9, SettingsFile::microsteps(), "Microstep"},
                                 {"PA", pa, SettingsFile::controlModes(), "ControlMode"}};
    std::string listed[std::size(lists)];
    for (std::size_t i = 0; i < std::size(lists); ++i) {
        const auto v = parseInt32(lists[i].reply);
        if (!v || *v < 1 || *v > static_cast<int32_t>(lists[i].list.size()))
            return Held{cannotHold(s, lists[i].command, lists[i].reply, lists[i].key)};
        listed[i] = lists[i].list[static_cast<std::size_t>(*v - 1)];
    }
    const auto polarity = parseInt32(pol);
    if (!polarity || *polarity < 0 || *polarity > 3)
        return Held{cannotHold(s, "POL", pol, "DOPolarity and DIPolarity")};
    const auto autoRun = parseInt32(sload);
    if (!autoRun)
        return Held{cannotHold(s, "SLOAD", sload, "AutoRun0 and AutoRun1")};
    auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    const std::string values[] = {*named,
                                  listed[0],
                                  listed[1],
                                  listed[2],
                                  listed[3],
                                  pb,
                                  flag(*polarity & 1),
                                  flag(*polarity & 2),
                                  doBoot,
                                  flag(modTollan::BitAnd24(*autoRun, 1) == 1),
                                  flag(modTollan::BitAnd24(*autoRun, 2) == 2)};
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < SettingsFile::keys.size(); ++i)
        entries.push_back(Entry{SettingsFile::keys[i], values[i]});
    return Held{std::move(entries)};
}

Result<std::vector<Entry>> readSettings(Session &s, const std::string &after)
{
    ZD_TRY(held, readHeld(s));
    if (const auto *why = std::get_if<std::string>(&held))
        return fault(Kind::Failed, *why + after);
    return std::get<std::vector<Entry>>(std::move(held));
}

Result<std::vector<Entry>> fileEntries(const std::string &file, const std::string &bytes)
{
    auto parsed = SettingsFile::parse(bytes, SettingsFile::rules());
    if (const auto *why = std::get_if<SettingsFile::Refusal>(&parsed))
        return fault(Kind::Failed, file + ": " + utf8(why->message()));
    return std::get<std::vector<Entry>>(std::move(parsed));
}

std::vector<Difference> differences(const std::vector<Entry> &device, const std::vector<Entry> &file, bool withId)
{
    std::vector<Difference> out;
    for (const std::string &key : SettingsFile::keys) {
        if (key == "DeviceName" && !withId)
            continue;
        const std::string held = valueOf(device, key), wanted = valueOf(file, key);
        if (!readsBack(wanted, held))
            out.push_back({key, held, wanted});
    }
    return out;
}

Outcome checkBackupFolder(const std::string &dir)
{
    if (dir.empty())
        return fault(Kind::BadInput, "--backup: \"\" is not a folder; nothing was sent");
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return fault(Kind::Failed, "--backup: " + dir + ": " + std::strerror(errno) + "; nothing was sent");
    if (!S_ISDIR(st.st_mode))
        return fault(Kind::Failed, "--backup: " + dir + " is not a folder; nothing was sent");
    // Permissions do not tell (root writes anywhere they allow nothing): a
    // file is made and removed again.
    std::string probe = dir + "/.zentactl-backup-XXXXXX";
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        return fault(Kind::Failed,
                     "--backup: " + dir + " cannot be written: " + std::strerror(errno) + "; nothing was sent");
    ::close(fd);
    ::unlink(probe.c_str());
    return done();
}

// Named by device, serial and UTC time, with "-2", "-3" ... after the time
// when that name is taken (the same device backed up twice within a second).
Result<std::string> writeBackup(Session &s, const std::string &dir, const std::vector<Entry> &held)
{
    const auto bytes = SettingsFile::format(held);
    if (const auto *why = std::get_if<SettingsFile::Refusal>(&bytes))
        return fault(Kind::Failed, "the settings of " + s.name() + " cannot be backed up: " + utf8(why->message()) +
                                       "; nothing was sent");
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string folder = dir;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string base = (folder == "/" ? "" : folder) + "/" + fileNamePart(s.name()) + "_" +
                             fileNamePart(s.device().serial) + "_" + stamp;
    constexpr int kMostSameSecond = 1000;
    for (int n = 1; n <= kMostSameSecond; ++n) {
        const std::string path = base + (n > 1 ? "-" + std::to_string(n) : std::string()) + ".ini";
        // The name is taken first, so that no other writer's rename can
        // land on it; the file itself then comes whole.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return fault(Kind::Failed, "the settings of " + s.name() + " were not backed up: cannot create " + path +
                                           ": " + std::strerror(errno) + "; nothing was sent");
        ::close(fd);
        if (const std::string why = zenta::lang::replaceFile(path, std::get<std::string>(bytes)); !why.empty()) {
            ::unlink(path.c_str());
            return fault(Kind::Failed,
                         "the settings of " + s.name() + " were not backed up: " + why + "; nothing was sent");
        }
        return path;
    }
    return fault(Kind::Failed, "the settings of " + s.name() + " were not backed up: " + base + ".ini and " +
                                   std::to_string(kMostSameSecond - 1) + " more names are taken; nothing was sent");
}

Result<Applied> applySettings(Session &s, const std::vector<Entry> &entries, bool rename, const Held &held,
                              bool alsoStore)
{
    // A device that holds every value already gets no set command: nothing
    // to put back, nothing half set.
    const auto *now = std::get_if<std::vector<Entry>>(&held);
    Applied a;
    a.sent = !(now && differences(*now, entries, rename).empty());
    if (!a.sent) {
        a.current = valueOf(*now, "DeviceName");
        if (s.waiter().interrupted())
            return interruptedBeforeSending(s);
        return a;
    }
    ZD_CHECK(sendAll(s, entries, alsoStore, rename, a.current, a.renamed));
    return a;
}

}  // namespace zenta::driver
