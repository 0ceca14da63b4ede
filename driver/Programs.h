// Standalone programs: compiled by the language library, moved with the
// loader's transfer, read back and compared.
#pragma once

#include "Fault.h"
#include "Session.h"

#include "zenta/lang/compiler.hpp"

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace zenta::driver {

// Whether `path` names a program text (".prg", in any case), which is
// compiled; any other file is read as a compiled one.
bool isProgramText(const std::string &path);

// Why a file is no program for the device: `errors` each with its line
// (none for the whole file), in line order.
struct Refusal {
    std::vector<zenta::lang::Diagnostic> errors;
    int count = 0;  // failing lines found, shown or not
};
// The compiled lines of a program file, judged as the device will judge
// them. `all`: every failing line of a program text, not only the first.
std::variant<std::vector<std::string>, Refusal> readProgram(const std::string &path, const std::string &bytes,
                                                            bool all);

// Told how far a transfer is; the transfer stops between two frames when
// the session's waiter is interrupted.
using Progress = std::function<void(int done, int total)>;

struct Downloaded {
    int lines = 0;
    std::string checksum;  // as the device confirmed it
};
Result<Downloaded> download(Session &s, const std::vector<std::string> &lines, const Progress &progress = {});

struct Uploaded {
    std::vector<std::string> compiled;  // as the device holds it
    std::vector<std::string> text;      // decompiled
};
Result<Uploaded> upload(Session &s, const Progress &progress = {});

// The device's program against `lines`, compiled from `path` (`source`: the
// file's bytes, to name a line as the file has it).
struct Side {
    bool present = false;
    int line = 0;       // a program text's own line, else the compiled line
    std::string text;   // Latin-1
};
struct Verified {
    bool same = false;
    bool deviceEmpty = false;    // the device holds no program
    std::size_t compiled = 0;    // the first compiled line that differs, from 1
    int line = 0;                // where, as the file (else the device) names it
    Side device, file;
};
Result<Verified> verify(Session &s, const std::string &path, const std::vector<std::string> &lines,
                        const std::string &source, const Progress &progress = {});

}  // namespace zenta::driver
