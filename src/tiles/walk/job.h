// One call's description: the source, where its files go, how a tile is
// named, and who hears of it (its opening, each file, each failure and the
// progress). Every product of the core takes one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnock {

struct Crew;  // tiles/system/crew.h

constexpr int uvTileCount = 512;  // tiles per axis; both indices run 0..511

// The UDIM number of tile (u, v); from u = 10 on it is that of (u - 10, v + 1).
constexpr int udimOf(int u, int v) { return 1001 + u + 10 * v; }

// Longest path of the host's split, without its terminator.
constexpr int maxPathLength = 255;
// Longest path any split opens: the tool's, as Linux counts it (PATH_MAX).
constexpr int longestSplitPath = 4095;

// What went wrong with a file, for a receiver's message.
enum class SplitFailure {
    cannotOpen,    // the source could not be opened
    cannotRead,    // a read of the source failed
    cannotCreate,  // a tile file could not be created
    cannotWrite,   // a tile file could not be written in full, and was removed
    interrupted,   // a tile file was being written when the split was stopped, and was removed
};

// How far a split has come, handed to the receiver's progress.
struct SplitProgress {
    bool scanning;              // the scan, or else a batch of the write pass
    std::uint64_t bytesRead;    // of the source, in this pass
    std::uint64_t sourceBytes;  // the source's size
    int tilesDone;              // tile files finished in earlier batches
    int tileCount;              // tiles the scan marked
};

// Where a split's news goes: the host's console, or a tool's own output.
// Every call names a file as prefix + name; the source is named by its
// whole path and an empty name. All calls come from the calling thread.
struct SplitReceiver {
    void* context;
    void (*opened)(void* context, const char* sourcePath);  // the scan opened the source
    // a tile's turn, in the order of one pass per tile: then failed, or written
    void (*writing)(void* context, const char* prefix, const char* name);
    void (*written)(void* context, const char* prefix, const char* name);  // the tile file is complete
    // error: the system's error number (errno) of the failure, 0 where it is not known
    void (*failed)(void* context, SplitFailure failure, int error, const char* prefix, const char* name);
    // Optional: before each read of the source (about every MiB) and each
    // batch; false stops the split there (the batch's files are removed).
    bool (*progress)(void* context, const SplitProgress& progress);
};

// How tile files are named: writes the name of tile (u, v) into out
// (size bytes) with its terminator; false when it does not fit.
struct TileNaming {
    const void* context;
    bool (*name)(const void* context, int u, int v, char* out, std::size_t size);
};

// One split: the source, where its tile files go, their names and who hears
// of it. Every path is prefix + name, used verbatim; a path longer than
// maxPath (at most longestSplitPath) is never opened and fails as a file
// that cannot be opened or created.
// Tiles whose files are written in one pass over the source, at most.
constexpr int maxUvTileBatch = 16;

// How many threads and how large a share each takes: the defaults suit every
// call; tests set smaller ones, so that small meshes take the ways that only
// large ones take otherwise.
struct Tuning {
    // tiles whose files one pass of the split writes, 1 to maxUvTileBatch
    int batch = maxUvTileBatch;
    // threads that write a batch's tile files while its pass reads on: -1,
    // one a file, as many as the process may use processors besides the
    // reading one's; 0: the pass writes them itself
    int writers = -1;
    // threads that read the split's source side by side, in stretches, where
    // its lines allow it: -1, for the scan as many as the processor has
    // cores, for a batch as many as it has besides the writers' (up to 4
    // each); below 2: one reader, the calling thread
    int readers = -1;
    // threads that walk the cut's and the unpacking's source side by side in
    // chunks: -1, as many as the process has cores, where the source is large
    // enough; below 2: one walk over the whole source
    int cutWorkers = -1;
    // raw bytes a chunk holds at most (256 KiB)
    std::size_t chunkBytes = std::size_t{256} << 10;
    // bytes of the elements that the cut's and the unpacking's plan keeps
    // for the write pass in memory, at most: -1, what the memory allowed
    // leaves; the rest goes to a temporary file beside the output
    std::int64_t keptFaces = -1;
};

struct SplitJob {
    const char* sourcePath;
    const char* outputPrefix;
    int maxPath;
    TileNaming naming;
    SplitReceiver receiver;
    // Each tile file's own texture coordinates moved by its tile's corner
    // (u - U, v - V) into [0, 1); the others still collapsed.
    bool unit = false;
    Tuning tuning{};
    // threads that a caller keeps for calls it makes one after another (a
    // plan and its write pass), so that they start once: null, each call's own
    Crew* crew = nullptr;
};

}  // namespace varnock
