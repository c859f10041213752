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

// Set by Ctrl-C, Ctrl-Break, SIGINT or SIGTERM, or by a voice's progress
// that says stop: the split stops at its next block.
extern std::atomic<bool> interrupted;
void catchInterrupts();  // the console's voice only: a caller's process keeps its own signals

// Where the commands' news goes: the console, or a caller's own record (the
// C interface) in its place for the length of a call. Paths are UTF-8.
struct Voice {
    void* context;
    void (*message)(void* context, const std::string& text);  // a failure, a warning or a finding
    void (*written)(void* context, const std::string& path);  // a complete file
    void (*failed)(void* context, varnock::SplitFailure failure, const std::string& path);
    // about every MiB read and every batch; false stops the split there
    bool (*progress)(void* context, const std::string& mesh, const varnock::SplitProgress& progress);
    bool (*listing)(void* context, const std::string& text);  // what tiles and check list; false: not written
};
extern const Voice consoleVoice;
// The voice in use: the console unless a caller's (not null) is given.
void useVoice(const Voice* voice);

void say(std::FILE* stream, const std::string& text);  // one message, as it stands, on the console
void fail(const std::string& text);                     // "varnock: TEXT\n" on standard error, or the voice's message
bool list(const std::string& text);                     // on standard output, or the voice's listing

// What one mesh's split or check reports.
struct Report {
    std::string mesh;     // named by the progress line
    bool showProgress;    // standard error is a terminal, and no --quiet
    bool progressShown;   // a progress line stands on the terminal
    std::chrono::steady_clock::time_point lastDrawn;
    int failures;
    int written;
    int removed;
    const char* reading;  // what a pass that reads the mesh whole does, for its progress line
};

Report reportFor(const std::string& mesh, bool quiet);
void clearProgress(Report* report);

// The receiver of a split: each tile path written on standard output,
// failures and the progress line on standard error.
varnock::SplitReceiver receiverFor(Report* report);

}  // namespace tool
