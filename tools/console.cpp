// The tool's messages, its progress line and its interrupts.
#include "console.h"

#include "system.h"

namespace tool {

std::atomic<bool> interrupted{false};

namespace {

const Voice* voice = &consoleVoice;

void sayMessage(void*, const std::string& text) { say(stderr, "varnock: " + text + "\n"); }
void sayWritten(void*, const std::string& path) { say(stdout, path + "\n"); }

void sayFailure(void*, varnock::SplitFailure failure, const std::string& path) {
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

bool sayListing(void*, const std::string& text) { return writeText(stdout, text); }

bool drawProgress(void*, const std::string&, const varnock::SplitProgress&) { return true; }

}  // namespace

const Voice consoleVoice{nullptr, sayMessage, sayWritten, sayFailure, drawProgress, sayListing};

void useVoice(const Voice* given) { voice = given != nullptr ? given : &consoleVoice; }

void catchInterrupts() {
    if (voice == &consoleVoice) callOnInterrupt([] { interrupted = true; });
}

void say(std::FILE* stream, const std::string& text) { writeText(stream, text); }

void fail(const std::string& text) { voice->message(voice->context, text); }

bool list(const std::string& text) { return voice->listing(voice->context, text); }

namespace {

void printOpened(void*, const char*) {}
void printWriting(void*, const char*, const char*) {}

void printWritten(void* context, const char* prefix, const char* name) {
    auto* report = static_cast<Report*>(context);
    clearProgress(report);
    voice->written(voice->context, std::string(prefix) + name);
    ++report->written;
}

void printFailure(void* context, varnock::SplitFailure failure, int, const char* prefix, const char* name) {
    auto* report = static_cast<Report*>(context);
    clearProgress(report);
    voice->failed(voice->context, failure, std::string(prefix) + name);
    if (failure == varnock::SplitFailure::interrupted) {
        ++report->removed;
    } else {
        ++report->failures;
    }
}

// One line, redrawn a few times a second where standard error is a terminal;
// a caller's voice hears of every call, and may stop the split.
bool showProgress(void* context, const varnock::SplitProgress& progress) {
    auto* report = static_cast<Report*>(context);
    if (interrupted) return false;
    if (!voice->progress(voice->context, report->mesh, progress)) {
        interrupted = true;
        return false;
    }
    if (!report->showProgress) return true;
    auto now = std::chrono::steady_clock::now();
    if (report->progressShown && now - report->lastDrawn < std::chrono::milliseconds(200)) return true;
    report->lastDrawn = now;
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
    say(stderr, "\rvarnock: " + stem(report->mesh) + ": " + line);
    report->progressShown = true;
    return true;
}

}  // namespace

Report reportFor(const std::string& mesh, bool quiet) {
    return Report{mesh, !quiet && voice == &consoleVoice && isTerminal(stderr), false, {}, 0, 0, 0, "finding the tiles"};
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
