// The host's face of the split: its job, its messages, and what one call
// leaves the next.
#include "tiles/host/host_split.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "tiles/files/tile_names.h"
#include "tiles/split/split.h"

namespace varnock {

const char sourceObjName[] = "output.obj";
TexCoord lastTexCoord{0.0f, 0.0f, 0, 0};
Tuning hostTuning{};

namespace {

// What the host's last scan found, for a write pass called alone, and the
// call under way, for a report of one that does not end.
struct HostState {
    std::recursive_mutex lock;  // splitUvTiles holds it across both passes
    SplitState split;           // its last, carried in lastTexCoord
    SplitWorkspace workspace;   // kept from call to call, as the host calls again and again
    TileWriterCounts writerCounts{};
    std::atomic<SplitCall*> running{nullptr};
};

HostState& host() {
    static HostState state;
    return state;
}

void printPath(const char* prefix, const char* name) {
    std::fputs(prefix, stdout);
    std::fputs(name, stdout);
}

void printOpened(void*, const char* sourcePath) {
    std::fputs("Opening file:", stdout);
    std::fputs(sourcePath, stdout);
    std::fputs("\n", stdout);
}

void printWriting(void*, const char* prefix, const char* name) {
    std::fputs("writing: ", stdout);
    printPath(prefix, name);
    std::fputs("\n", stdout);
}

void printNothing(void*, const char*, const char*) {}

// A failure: on a line of its own, the path with no line end after it.
void printFailure(void*, SplitFailure failure, int, const char* prefix, const char* name) {
    const char* message = nullptr;
    switch (failure) {
        case SplitFailure::cannotOpen: message = "\nCannot open the file: "; break;
        case SplitFailure::cannotRead: message = "\nCannot read the file: "; break;
        case SplitFailure::cannotCreate: message = "\nCannot create the file: "; break;
        case SplitFailure::cannotWrite: message = "\nCannot write the file: "; break;
        case SplitFailure::interrupted: return;  // the host's split is never stopped
    }
    std::fputs(message, stdout);
    printPath(prefix, name);
}

// The host's two namings.
NameFormat hostNaming(bool udimNames) { return NameFormat{udimNames ? "tile_{udim}.obj" : "tile_u{u}_v{v}.obj", ""}; }

// The folder's mesh, named in full even where it is too long to be opened.
std::string hostSource(const char* prefix) { return std::string(prefix) + sourceObjName; }

// The job of one call; source holds its source path.
SplitJob hostJob(const char* prefix, const NameFormat& naming, const std::string& source) {
    SplitJob job{source.c_str(), prefix, maxPathLength, TileNaming{&naming, nameTile},
                 SplitReceiver{nullptr, printOpened, printWriting, printNothing, printFailure, nullptr}};
    job.tuning = hostTuning;
    return job;
}

// One pass of the host's, on a call that starts from what the last left.
template <typename Pass>
bool runHostPass(const char* prefix, bool udimNames, Pass pass) {
    HostState& state = host();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    std::string source = hostSource(prefix);
    NameFormat naming = hostNaming(udimNames);
    SplitJob job = hostJob(prefix, naming, source);
    state.split.last = lastTexCoord;
    SplitCall split(job, std::move(state.split), &state.workspace);
    // what the pass leaves is the next one's, whichever way it ends
    struct Keep {
        HostState* state;
        SplitCall* split;
        ~Keep() {
            state->running = nullptr;
            state->split = std::move(split->state);
            state->writerCounts = split->writerCounts;
            lastTexCoord = state->split.last;
        }
    } keep{&state, &split};
    state.running = &split;
    return pass(&split);
}

}  // namespace

bool scanUvTiles(const char* prefix) {
    return runHostPass(prefix, true, [](SplitCall* split) { return scanUvTiles(split); });
}

bool writeUvTiles(const char* prefix, bool udimNames) {
    return runHostPass(prefix, udimNames, [](SplitCall* split) { return writeUvTiles(split); });
}

bool splitUvTiles(const char* prefix, bool udimNames) {
    std::lock_guard<std::recursive_mutex> hold(host().lock);
    bool scanned = scanUvTiles(prefix);
    // a failed scan leaves the grid empty: the write pass reports nothing then
    return writeUvTiles(prefix, udimNames) && scanned;
}

TileWriterCounts hostWriterCounts() {
    HostState& state = host();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    return state.writerCounts;
}

int hostMarkedTiles() {
    HostState& state = host();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    int marked = 0;
    for (std::uint8_t cell : state.split.grid) marked += cell;
    return marked;
}

bool hostSplitAbandoned() {
    SplitCall* split = host().running.load();
    return split != nullptr && abandoned(split->call.stop);
}

std::string describeHostWaits() {
    SplitCall* split = host().running.load();
    return split != nullptr ? describeWaits(&split->call.stop) : "no split under way";
}

}  // namespace varnock
