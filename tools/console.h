// What the tool tells: tile paths and listings on standard output, failures
// and a progress line on standard error, all as UTF-8 text (system.h puts
// it on a console as its characters). A command runs in a session that says
// where its news goes and when it stops; nothing of a session is the
// process's, so that two sessions (two calls of the C interface) are apart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tiles/uv_tiles.h"

namespace tool {

// Where the commands' news goes: the console, or a caller's own record (the
// C interface). Paths are UTF-8.
struct Voice {
    void* context;
    void (*message)(void* context, const std::string& text);  // a failure, a warning or a finding
    void (*written)(void* context, const std::string& path);  // a complete file
    // error: the system's error number (errno) of the failure, 0 where not known
    void (*failed)(void* context, varnock::SplitFailure failure, int error, const std::string& path);
    // the output folder that cannot be made, with the errno of the attempt
    void (*folderFailed)(void* context, int error, const std::string& path);
    // about every MiB read and every batch; false stops the split there
    bool (*progress)(void* context, const std::string& mesh, const varnock::SplitProgress& progress);
    bool (*listing)(void* context, const std::string& text);  // what tiles and check list; false: not written
};
extern const Voice consoleVoice;

// How the texts name an option: the tool's flags ("--out") or the C
// interface's and the package's arguments ("out").
enum class Wording { flags, arguments };

// One run of the commands.
struct Session {
    const Voice* voice;
    // Set by a stop (the tool's Ctrl-C, a voice's progress that says stop):
    // the split stops at its next block.
    std::atomic<bool>* stop;
    Wording wording;
};

// The console's session, stopped by *stop (which the tool's interrupt sets).
Session consoleSession(std::atomic<bool>* stop);

void say(std::FILE* stream, const std::string& text);    // one message, as it stands, on the console
void fail(const Session& session, const std::string& text);  // "varnock: TEXT\n" on standard error, or the voice's
bool list(const Session& session, const std::string& text);  // on standard output, or the voice's listing

// What one mesh's split or check reports.
struct Report {
    const Session* session;
    std::string mesh;     // named by the progress line
    bool showProgress;    // standard error is a terminal, and no --quiet
    bool progressShown;   // a progress line stands on the terminal
    std::chrono::steady_clock::time_point lastDrawn;
    int failures;
    int written;
    int removed;
    // the mesh's size as its first pass told it, for a later pass that
    // reports none before it opens the mesh
    std::uint64_t meshBytes;
    const char* reading;  // what a pass that reads the mesh whole does, for its progress line
};

Report reportFor(const Session& session, const std::string& mesh, bool quiet);
void clearProgress(Report* report);

// The receiver of a split: each tile path written on standard output,
// failures and the progress line on standard error. A failure without the
// system's error number gets the one that the tool can tell (system.h).
varnock::SplitReceiver receiverFor(Report* report);

}  // namespace tool
