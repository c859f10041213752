// The host's face of the split: the job that processUvTiles runs (the
// folder's output.obj, its two namings, paths of up to 255 characters) and
// its console messages on standard output.
#include <cstdio>
#include <mutex>
#include <string>

#include "uv_tiles.h"

namespace varnock {

const char sourceObjName[] = "output.obj";

namespace {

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

bool nameByUdim(const void*, int u, int v, char* out, std::size_t size) {
    int length = std::snprintf(out, size, "tile_%d.obj", 1001 + u + 10 * v);
    return length > 0 && static_cast<std::size_t>(length) < size;
}

bool nameByIndices(const void*, int u, int v, char* out, std::size_t size) {
    int length = std::snprintf(out, size, "tile_u%d_v%d.obj", u, v);
    return length > 0 && static_cast<std::size_t>(length) < size;
}

// The folder's mesh, named in full even where it is too long to be opened.
std::string hostSource(const char* prefix) { return std::string(prefix) + sourceObjName; }

// The job of one call; source holds its source path.
SplitJob hostJob(const char* prefix, bool udimNames, const std::string& source) {
    return SplitJob{source.c_str(), prefix, maxPathLength,
                    TileNaming{nullptr, udimNames ? nameByUdim : nameByIndices},
                    SplitReceiver{nullptr, printOpened, printWriting, printNothing, printFailure, nullptr}};
}

}  // namespace

bool scanUvTiles(const char* prefix) {
    std::string source = hostSource(prefix);
    return scanUvTiles(hostJob(prefix, true, source));
}

bool writeUvTiles(const char* prefix, bool udimNames) {
    std::string source = hostSource(prefix);
    return writeUvTiles(hostJob(prefix, udimNames, source));
}

bool splitUvTiles(const char* prefix, bool udimNames) {
    static std::mutex splitLock;
    std::lock_guard<std::mutex> hold(splitLock);
    std::string source = hostSource(prefix);
    SplitJob job = hostJob(prefix, udimNames, source);
    bool scanned = scanUvTiles(job);
    // a failed scan leaves the grid empty: the write pass reports nothing then
    return writeUvTiles(job) && scanned;
}

}  // namespace varnock
