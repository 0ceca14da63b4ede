// The driver settings between the device and the panel's settings file,
// as the shared settings tasks (Settings.h) read, compare and set them.
#include "Commands.h"
#include "Exit.h"
#include "Text.h"

#include "Settings.h"
#include "zenta/lang/text.hpp"

#include <cctype>

namespace zentactl {

using json = nlohmann::ordered_json;
namespace drv = zenta::driver;
using drv::Entry;
using drv::valueOf;

namespace {

json asJson(const std::vector<Entry> &entries)
{
    json o = json::object();
    for (const Entry &e : entries) {
        std::string key = e.key;
        for (char &c : key)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        o[key] = utf8(e.value);
    }
    return o;
}

}  // namespace

void checkSettingsFile(const std::string &file, const std::string &bytes) { value(drv::fileEntries(file, bytes)); }

void checkBackupFolder(const std::string &dir) { value(drv::checkBackupFolder(dir)); }

void settingsDiff(Context &c, const std::string &file, const std::string &bytes, bool withId)
{
    const std::vector<Entry> entries = value(drv::fileEntries(file, bytes));
    const std::vector<Entry> held = value(drv::readSettings(c.device().session()));
    const std::vector<drv::Difference> found = drv::differences(held, entries, withId);
    json list = json::array();
    std::string lines;
    for (const drv::Difference &d : found) {
        list.push_back({{"setting", d.key}, {"device", utf8(d.device)}, {"file", utf8(d.file)}});
        lines += d.key + ": device " + utf8(d.device) + ", file " + utf8(d.file) + "\n";
    }
    json result{{"device", c.name()}, {"file", file}, {"same", found.empty()}, {"differences", list}};
    if (found.empty()) {
        std::string text = c.name() + ": no setting differs from " + file;
        if (!withId && !drv::differences(held, entries, true).empty())
            text += " (its device ID " + utf8(valueOf(held, "DeviceName")) + " does; --with-id compares it)";
        c.out.result(text, result);
        return;
    }
    if (c.out.json())
        c.out.object(result);
    else
        c.out.bytes(lines);
    const std::size_t n = found.size();
    throw Stop{Differs,
               c.name() + ": " + std::to_string(n) + (n == 1 ? " setting differs" : " settings differ") + " from " + file,
               false, json::object(), true};
}

void settingsGet(Context &c, const std::string &file)
{
    const std::vector<Entry> entries = value(drv::readSettings(c.device().session()));
    const auto bytes = SettingsFile::format(entries);
    if (const auto *why = std::get_if<SettingsFile::Refusal>(&bytes))
        stop(Failed, "the settings of " + c.name() + " cannot be written: " + utf8(why->message()));
    const std::string &data = std::get<std::string>(bytes);
    json result{{"device", c.name()}, {"settings", asJson(entries)}};
    if (file == "-") {
        c.out.carriesData();
        if (c.out.json())
            c.out.object(result);
        else
            c.out.bytes(data);
        return;
    }
    if (const std::string why = zenta::lang::replaceFile(file, data); !why.empty())
        stop(Failed, "the settings were not saved: " + why);
    result["file"] = file;
    c.out.result(c.name() + ": settings saved to " + file, result);
}

namespace {

// What settings set does once the file is checked (and the device backed
// up to `backup`): `held` is what the device holds in the file's terms, or
// why it cannot be told so, and then the file is sent whole.
void sendSettings(Context &c, const std::string &file, const std::vector<Entry> &entries, bool alsoStore, bool rename,
                  const drv::Held &held, const std::string &backup)
{
    drv::Session &session = c.device().session();
    const std::string id = valueOf(entries, "DeviceName");
    const drv::Applied applied = value(drv::applySettings(session, entries, rename, held, alsoStore));
    const std::string &current = applied.current;
    const bool renamed = applied.renamed;
    const bool already = !applied.sent;

    // What the device holds: its own ID, which a new one replaces only at
    // the next power-up after a store.
    std::vector<Entry> holds = entries;
    for (Entry &e : holds)
        if (e.key == "DeviceName")
            e.value = current;
    json result{{"device", c.name()},
                {"settings", asJson(holds)},
                {"id", current == id ? "same" : renamed ? "set" : "kept"}};
    if (renamed)
        result["newid"] = utf8(id);
    result["sent"] = !already;
    if (!backup.empty())
        result["backup"] = backup;
    result["stored"] = false;
    std::string text = c.name() + (already ? ": already holds every value of " + file + "; no set command sent"
                                           : std::string(": settings set, every value reads back as sent"));
    if (current != id && !rename)
        text += "\n" + c.name() + " keeps its device ID " + utf8(current) + " (the file has " + id +
                "; --rename sets it)";
    if (renamed && !alsoStore)
        text += "\n" + c.name() + ": Device ID Set.  Perform store to flash and reset power for new Device ID to take effect.";
    // A store still goes when every value was held already, since the
    // flash may hold other values than those the device runs with.
    if (alsoStore) {
        auto stored = drv::store(session);
        if (!stored && renamed)
            stored = [&] {
                drv::Fault f = std::move(stored).fault();
                if (f.kind == drv::Fault::Kind::Failed)
                    f.message += "; the new device ID " + id + " waits for a store";
                return f;
            }();
        value(std::move(stored));
        result["stored"] = true;
        text += "\n" + c.name() + ": Store to Flash done!";
        if (renamed)
            text += "\n" + c.name() + ": Device ID Set and stored: the device is CFG" + id + " from its next power-up.";
    }
    c.out.result(text, result);
}

}  // namespace

void settingsSet(Context &c, const std::string &file, const std::string &bytes, bool alsoStore, bool rename,
                 const std::string &backupDir)
{
    // The whole file is checked before anything is sent.
    const std::vector<Entry> entries = value(drv::fileEntries(file, bytes));
    drv::Session &session = c.device().session();
    if (backupDir.empty()) {
        sendSettings(c, file, entries, alsoStore, rename, value(drv::readHeld(session)), {});
        return;
    }
    // What the device holds is saved before anything is sent; a backup that
    // cannot be made sends nothing.
    const std::vector<Entry> held = value(drv::readSettings(session, "; it cannot be backed up, nothing was sent"));
    const std::string path = value(drv::writeBackup(session, backupDir, held));
    c.out.line(c.name() + ": the settings it held are saved in " + path);
    try {
        sendSettings(c, file, entries, alsoStore, rename, held, path);
    } catch (Stop &s) {
        if (s.status != Success)
            s.result["backup"] = path;
        throw;
    }
}

}  // namespace zentactl
