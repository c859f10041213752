// What the tool tells: tile paths and listings on standard output, failures
// and a progress line on standard error, all as UTF-8 text (system.h puts
// it on a console as its characters).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "tiles/uv_tiles.h"

namespace tool {

// Set by Ctrl-C, Ctrl-Break, SIGINT or SIGTERM: the split stops at its next block.
extern std::atomic<bool> interrupted;
void catchInterrupts();

void say(std::FILE* stream, const std::string& text);  // one message, as it stands
void fail(const std::string& text);                     // "varnock: TEXT\n" on standard error

// What one mesh's split or check reports.
struct Report {
    std::string mesh;     // named by the progress line
    bool showProgress;    // standard error is a terminal, and no --quiet
    bool progressShown;   // a progress line stands on the terminal
    std::chrono::steady_clock::time_point lastDrawn;
    int failures;
    int written;
    int removed;
};

Report reportFor(const std::string& mesh, bool quiet);
void clearProgress(Report* report);

// The receiver of a split: each tile path written on standard output,
// failures and the progress line on standard error.
varnock::SplitReceiver receiverFor(Report* report);

}  // namespace tool
