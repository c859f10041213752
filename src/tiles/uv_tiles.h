// UV tile splitting: which tiles a mesh's texture coordinates occupy, and one
// copy of the mesh per occupied tile with the other tiles' coordinates
// collapsed to 0 0.
//
// The passes take a SplitJob: the source, the output folder, a way to name
// a tile and a receiver of the messages and the progress; the host's split
// (splitUvTiles) and the command-line tool each hand them their own. All
// state is process-wide and of fixed size, zero when the library loads:
// one split at a time, which splitUvTiles sees to with a lock. Within a
// split, writer threads of its own write the tile files; they end before
// it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "check_sink.h"
#include "tex_coord.h"

namespace varnock {

constexpr int uvTileCount = 512;  // tiles per axis; both indices run 0..511

// One byte per tile, indexed [u][v] (byte u * 512 + v): 1 occupied, 0 not.
extern std::uint8_t uvTileGrid[uvTileCount * uvTileCount];

// The last texture coordinate parsed or collapsed, by any pass of any call.
extern TexCoord lastTexCoord;

// The mesh that the host saves before it calls processUvTiles.
extern const char sourceObjName[];

// Tiles whose files are written in one pass over the source, at most: fixed
// for the library; tests set fewer, so that a few tiles make several passes.
constexpr int maxUvTileBatch = 16;
extern int uvTileBatch;

// Threads that write a batch's tile files while its pass reads on: -1, one
// a file, as many as the process may use processors besides the reading
// one's (two on two); tests set a number (0: the pass writes them itself).
extern int uvTileWriters;

// Threads that read the source side by side, in stretches, where its lines
// allow it: -1, for the scan as many as the processor has cores, for a batch
// of the write pass as many as it has besides the writers' (up to 4 each;
// the caller only waits then); tests set a number (below 2: one reader, the
// calling thread).
extern int uvTileReaders;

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
struct SplitJob {
    const char* sourcePath;
    const char* outputPrefix;
    int maxPath;
    TileNaming naming;
    SplitReceiver receiver;
    // Each tile file's own texture coordinates moved by its tile's corner
    // (u - U, v - V) into [0, 1); the others still collapsed.
    bool unit = false;
};

// Clears uvTileGrid, then marks the tile of every texture coordinate of the
// source. Coordinates outside the grid mark nothing. Reports opened, or
// failed(cannotOpen) and returns false when the source cannot be opened
// (anything but a regular file included). A read that fails before the end
// of the file (failed(cannotRead)) or a stop leaves uvTileGrid empty and
// returns false.
bool scanUvTiles(const SplitJob& job);

// Writes a tile file for every marked tile, u outer and v inner, each a copy
// of the source with the coordinates of other tiles collapsed. The tiles
// are taken in batches of up to uvTileBatch in that order, each batch in
// one pass over the source whose files writer threads write as it reads on
// (a tile whose name another of the batch has waits for the next, so that
// its file replaces the other's); the files, the reports and lastTexCoord
// are those of one pass per tile. A large source whose lines allow it is
// read by several threads side by side (uvTileReaders), with the same
// files. A file under a tile's name is always whole (tile_file.h): the old
// one until the new one is complete and put in its place. A tile file is
// complete or absent:
// - one that cannot be created or put in place of a file held open gets
//   failed(cannotCreate), one that cannot be written in full (a write, its
//   close or its replacement fails) is removed with the file at its name and
//   gets failed(cannotWrite); the pass goes on with the next tile;
// - when the source cannot be opened (cannotOpen) or a read of it fails
//   (the tile file is removed; cannotRead), the pass returns false and
//   visits no further tile; so does a stop, after failed(interrupted) for
//   each file of the batch, which is removed.
bool writeUvTiles(const SplitJob& job);

// What a split of the source will do to its faces (check_sink.h), from one
// read of it that starts from the coordinate 0 0 and changes no state of the
// split. False after failed(cannotOpen) or failed(cannotRead), or at a stop.
bool checkUvTiles(const SplitJob& job, MeshCheck* check);

// The host's split of one call: prefix + "output.obj" into prefix + the tile
// names "tile_N.obj" (udimNames) or "tile_uU_vV.obj", paths of up to
// maxPathLength, with the console messages on standard output:
//   "Opening file:PATH\n"               the scan opened the source
//   "writing: PATH\n"                   each tile in turn
//   "\nCannot open the file: PATH"      and "Cannot read", "Cannot create",
//                                       "Cannot write", each with no line end
// Messages name a path in full, even one too long to be opened.
bool scanUvTiles(const char* prefix);
bool writeUvTiles(const char* prefix, bool udimNames);

// Whether the pass under way has been abandoned (a stop, a failed open or
// read in any of its threads), and what each of its threads waits for: for
// the report of a split that does not end.
bool splitAbandoned();
std::string describeWaits();

// Both passes of the host's split with the split's lock held throughout;
// a call that comes meanwhile waits. Expects the default floating-point
// state (round to nearest, exceptions masked, no flush-to-zero), which its
// threads start from too. Returns whether both passes succeeded.
bool splitUvTiles(const char* prefix, bool udimNames);

}  // namespace varnock
