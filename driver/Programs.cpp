/*
 * Turns a program file into the compiled lines the device takes, and moves them over the session's
 * raw device. readProgram compiles a .prg text or reads a compiled file, then applies the device's
 * own check to either. download, upload and verify run the loader's transfer with a progress
 * callback that also halts it on an interruption, and map a failed transfer to a fault. verify
 * uploads the device's program, finds the first compiled line that differs, and names that place
 * on both sides, as source lines when the file is a program text.
 */
#include "Programs.h"

#include "DeviceText.h"
#include "ProgramTransfer.h"
#include "zenta/lang/program.hpp"
#include "zenta/lang/text.hpp"
#include "zenta/lang/transfer.hpp"

#include <algorithm>

namespace zenta::driver {

namespace dev = zenta::device;
namespace lang = zenta::lang;
using Kind = Fault::Kind;

namespace {

// Single spaces between lines; no lines give an empty string.
std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += (s.empty() ? "" : " ") + l;
    return s;
}

// The fault of a transfer that did not happen or did not finish.
Fault transferFailed(Session &s, const dev::Failure &f)
{
    // A transfer halted by the progress callback below becomes an interruption, named as the
    // waiter names it.
    if (f.stopped)
        return s.interrupted(s.name() + ": interrupted by " + s.waiter().interruptionName(s.waiter().interrupted()) +
                             ": " + joined(f.lines));
    std::vector<std::string> lines = f.lines;
    // The device refuses a download while a program runs or is paused
    // (?RUNNING): a paused one is not called running.
    const std::string running = "A program is running on the device;";
    // rfind at 0 is a prefix test; only the first line is reworded, the others are kept as they
    // are.
    if (!lines.empty() && lines.front().rfind(running, 0) == 0)
        lines.front().replace(0, running.size(), "A program runs or is paused on the device;");
    return fault(f.noAnswer ? Kind::NoAnswer : Kind::Failed, s.name() + ": " + joined(lines));
}

// The transfer's progress: the caller's, and a stop between two frames
// when the waiter is interrupted.
dev::Progress told(Session &s, const Progress &progress)
{
    // progress is copied and the session held by reference, so the session must outlive the
    // transfer; returning false halts it.
    return [&s, progress](int done, int total) {
        if (progress)
            progress(done, total);
        return s.waiter().interrupted() == 0;
    };
}

// The source line a compiled line names ("12 V1=0" is line 12), or 0.
int sourceLineOf(const std::string &compiled)
{
    // "12 V1=0" gives 12; a line with no space is read whole; no number, or one of 0 or below,
    // gives 0.
    const auto n = strictInt32(compiled.substr(0, compiled.find(' ')));
    return n && *n > 0 ? *n : 0;
}

Side sideAt(const std::vector<std::string> &compiled, std::size_t k, const std::vector<std::string> *text)
{
    if (k >= compiled.size())
        return {};
    if (!text)
        return {true, static_cast<int>(k) + 1, compiled[k]};
    const int line = sourceLineOf(compiled[k]);
    if (line < 1 || static_cast<std::size_t>(line) > text->size())
        return {true, line, compiled[k]};
    return {true, line, (*text)[static_cast<std::size_t>(line - 1)]};
}

}  // namespace

bool isProgramText(const std::string &path)
{
    // Compares the last four characters in any case: "A.PRG" and ".prg" both count.
    return path.size() >= 4 && sameWord(std::string_view(path).substr(path.size() - 4), ".prg");
}

std::variant<std::vector<std::string>, Refusal> readProgram(const std::string &path, const std::string &bytes, bool all)
{
    std::vector<std::string> lines;
    if (isProgramText(path)) {
        const lang::CompileResult r = lang::compile(bytes);
        if (!r.ok) {
            // compile reports only its first error, so the count is 1 unless the full check below
            // finds more.
            Refusal refused{{{r.errorLine, r.message}}, 1};
            if (all) {
                // Every failing line, as the editor marks them, in line order.
                lang::CheckResult checked = lang::check(bytes);
                // stable_sort keeps check's own order among errors on the same line.
                std::stable_sort(checked.errors.begin(), checked.errors.end(),
                                 [](const lang::Diagnostic &a, const lang::Diagnostic &b) { return a.line < b.line; });
                // When check finds nothing although compile failed, the compile's one error
                // stands.
                if (!checked.errors.empty())
                    refused = {std::move(checked.errors), checked.count};
            }
            return refused;
        }
        lines = lang::formatCompiled(r.program.code);
    } else {
        lang::CompiledFile file = lang::readCompiledFile(bytes);
        if (!file.ok)
            return Refusal{{{0, file.message}}, 1};
        lines = std::move(file.lines);
    }
    if (const auto f = dev::checkProgram(lines, lang::kMaxCompiledLines))
        return Refusal{{{0, joined(f->lines)}}, 1};
    return lines;
}

Result<Downloaded> download(Session &s, const std::vector<std::string> &lines, const Progress &progress)
{
    ZD_TRY(device, s.raw());
    const auto sent = dev::download(*device, lines, told(s, progress));
    if (const auto *f = std::get_if<dev::Failure>(&sent))
        return transferFailed(s, *f);
    const auto &done = std::get<dev::Sent>(sent);
    // The checksum text is made from the CRC the transfer reports.
    return Downloaded{done.lines, lang::formatChecksum(done.crc)};
}

Result<Uploaded> upload(Session &s, const Progress &progress)
{
    ZD_TRY(device, s.raw());
    auto got = dev::upload(*device, told(s, progress));
    if (const auto *f = std::get_if<dev::Failure>(&got))
        return transferFailed(s, *f);
    Uploaded out;
    out.compiled = std::get<std::vector<std::string>>(std::move(got));
    lang::DecompileResult text = lang::decompileLines(out.compiled);
    if (!text.ok)
        return fault(Kind::Failed, s.name() + ": the device's program cannot be decompiled: " + utf8(text.message));
    out.text = std::move(text.lines);
    return out;
}

Result<Verified> verify(Session &s, const std::string &path, const std::vector<std::string> &wanted,
                        const std::string &source, const Progress &progress)
{
    ZD_TRY(device, s.raw());
    auto got = dev::upload(*device, told(s, progress));
    std::vector<std::string> held;  // a device without a program holds an empty one
    if (const auto *f = std::get_if<dev::Failure>(&got)) {
        // A device that has no program compares as holding none; every other failure ends verify.
        if (!f->noProgram)
            return transferFailed(s, *f);
    } else {
        held = std::get<std::vector<std::string>>(std::move(got));
    }
    Verified v;
    v.deviceEmpty = held.empty();
    if (held == wanted) {
        v.same = true;
        return v;
    }
    const std::size_t k = static_cast<std::size_t>(
        std::mismatch(held.begin(), held.end(), wanted.begin(), wanted.end()).first - held.begin());
    // A program text is named by its own lines, the device's by the text it
    // decompiles to; a compiled file by its compiled lines.
    const bool isText = isProgramText(path);
    const std::vector<std::string> fileText = lang::splitLines(source);
    const lang::DecompileResult decompiled = lang::decompileLines(held);
    v.file = sideAt(wanted, k, isText ? &fileText : nullptr);
    v.device = sideAt(held, k, isText && decompiled.ok ? &decompiled.lines : nullptr);
    // The file's line when the file reaches k, the device's otherwise.
    v.line = v.file.present ? v.file.line : v.device.line;
    v.compiled = k + 1;
    return v;
}

}  // namespace zenta::driver
