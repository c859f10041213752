// The tool's messages and its progress line.
#include "console.h"

#include <cerrno>

#include "system.h"

namespace tool {
namespace {

// Carries a split's events to the voice of the session it runs in, and supplies the voice that
// speaks on the console. reportFor makes the Report of one mesh, receiverFor hands its address to
// the split as context, and the callbacks cast it back, so the report must outlive the split. News
// of a written or failed file clears the progress line first, then goes to the voice, then is
// counted. The session's stop flag is read and set in showProgress, whose false result ends the
// split.
void sayMessage(void*, const std::string& text) { say(stderr, "varnock: " + text + "\n"); }
void sayWritten(void*, const std::string& path) { say(stdout, path + "\n"); }

void sayFailure(void*, varnock::SplitFailure failure, int, const std::string& path) {
    const char* message = "";
    switch (failure) {
        case varnock::SplitFailure::cannotOpen: message = "cannot open the file"; break;
        case varnock::SplitFailure::cannotRead: message = "cannot read the file"; break;
        case varnock::SplitFailure::cannotCreate: message = "cannot create the file"; break;
        case varnock::SplitFailure::cannotWrite: message = "cannot write the file"; break;
        case varnock::SplitFailure::interrupted: message = "interrupted: removed the incomplete file"; break;
    }
    sayMessage(nullptr, std::string(message) + ": " + path);
}

void sayFolderFailed(void*, int, const std::string& path) { sayMessage(nullptr, "cannot create the folder: " + path); }

bool sayListing(void*, const std::string& text) { return writeText(stdout, text); }

// Only says carry on: the console's line is drawn by showProgress after this call, as it needs the
// Report for its timing.
bool drawProgress(void*, const std::string&, const varnock::SplitProgress&) { return true; }

}  // namespace

// reportFor compares a session's voice with this object's address, so a copy of it would get no
// progress line.
const Voice consoleVoice{nullptr, sayMessage, sayWritten, sayFailure, sayFolderFailed, drawProgress, sayListing};

Session consoleSession(std::atomic<bool>* stop) { return Session{&consoleVoice, stop, Wording::flags}; }

void say(std::FILE* stream, const std::string& text) { writeText(stream, text); }

void fail(const Session& session, const std::string& text) { session.voice->message(session.voice->context, text); }

bool list(const Session& session, const std::string& text) {
    return session.voice->listing(session.voice->context, text);
}

namespace {

void printOpened(void*, const char*) {}
void printWriting(void*, const char*, const char*) {}

void printWritten(void* context, const char* prefix, const char* name) {
    auto* report = static_cast<Report*>(context);
    // The progress line ends without a newline, so a path told before this would be appended to it
    // on a terminal.
    clearProgress(report);
    const Voice* voice = report->session->voice;
    voice->written(voice->context, std::string(prefix) + name);
    ++report->written;
}

// The error number of a failure that came without one: what the tool can
// tell of the path, EINTR for a stop, else EIO.
int errorOf(varnock::SplitFailure failure, const std::string& path) {
    switch (failure) {
        // Asked after the failure, so it tells the path's state now, not at the failed call.
        case varnock::SplitFailure::cannotOpen: return openError(path);
        case varnock::SplitFailure::cannotCreate: return createError(path);
        case varnock::SplitFailure::interrupted: return EINTR;
        case varnock::SplitFailure::cannotRead:
        case varnock::SplitFailure::cannotWrite: break;
    }
    return EIO;
}

void printFailure(void* context, varnock::SplitFailure failure, int error, const char* prefix, const char* name) {
    auto* report = static_cast<Report*>(context);
    clearProgress(report);
    std::string path = std::string(prefix) + name;
    const Voice* voice = report->session->voice;
    voice->failed(voice->context, failure, error != 0 ? error : errorOf(failure, path), path);
    // A stop is counted apart, so that failures stays 0 for a split that was only interrupted.
    if (failure == varnock::SplitFailure::interrupted) {
        ++report->removed;
    } else {
        ++report->failures;
    }
}

// One line, redrawn a few times a second where standard error is a terminal;
// a caller's voice hears of every call, and may stop the split.
bool showProgress(void* context, const varnock::SplitProgress& given) {
    auto* report = static_cast<Report*>(context);
    const Session& session = *report->session;
    // Looked at before the voice, so a session already stopped makes no more progress calls.
    if (*session.stop) return false;
    varnock::SplitProgress progress = given;
    // If the first pass told 5000 bytes and a later one tells 0, the voice and the percentage
    // still get 5000.
    if (progress.sourceBytes == 0) {
        progress.sourceBytes = report->meshBytes;
    } else {
        report->meshBytes = progress.sourceBytes;
    }
    if (!session.voice->progress(session.voice->context, report->mesh, progress)) {
        *session.stop = true;
        return false;
    }
    if (!report->showProgress) return true;
    auto now = std::chrono::steady_clock::now();
    // After a clear, progressShown is false and the line returns at once; otherwise a call 150 ms
    // after the last drawing is skipped and one at 200 ms draws.
    if (report->progressShown && now - report->lastDrawn < std::chrono::milliseconds(200)) return true;
    report->lastDrawn = now;
    // With no size known yet it shows 0 instead of dividing by zero; 2 of 3 bytes gives 66, cut
    // and not rounded.
    int percent = progress.sourceBytes == 0
                      ? 0
                      : static_cast<int>(100.0 * static_cast<double>(progress.bytesRead) /
                                         static_cast<double>(progress.sourceBytes));
    char line[160];
    if (progress.scanning) {
        std::snprintf(line, sizeof line, "%s, %3d%% of the mesh read   ", report->reading, percent);
    } else {
        std::snprintf(line, sizeof line, "%d of %d tile files written, %3d%% of the mesh read   ", progress.tilesDone,
                      progress.tileCount, percent);
    }
    // The return without a newline lets each drawing overwrite the last; the spaces that end the
    // text cover a slightly longer one.
    say(stderr, "\rvarnock: " + stem(report->mesh) + ": " + line);
    report->progressShown = true;
    return true;
}

}  // namespace

Report reportFor(const Session& session, const std::string& mesh, bool quiet) {
    // The values follow the order of Report's fields, so a field added or moved there must be
    // matched here.
    return Report{&session, mesh, !quiet && session.voice == &consoleVoice && isTerminal(stderr), false, {}, 0, 0, 0,
                  0, "finding the tiles"};
}

void clearProgress(Report* report) {
    if (!report->progressShown) return;
    say(stderr, "\r" + std::string(79, ' ') + "\r");
    report->progressShown = false;
}

varnock::SplitReceiver receiverFor(Report* report) {
    return varnock::SplitReceiver{report, printOpened, printWriting, printWritten, printFailure, showProgress};
}

}  // namespace tool
