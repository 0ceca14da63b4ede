// Standalone programs: compiled in-process, moved with the loader's
// transfer, run as the thread window runs them (Programs.h, Motion.h).
#include "Commands.h"
#include "Exit.h"
#include "Signals.h"
#include "Text.h"

#include "Programs.h"
#include "zenta/lang/text.hpp"

#include <unistd.h>

namespace zentactl {

using json = nlohmann::ordered_json;
namespace drv = zenta::driver;
namespace lang = zenta::lang;

namespace {

// "FILE:LINE: message", as compilers say it; "FILE: message" for the whole file.
std::string located(const std::string &path, const lang::Diagnostic &d)
{
    return path + (d.line > 0 ? ":" + std::to_string(d.line) : std::string()) + ": " + utf8(d.message);
}

// Progress on a terminal only, on standard error, where it does not mix
// with the result.
drv::Progress progress(const char *what)
{
    // Whether standard error is a terminal is checked once, when the callback is made, not on each
    // step.
    const bool terminal = ::isatty(STDERR_FILENO);
    return [terminal, what](int done, int total) {
        // Only every 25th step and the last are shown, each rewriting the same line through the
        // carriage return: for a total of 60, that means 25, 50 and then 60.
        if (terminal && (done == total || done % 25 == 0)) {
            std::fprintf(stderr, "\r%s %d/%d", what, done, total);
            // The newline comes only with the last count, so the final figure stays on screen and
            // whatever follows starts on a line of its own.
            if (done == total)
                std::fputc('\n', stderr);
        }
    };
}

}  // namespace

void programCheck(Context &c, const std::string &path, const std::string &bytes)
{
    const auto read = drv::readProgram(path, bytes, true);
    // The read yields either the compiled lines or a Refusal; on success, only their count is
    // reported.
    if (const auto *lines = std::get_if<std::vector<std::string>>(&read)) {
        const int count = static_cast<int>(lines->size());
        c.out.result(path + ": " + std::to_string(count) + " compiled lines",
                     {{"file", path}, {"ok", true}, {"lines", count}});
        return;
    }
    const drv::Refusal &refused = std::get<drv::Refusal>(read);
    json errors = json::array();
    std::string text;
    for (const lang::Diagnostic &d : refused.errors) {
        json e = json::object();
        // A diagnostic with no positive line is about the whole file, so its object has no "line"
        // key.
        if (d.line > 0)
            e["line"] = d.line;
        e["message"] = utf8(d.message);
        errors.push_back(e);
        // The lines for people are joined by newlines, with none before the first.
        text += (text.empty() ? "" : "\n") + located(path, d);
    }
    const int shown = static_cast<int>(refused.errors.size());
    // The refusal may count more failing lines than it carries: a count of 12 with 5 carried adds
    // "7 more failing lines not shown".
    if (refused.count > shown)
        text += "\n" + path + ": " + std::to_string(refused.count - shown) + " more failing lines not shown";
    const json result{{"file", path}, {"ok", false}, {"errors", errors}, {"count", refused.count}};
    // With --json the object holds the failing lines; standard error has one line for people.
    if (c.out.json()) {
        // This relies on a refusal carrying at least one diagnostic.
        const lang::Diagnostic &first = refused.errors.front();
        // A single failure is told as its located line; several are summed up as a count, and
        // their detail stays in the JSON result.
        if (refused.count == 1)
            throw Stop{Failed, located(path, first), first.line > 0, result};
        throw Stop{Failed, path + ": " + std::to_string(refused.count) + " failing lines", false, result};
    }
    // A compiler's lines as they are; a fault of the whole file as zentactl says it.
    throw Stop{Failed, text, refused.errors.front().line > 0, result};
}

ProgramFile programToSend(const std::string &path, const std::string &bytes)
{
    const auto read = drv::readProgram(path, bytes, false);
    // When sending, only the first diagnostic is told before the program ends.
    if (const auto *refused = std::get_if<drv::Refusal>(&read))
        throw Stop{Failed, located(path, refused->errors.front()), refused->errors.front().line > 0};
    return ProgramFile{path, std::get<std::vector<std::string>>(read)};
}

void programDownload(Context &c, const ProgramFile &program)
{
    // Progress goes to standard error, so the result on standard output stays whole.
    const drv::Downloaded s = value(drv::download(c.device().session(), program.lines, progress("download")));
    c.out.result(c.name() + ": " + std::to_string(s.lines) + " compiled lines of " + program.path +
                     " sent; the device confirmed checksum " + s.checksum,
                 {{"device", c.name()}, {"file", program.path}, {"lines", s.lines}, {"checksum", s.checksum}});
}

void programUpload(Context &c, const std::optional<std::string> &file)
{
    const drv::Uploaded got = value(drv::upload(c.device().session(), progress("upload")));
    const std::string bytes = lang::joinLines(got.text);
    json result{{"device", c.name()}, {"compiled", got.compiled.size()}};
    if (file) {
        // replaceFile gives an empty string on success and the reason otherwise; a reason ends the
        // program as Failed.
        if (const std::string why = lang::replaceFile(*file, bytes); !why.empty())
            stop(Failed, "the program was not saved: " + why);
        result["file"] = *file;
        c.out.result(c.name() + ": program saved to " + *file + " (" + std::to_string(got.text.size()) + " lines)",
                     result);
        return;
    }
    // Without a file, the program itself is the output: text mode writes its joined bytes as they
    // are, and JSON gives them as an array of lines.
    c.out.carriesData();
    if (!c.out.json()) {
        c.out.bytes(bytes);
        return;
    }
    json lines = json::array();
    for (const std::string &l : got.text)
        lines.push_back(utf8(l));
    result["text"] = lines;
    c.out.object(result);
}

void programVerify(Context &c, const ProgramFile &program, const std::string &source)
{
    const drv::Verified v =
        value(drv::verify(c.device().session(), program.path, program.lines, source, progress("verify")));
    json result{{"device", c.name()}, {"file", program.path}};
    if (v.same) {
        result["same"] = true;
        result["lines"] = program.lines.size();
        c.out.result(c.name() + ": the program is that of " + program.path + " (" +
                         std::to_string(program.lines.size()) + " compiled lines)",
                     result);
        return;
    }
    const drv::Side &file = v.file, &device = v.device;
    const int line = v.line;
    // A program text is compared by source line; anything else is compared by compiled line.
    const std::string where = (drv::isProgramText(program.path) ? "line " : "compiled line ") + std::to_string(line);
    auto quoted = [](const std::string &t) { return "\"" + utf8(t) + "\""; };
    // If the device's differing text sits on another line of its own, say 9 where the file's line
    // is 7, that line is named after the quote.
    std::string deviceSays = v.deviceEmpty          ? std::string("(no program)")
                             : !device.present      ? std::string("(its program ends before it)")
                             : device.line == line ? quoted(device.text)
                                                    : quoted(device.text) + " (its line " + std::to_string(device.line) + ")";
    const std::string fileSays = file.present ? quoted(file.text) : std::string("(its program ends before it)");
    // A side whose program ends before the differing line is null in the JSON.
    json difference{{"line", line},
                    {"compiled", v.compiled},
                    {"device", device.present ? json(utf8(device.text)) : json(nullptr)},
                    {"deviceline", device.present ? json(device.line) : json(nullptr)},
                    {"file", file.present ? json(utf8(file.text)) : json(nullptr)}};
    result["same"] = false;
    result["difference"] = difference;
    c.out.result(where + ": device " + deviceSays + ", file " + fileSays, result);
    // The difference is printed as a result first; the Stop then ends with Differs, which a line
    // run counts as "differ" rather than "failed".
    throw Stop{Differs, c.name() + ": the program differs from " + program.path + " at " + where, false, json::object(),
               true};
}

void programControl(Context &c, char action, int thread)
{
    // A stop, like the axis's, reaches a device that another zentactl holds.
    if (action == '0')
        c.allowThroughDoor();
    const std::vector<std::string> sent = value(drv::programControl(c.device().session(), action, thread));
    // This relies on at least one command being sent; several are joined, so {"A", "B"} becomes
    // "A, B sent".
    std::string text = sent.front();
    for (std::size_t i = 1; i < sent.size(); ++i)
        text += ", " + sent[i];
    c.out.result(c.name() + ": " + text + " sent", {{"device", c.name()}, {"sent", sent}});
}

}  // namespace zentactl
