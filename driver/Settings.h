// The driver settings between the device and the panel's settings file:
// read as the panel's "Upload" reads them, written as its "Down" writes
// them, in the same order, then read back; compared by the rule that judges
// a read-back.
#pragma once

#include "Fault.h"
#include "Session.h"
#include "SettingsFile.h"

#include <string>
#include <variant>
#include <vector>

namespace zenta::driver {

using SettingsFile::Entry;

// What the device holds, as file entries, or why the file cannot hold it.
using Held = std::variant<std::vector<Entry>, std::string>;
// The settings as the panel's "Upload" reads them. Every register is read
// before any is judged, so that get, diff and set's check make the same
// exchanges whatever the device holds.
Result<Held> readHeld(Session &s);
// The same, a value the file cannot hold being a failure whose message
// ends with `after` (what that leaves undone).
Result<std::vector<Entry>> readSettings(Session &s, const std::string &after = {});

// A settings file's entries, checked whole before anything is read or sent
// (`file` names it in the message).
Result<std::vector<Entry>> fileEntries(const std::string &file, const std::string &bytes);
// The value of `key` among `entries`; empty when none.
std::string valueOf(const std::vector<Entry> &entries, const std::string &key);

struct Difference {
    std::string key, device, file;
};
// The settings whose value on the device is not the file's, by the rule
// that judges a read-back; the device ID only with `withId`.
std::vector<Difference> differences(const std::vector<Entry> &device, const std::vector<Entry> &file, bool withId);

// Whether a backup can be written in `dir` (BadInput for no name at all):
// asked before any device is opened.
Outcome checkBackupFolder(const std::string &dir);
// What the device holds, written in `dir` as a settings file of its own
// that no other backup's name takes. Its path.
Result<std::string> writeBackup(Session &s, const std::string &dir, const std::vector<Entry> &held);

// The file sent as the panel's "Down" sends it, every value read back; what
// the driver held is put back when it does not go in whole. `held` is what
// the device holds (or why it cannot be told): a device that holds every
// value already gets no set command. `rename`: a device ID in the file that
// differs from the device's is set (the panel asks first).
struct Applied {
    std::string current;  // the device ID in use
    bool renamed = false; // the file's ID was set (it takes effect after a store and a power-up)
    bool sent = false;    // set commands went out (false: it held every value already)
};
Result<Applied> applySettings(Session &s, const std::vector<Entry> &entries, bool rename, const Held &held,
                              bool alsoStore);

}  // namespace zenta::driver
