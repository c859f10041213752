// The passes of the split: opening the source, the scan, the batches of the
// write pass and every console message, over the rooms below them.
#include "uv_tiles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "batch_sink.h"
#include "scan_sink.h"
#include "text_source.h"
#include "tile_file.h"
#include "tile_writers.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace varnock {

std::uint8_t uvTileGrid[uvTileCount * uvTileCount];
TexCoord lastTexCoord;
const char sourceObjName[] = "output.obj";
int uvTileBatch = maxUvTileBatch;
int uvTileWriters = -1;

namespace {

// The read block, fixed in size and reused by every pass: the mesh streams
// through it and is never held whole.
constexpr std::size_t readBlockSize = std::size_t{1} << 20;
char readBlock[readBlockSize];

static_assert(maxUvTileBatch <= maxBatchTiles, "a batch's tiles must fit the shared blocks");

// Set by the scan: a texture-coordinate line that keeps values of the one
// before it comes before the source's first line that sets both. Only then
// does the coordinate that a tile's pass starts from make a difference, and
// the tiles are written one at a time, each from where the last one ended.
bool startMatters = true;

// A path of the prefix and a file name, as "%s%s" would form it.
struct Path {
    char text[maxPathLength + 1];
    bool fits;  // false when prefix + name is longer than maxPathLength
};

Path makePath(const char* prefix, const char* name) {
    Path path{};
    std::size_t prefixLength = std::strlen(prefix);
    std::size_t nameLength = std::strlen(name);
    path.fits = prefixLength + nameLength <= static_cast<std::size_t>(maxPathLength);
    if (path.fits) {
        std::memcpy(path.text, prefix, prefixLength);
        std::memcpy(path.text + prefixLength, name, nameLength + 1);
    }
    return path;
}

// Console messages name the path in full, even one too long for a buffer.
void printPath(const char* prefix, const char* name) {
    std::fputs(prefix, stdout);
    std::fputs(name, stdout);
}

// A failure message: on a line of its own, the path with no line end after it.
void printFailure(const char* message, const char* prefix, const char* name) {
    std::fputs(message, stdout);
    printPath(prefix, name);
}

void printCannotOpen(const char* prefix) { printFailure("\nCannot open the file: ", prefix, sourceObjName); }

void printCannotRead(const char* prefix) { printFailure("\nCannot read the file: ", prefix, sourceObjName); }

#if !defined(_WIN32)
// Only a regular file is a source, as on Windows, where a folder cannot be
// opened: a folder opens here but fails every read, and a pipe or a device
// may block the host forever.
bool isRegularFile(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

bool isRegularFile(std::FILE* file) {
    struct stat status {};
    return fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
}
#endif

std::FILE* openSource(const Path& path) {
    if (!path.fits) return nullptr;
#if !defined(_WIN32)
    if (!isRegularFile(path.text)) return nullptr;
#endif
    std::FILE* file = fileCalls.open(path.text, "rb");
    if (file == nullptr) return nullptr;
#if !defined(_WIN32)
    if (!isRegularFile(file)) {
        fileCalls.close(file);
        return nullptr;
    }
#endif
    // our own blocks are the buffer; the stream's would only add a copy
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

void formatTileName(int u, int v, bool udimNames, char* name, std::size_t size) {
    if (udimNames) {
        std::snprintf(name, size, "tile_%d.obj", 1001 + u + 10 * v);
    } else {
        std::snprintf(name, size, "tile_u%d_v%d.obj", u, v);
    }
}

// One tile of a batch of the write pass.
struct BatchTile {
    int u;
    int v;
    char name[maxPathLength + 1];
    Path path;
    int slot;  // its place among the open tile files, or -1 when it cannot be created
};

void printWriting(const char* prefix, const BatchTile& tile) {
    std::fputs("writing: ", stdout);
    printPath(prefix, tile.name);
    std::fputs("\n", stdout);
}

// Writes the tile files of a batch in one pass over the source. The messages
// are those of one pass per tile, in the same order. False, after the
// message, when the source cannot be opened or read: no later tile is to be
// visited then.
bool writeBatch(const char* prefix, const Path& sourcePath, BatchTile* batch, int count) {
    std::FILE* sourceFile = openSource(sourcePath);
    if (sourceFile == nullptr) {
        printWriting(prefix, batch[0]);
        printCannotOpen(prefix);
        return false;
    }
    static TileFile files[maxBatchTiles];
    static TileState tiles[maxBatchTiles];
    int opened = 0;
    for (int i = 0; i < count; ++i) {
        BatchTile& tile = batch[i];
        bool open = tile.path.fits && openTileFile(&files[opened], tile.path.text);
        tile.slot = open ? opened : -1;
        if (!open) continue;
        tiles[opened] = TileState{tile.u, tile.v, {}, true};
        ++opened;
    }

    TextSource source = openTextSource(sourceFile, readBlock, readBlockSize);
    if (opened != 0) {
        TileWriters* writers = startTileWriters(files, opened, tileWriterCount(opened, uvTileWriters));
        fillSharedBlocks(&source, lastTexCoord, tiles, opened, writers);
        stopTileWriters(writers);
    }
    fileCalls.close(sourceFile);
    for (int k = 0; k < opened; ++k) closeTileFile(&files[k]);

    for (int i = 0; i < count; ++i) {
        const BatchTile& tile = batch[i];
        printWriting(prefix, tile);
        if (tile.slot < 0) {
            printFailure("\nCannot create the file: ", prefix, tile.name);
            continue;
        }
        lastTexCoord = tiles[tile.slot].coord;
        if (source.failed) {
            // this tile's pass met the failed read, and none after it ran
            for (int k = i; k < count; ++k) {
                if (batch[k].slot >= 0) std::remove(batch[k].path.text);
            }
            printCannotRead(prefix);
            return false;
        }
        if (files[tile.slot].failed) printFailure("\nCannot write the file: ", prefix, tile.name);
    }
    return true;
}

}  // namespace

bool scanUvTiles(const char* prefix) {
    std::memset(uvTileGrid, 0, sizeof uvTileGrid);
    Path sourcePath = makePath(prefix, sourceObjName);
    std::FILE* file = openSource(sourcePath);
    if (file == nullptr) {
        printCannotOpen(prefix);
        return false;
    }
    std::fputs("Opening file:", stdout);
    std::fputs(sourcePath.text, stdout);
    std::fputs("\n", stdout);

    TextSource source = openTextSource(file, readBlock, readBlockSize);
    ScanResult scan = scanSourceTiles(&source, uvTileGrid, uvTileCount, lastTexCoord);
    fileCalls.close(file);
    if (source.failed) {
        // tiles of a part of the mesh only: none is written
        std::memset(uvTileGrid, 0, sizeof uvTileGrid);
        printCannotRead(prefix);
        return false;
    }
    lastTexCoord = scan.last;
    startMatters = scan.partialFirst;
    return true;
}

bool splitUvTiles(const char* prefix, bool udimNames) {
    static std::mutex splitLock;
    std::lock_guard<std::mutex> hold(splitLock);
    bool scanned = scanUvTiles(prefix);
    // a failed scan leaves the grid empty: the write pass prints nothing then
    return writeUvTiles(prefix, udimNames) && scanned;
}

bool writeUvTiles(const char* prefix, bool udimNames) {
    Path sourcePath = makePath(prefix, sourceObjName);
    static BatchTile batch[maxUvTileBatch];
    int batchSize = startMatters ? 1 : std::max(1, std::min(uvTileBatch, maxUvTileBatch));
    int count = 0;
    for (int u = 0; u < uvTileCount; ++u) {
        for (int v = 0; v < uvTileCount; ++v) {
            if (uvTileGrid[u * uvTileCount + v] != 1) continue;
            BatchTile tile{u, v, {}, {}, -1};
            formatTileName(u, v, udimNames, tile.name, sizeof tile.name);
            // a tile whose name another of the batch has is written after it,
            // so that its file replaces the other's
            bool clash = false;
            for (int i = 0; i < count && !clash; ++i) clash = std::strcmp(batch[i].name, tile.name) == 0;
            if (count == batchSize || clash) {
                if (!writeBatch(prefix, sourcePath, batch, count)) return false;
                count = 0;
            }
            tile.path = makePath(prefix, tile.name);
            batch[count++] = tile;
        }
    }
    return count == 0 || writeBatch(prefix, sourcePath, batch, count);
}

}  // namespace varnock
