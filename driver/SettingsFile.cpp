/*
 * Writes and reads the driver settings file: format puts the header line, then one key=value line
 * per entry, each ended by CR LF. parse checks a whole file against a list of rules before it
 * returns anything. It refuses at the first fault it meets, giving the line and key, so a caller
 * gets either every rule's value in the rules' order or one Refusal whose message() says where.
 * rules() pairs each key of `keys` by position with a check built from an offered list or from the
 * room a text command leaves in one frame.
 */
#include "SettingsFile.h"

#include "zenta/lang/text.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

namespace SettingsFile {

namespace {

// Characters of one command frame.
constexpr std::size_t kFrameChars = 64;

// The header up to its version: parse uses this prefix and a closing ']' to tell a file in some
// other format version from a file that is no settings file at all.
const std::string headerStart = "[ZENTA-KDR-V3 driver settings, format ";

bool startsWith(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Blank: the Latin-1 characters that are blanks, the no-break space among them.
bool isComment(const std::string &line)
{
    // parse skips lines starting with ';' or '#' and lines made only of blanks; an empty line
    // counts as blank, since find_first_not_of then finds nothing.
    return startsWith(line, ";") || startsWith(line, "#") ||
           line.find_first_not_of(" \t\r\n\v\f\x85\xA0") == std::string::npos;
}

std::string joined(const std::vector<std::string> &items, const char *separator)
{
    std::string s;
    for (const std::string &i : items)
        s += (s.empty() ? "" : separator) + i;
    return s;
}

// A list too long to quote whole is named by its ends.
std::string describe(const std::vector<std::string> &allowed)
{
    // A refusal against deviceIds' 100 entries names them as "00 to 99"; a short list such as
    // microsteps is quoted whole.
    if (allowed.size() > 6)
        return allowed.front() + " to " + allowed.back();
    return joined(allowed, ", ");
}

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

}  // namespace

std::string headerLine(int version)
{
    return headerStart + std::to_string(version) + "]";
}

std::string Refusal::message() const
{
    std::vector<std::string> parts;
    if (line > 0)
        parts.push_back("line " + std::to_string(line));
    if (!key.empty())
        parts.push_back("key " + quoted(key));
    return joined(parts, ", ") + ": " + reason + ".";
}

std::variant<std::string, Refusal> format(const std::vector<Entry> &entries)
{
    std::string out = headerLine() + "\r\n";
    for (const Entry &e : entries) {
        // Refused before anything is written, since a CR or LF inside a value would split its line
        // in two when the file is read back.
        if (e.value.find_first_of("\r\n") != std::string::npos)
            return Refusal{0, e.key, "the value holds a line break, which the file cannot keep"};
        out += e.key + "=" + e.value + "\r\n";
    }
    return out;
}

std::variant<std::vector<Entry>, Refusal> parse(std::string_view bytes, const std::vector<Rule> &rules)
{
    const std::vector<std::string> lines = zenta::lang::splitLines(bytes);
    // front().back() is reached only when startsWith matched, so the first line is not empty
    // there.
    if (lines.empty() || !startsWith(lines.front(), headerStart) || lines.front().back() != ']')
        return Refusal{1, {}, "this is not a driver settings file (its first line must be " + quoted(headerLine()) + ")"};
    if (lines.front() != headerLine()) {
        // The text between the prefix and the closing ']' is the version as written: "...format
        // 2]" gives "2". Only an exact match with headerLine() for kVersion goes on to be read.
        const std::string version =
            lines.front().substr(headerStart.size(), lines.front().size() - headerStart.size() - 1);
        return Refusal{1, {}, "format " + version + " is not one this panel reads (it reads format " +
                                  std::to_string(kVersion) + ")"};
    }

    // Maps each key to its rule's position; emplace keeps the first rule if two rules share a key.
    std::map<std::string, std::size_t> ruleIndex;
    for (std::size_t i = 0; i < rules.size(); ++i)
        ruleIndex.emplace(rules[i].key, i);
    std::vector<std::optional<std::string>> values(rules.size());
    // Line numbers start at 2 after the header, so 0 in seenOn means the key has not been given
    // yet.
    std::vector<int> seenOn(rules.size(), 0);

    for (std::size_t n = 1; n < lines.size(); ++n) {
        const std::string &line = lines[n];
        const int lineNumber = static_cast<int>(n) + 1;
        if (isComment(line))
            continue;
        // Only the first '=' splits the line: the value keeps any later '=' as written, and a line
        // that starts with '=' has an empty key, which gets "no such setting".
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            return Refusal{lineNumber, {}, quoted(line) + " is not a key=value line"};
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        const auto it = ruleIndex.find(key);
        if (it == ruleIndex.end())
            return Refusal{lineNumber, key, "no such setting"};
        const std::size_t i = it->second;
        // A repeat is refused before its value is checked, so the message names the repetition
        // even when the second value is also bad.
        if (seenOn[i])
            return Refusal{lineNumber, key, "given a second time (first on line " + std::to_string(seenOn[i]) + ")"};
        if (const auto why = rules[i].check(value))
            return Refusal{lineNumber, key, *why};
        seenOn[i] = lineNumber;
        values[i] = value;
    }

    std::vector<Entry> entries;
    // A missing key has no line of its own, so it is reported at the file's last line. Rules are
    // walked in order, so the first missing key in the rules' order is the one named.
    const int last = static_cast<int>(lines.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!values[i])
            return Refusal{last, rules[i].key, "missing (the file ends at line " + std::to_string(last) + " without it)"};
        entries.push_back(Entry{rules[i].key, *values[i]});
    }
    return entries;
}

std::optional<std::string> checkOneOf(const std::string &value, const std::vector<std::string> &allowed)
{
    if (std::find(allowed.begin(), allowed.end(), value) != allowed.end())
        return std::nullopt;
    return quoted(value) + " is not one of the values offered (" + describe(allowed) + ")";
}

std::optional<std::string> checkFlag(const std::string &value)
{
    return checkOneOf(value, {"0", "1"});
}

std::vector<std::string> deviceIds()
{
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        char id[3];
        // id holds two digits and the terminator; %02d pads 0 to 9, giving "00" to "09".
        std::snprintf(id, sizeof id, "%02d", i);
        ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> runCurrents()
{
    std::vector<std::string> currents;
    // Tenths are spelled without floating point: i = 7 gives "0.7" and i = 20 gives "2.0".
    for (int i = 1; i <= 20; ++i)
        currents.push_back(std::to_string(i / 10) + "." + std::to_string(i % 10));
    return currents;
}

std::vector<std::string> idleCurrents()
{
    std::vector<std::string> currents = runCurrents();
    // "0" is appended last, so every run current keeps the same position in both lists.
    currents.push_back("0");
    return currents;
}

std::vector<std::string> microsteps()
{
    return {"1", "2", "4", "16"};
}

std::vector<std::string> controlModes()
{
    return {"USB", "Analog"};
}

std::vector<Rule> rules()
{
    using Check = std::function<std::optional<std::string>(const std::string &)>;
    auto list = [](const std::vector<std::string> &allowed) -> Check {
        return [allowed](const std::string &v) { return checkOneOf(v, allowed); };
    };
    auto text = [](const std::string &command) -> Check {
        return [command](const std::string &v) -> std::optional<std::string> {
            // The frame's length less the command's: "PB=" leaves 61 characters and "DOBOOT="
            // leaves 57.
            const std::size_t room = kFrameChars - command.size();
            if (v.size() > room)
                return "longer than the " + std::to_string(room) + " characters that fit one command after " +
                       quoted(command);
            return std::nullopt;
        };
    };
    // The checks pair with keys by position: DeviceName takes deviceIds, TimeOut the "PB=" text
    // and DOBoot the "DOBOOT=" text. Both arrays must keep the same order and length, since the
    // loop below indexes checks by the keys' count.
    const Check checks[] = {list(deviceIds()),    list(runCurrents()), list(idleCurrents()), list(microsteps()),
                            list(controlModes()), text("PB="),         checkFlag,            checkFlag,
                            text("DOBOOT="),      checkFlag,           checkFlag};
    std::vector<Rule> all;
    for (std::size_t i = 0; i < keys.size(); ++i)
        all.push_back(Rule{keys[i], checks[i]});
    return all;
}

}  // namespace SettingsFile
