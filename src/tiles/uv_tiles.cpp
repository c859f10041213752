#include "uv_tiles.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "text_source.h"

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

// Block storage for reading and writing, fixed in size and reused by every
// pass: the mesh streams through it and is never held whole.
constexpr std::size_t readBlockSize = std::size_t{1} << 20;
char readBlock[readBlockSize];

// Tile files are written in pieces of 512 KiB, the first a page short, so
// that the later ones start a page past the 512 KiB boundaries of the file,
// which this kind of kernel and virtual machine serves slowly.
constexpr std::size_t writeBlockSize = std::size_t{1} << 19;
constexpr std::size_t firstWriteSize = writeBlockSize - 4096;
// Expanded text may run past a block by up to overflowSize bytes, and
// expandLineFeeds stores up to expandScratch bytes past what it fills.
constexpr std::size_t overflowSize = std::size_t{1} << 16;

const char collapsedLine[] = "vt 0.000000 0.000000\r\n";
constexpr std::size_t collapsedLength = sizeof collapsedLine - 1;

// Longest rewritten texture-coordinate line.
constexpr std::size_t maxTexCoordLine = 2 * maxFixed6Length + 6;

// A texture-coordinate line of a shared block that a tile of the batch
// keeps: where its collapsed text stands, and the tile's own text for it.
// The own lines of each tile are chained in the order of the block.
struct OwnLine {
    std::int32_t offset;  // in the block's text; below 0 when the line began in the block before
    std::uint32_t text;   // in the block's ownText
    std::uint32_t next;   // the tile's next own line, or noOwnLine
    std::uint16_t length;
    std::uint16_t slot;   // the tile's place in the batch
};
constexpr std::uint32_t noOwnLine = 0xFFFFFFFFu;
constexpr std::size_t maxOwnLines = std::size_t{1} << 15;
constexpr std::size_t ownTextSize = std::size_t{1} << 20;

// A batch's tiles are written in one pass over the source. The limit keeps
// the open files far below what any C runtime allows; the storage does not
// grow with it.
constexpr int maxBatch = maxUvTileBatch;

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

inline void markTile(std::int32_t u, std::int32_t v) {
    if (u >= 0 && u < uvTileCount && v >= 0 && v < uvTileCount) uvTileGrid[u * uvTileCount + v] = 1;
}

// ---- The walk: one reader and line classifier for the scan and the write pass

// The last texture-coordinate line that set both values: every pass's
// coordinate after it follows from it alone, until a line that sets fewer.
struct LastFullLine {
    const char* line;  // its text in the read block while its parse waits, else null
    std::size_t length;
    TexCoord coord;    // its values and tiles once parsed
};

// Its parse waits until a line needs it, the read block moves, or the pass
// ends: most such lines are followed by another that sets both values.
inline void settle(LastFullLine* last) {
    if (last->line == nullptr) return;
    parseTexCoordLine(last->line, last->length, &last->coord);
    last->line = nullptr;
}

// A texture-coordinate line that sets both values, as the walk hands it on.
struct FullLine {
    std::int32_t tileU;
    std::int32_t tileV;
    const char* text;       // "vt d.dddddd d.dddddd" for a line of the commonest form, else null
    const TexCoord* coord;  // the values of any other line
};

// The line as the file of its own tile holds it.
inline std::size_t ownLineText(const FullLine& line, char* out) {
    if (line.text == nullptr) return formatTexCoordLine(line.coord->u, line.coord->v, out);
    // "%f" prints such values as their own text
    std::memcpy(out, line.text, 20);
    std::memcpy(out + 20, "\r\n", 2);
    return 22;
}

// The run of the commonest texture-coordinate lines (readSingleDigitTexCoord)
// at the source's line start, with whole pieces still ahead of each: that is
// where the bulk of the coordinates lie, taken here a line at a time without
// the piece reader. False when there is none.
template <typename Sink>
inline bool takeSingleDigitRun(TextSource* s, Sink* sink, LastFullLine* last) {
    if (s->end - s->begin <= maxPieceRaw) return false;
    const char* from = s->data + s->begin;
    const char* limit = s->data + s->end - maxPieceRaw;
    const char* line = from;
    std::size_t length = 0;
    std::int32_t u = 0;
    std::int32_t v = 0;
    while (line < limit && (length = readSingleDigitTexCoord(line, &u, &v)) != 0) {
        sink->fullLine(FullLine{u, v, line, nullptr});
        *last = LastFullLine{line, length, last->coord};
        line += length;
    }
    s->begin += static_cast<std::size_t>(line - from);
    return line != from;
}

// One pass over the source: reads it as text mode presents it, finds its
// lines and classifies each once, and hands them to the sink in order:
//   plain(begin, end, bare)   raw bytes that every tile file copies as they
//                             stand; bare: an LF among them may lack its CR.
//                             Returns whether it had to add a CR.
//   fullLine(line)            a texture-coordinate line that sets both values
//   partialLine(piece, length, last)  one that sets fewer; last is parsed
// What a sink is handed points into the read block, valid during the call.
// A sink whose copiesLines is false is handed no plain bytes. At the end,
// last is parsed.
template <typename Sink>
void walkSource(TextSource* s, Sink* sink, LastFullLine* last) {
    Piece piece{};
    bool atLineStart = true;
    // After plain lines that ended with a bare LF the next ones most likely
    // do too: they are handed on as bare without being asked, until some
    // prove not to be.
    bool expanding = false;
    for (;;) {
        if (atLineStart) {
            const char* from = s->data + s->begin;
            if (Sink::copiesLines) {
                bool bare = false;
                std::size_t skipped = skipPlainLines(s, expanding ? nullptr : &bare);
                if (skipped != 0) expanding = sink->plain(from, from + skipped, expanding || bare);
            } else {
                skipPlainLines(s, nullptr);
            }
            if (takeSingleDigitRun(s, sink, last)) continue;
        }
        // the read block is about to move: the parse that waits reads it now
        if (needsRefill(*s)) settle(last);
        if (!nextPiece(s, &piece)) break;
        atLineStart = piece.data[piece.rawLength - 1] == '\n';
        if (!isTexCoordPiece(piece)) {
            if (Sink::copiesLines) sink->plain(piece.data, piece.data + piece.rawLength, piece.bareLineFeed);
            continue;
        }
        TexCoord coord{};
        if (parseTexCoordLine(piece.data, piece.rawLength, &coord) == 2) {
            *last = LastFullLine{nullptr, 0, coord};
            sink->fullLine(FullLine{coord.tileU, coord.tileV, nullptr, &last->coord});
        } else {
            settle(last);
            sink->partialLine(piece.data, piece.rawLength, *last);
        }
    }
    settle(last);
}

// ---- The scan's sink: marks the tiles

struct ScanSink {
    static constexpr bool copiesLines = false;
    TexCoord coord;     // after the last line that set fewer than both values
    bool afterPartial;  // such a line came last, or no texture-coordinate line yet
    bool sawFull;       // a line that set both values has come
    bool partialFirst;  // a line that set fewer came before any that set both

    // The scan's coordinate after the lines walked so far (last parsed).
    TexCoord current(const LastFullLine& last) const { return afterPartial ? coord : last.coord; }

    bool plain(const char*, const char*, bool) { return false; }

    void fullLine(const FullLine& line) {
        markTile(line.tileU, line.tileV);
        afterPartial = false;
        sawFull = true;
    }

    void partialLine(const char* piece, std::size_t length, const LastFullLine& last) {
        if (!sawFull) partialFirst = true;
        TexCoord before = current(last);
        parseTexCoordLine(piece, length, &before);
        markTile(before.tileU, before.tileV);
        coord = before;
        afterPartial = true;
    }

};

// ---- The write pass's sink: the tile files of a batch

// The text that all tile files of a batch share, a block at a time: the
// source as text mode writes it, with every texture-coordinate line
// collapsed, and beside it each tile's own lines. A tile file is the block
// with its own lines put in. The reader fills one block while the writers
// write the ones before it.
struct SharedBlock {
    char text[writeBlockSize + overflowSize + expandScratch];
    std::size_t size;  // the bytes of text to write; what lies past them goes on in the next block
    std::uint32_t firstOwn[maxBatch];  // the chain of each slot's own lines
    bool oddLength[maxBatch];          // an own line of the slot differs in length from its collapsed text
    OwnLine ownLines[maxOwnLines];
    char ownText[ownTextSize];
};
constexpr int ringSize = 3;
SharedBlock ring[ringSize];

// A tile file of the batch, as its writer sees it.
struct TileFile {
    std::FILE* file;      // null once closed
    const char* path;
    bool failed;          // a write failed or wrote less: the file is incomplete
    std::size_t written;  // bytes at the front of the next block that the file has already
    std::uint64_t bytes;  // bytes in the file, as its writes reported them
};

// A tile of the batch, as the reader sees it.
struct TileState {
    std::int32_t u;
    std::int32_t v;
    TexCoord coord;     // after the last line that set fewer than both values
    bool afterPartial;  // such a line came last, or no texture-coordinate line yet
};

// The coordinate of a tile's pass after a line that set both values: its
// own, or 0 0 where the tile collapsed it.
inline TexCoord coordAfter(const TexCoord& full, const TileState& tile) {
    return full.tileU == tile.u && full.tileV == tile.v ? full : TexCoord{0.0f, 0.0f, 0, 0};
}

// The coordinate of a tile's pass after the lines walked so far (last
// parsed): at the end, the one the pass ends with.
inline TexCoord passCoord(const TileState& tile, const LastFullLine& last) {
    return tile.afterPartial ? tile.coord : coordAfter(last.coord, tile);
}

// A tile file that cannot be written in full is closed and removed at once:
// on a full disk its room goes to the other files of the batch.
inline void dropTileFile(TileFile* tile) {
    tile->failed = true;
    if (tile->file != nullptr) fileCalls.close(tile->file);
    tile->file = nullptr;
    std::remove(tile->path);
}

// Tile files of the batch removed so far, and the lock that removals take.
std::atomic<int> droppedFiles{0};
std::mutex dropLock;

// Puts a tile file's position back to the end of what its writes reported
// written: a write that fails may have put part of its bytes there all the
// same (Windows counts none of them).
bool rewind(TileFile* tile) {
    std::clearerr(tile->file);
#if defined(_WIN32)
    return _fseeki64(tile->file, static_cast<__int64>(tile->bytes), SEEK_SET) == 0;
#else
    return fseeko(tile->file, static_cast<off_t>(tile->bytes), SEEK_SET) == 0;
#endif
}

// A write that falls short drops the file, unless another file was removed
// while it ran: then the disk it found full may have room again, and the
// rest is written once more.
inline void writeTile(TileFile* tile, const char* data, std::size_t size) {
    while (!tile->failed) {
        int dropsBefore = droppedFiles.load();
        std::size_t written = fileCalls.write(data, size, tile->file);
        tile->bytes += written;
        if (written == size) return;
        data += written;
        size -= written;
        std::lock_guard<std::mutex> hold(dropLock);
        if (droppedFiles.load() != dropsBefore && rewind(tile)) continue;
        dropTileFile(tile);
        ++droppedFiles;
    }
}

// Copies data into the block that target() gives, at *used, handing the
// block on whenever it holds *size bytes; whenFull empties it, and may
// change the block and *size for the next.
template <typename Target, typename WhenFull>
inline void fillBlock(Target target, std::size_t* used, const std::size_t* size, const char* data,
                      std::size_t length, WhenFull whenFull) {
    while (length != 0) {
        std::size_t part = std::min(length, *size - *used);
        std::memcpy(target() + *used, data, part);
        *used += part;
        data += part;
        length -= part;
        if (*used == *size) whenFull();
    }
}

// Puts the part of an own line that lies in the block into out, which holds
// the block's text: its own text, or its collapsed one.
inline void put(char* out, const OwnLine& line, const char* text) {
    if (line.offset >= 0) {
        std::memcpy(out + line.offset, text, collapsedLength);
        return;
    }
    auto skip = static_cast<std::size_t>(-line.offset);
    std::memcpy(out, text + skip, collapsedLength - skip);
}

// Writer threads of a batch, at most: beyond this many the writes of tile
// files to one disk gain little, and each costs a tile block and a stack.
constexpr int maxWriters = 8;

// Where a tile file's text is put together apart from the shared block: one
// for each writer, with room for an own line that runs past the block.
constexpr std::size_t tileBlockSize = writeBlockSize + maxTexCoordLine;
char tileBlocks[maxWriters][tileBlockSize];

// Writes the tile's text for the block's first bytes, where its own lines
// differ in length from their collapsed text: the common text between them,
// and each own line whole (one that runs past the block goes with it, and
// the file notes how much of the next block it took).
void writeAssembled(TileFile* tile, const SharedBlock& block, std::uint32_t own, char* out) {
    std::size_t used = 0;
    static const std::size_t outSize = writeBlockSize;
    auto emit = [&](const char* data, std::size_t length) {
        fillBlock([out] { return out; }, &used, &outSize, data, length, [&] {
            writeTile(tile, out, used);
            used = 0;
        });
    };
    auto at = static_cast<std::ptrdiff_t>(tile->written);
    for (; own != noOwnLine; own = block.ownLines[own].next) {
        const OwnLine& line = block.ownLines[own];
        std::ptrdiff_t lineEnd = line.offset + static_cast<std::ptrdiff_t>(collapsedLength);
        if (lineEnd <= at) continue;  // written with the block before
        if (line.offset < at) {
            // the rest of a line whose first part the block before wrote
            auto done = static_cast<std::size_t>(at - line.offset);
            emit(block.ownText + line.text + done, line.length - done);
        } else {
            emit(block.text + at, static_cast<std::size_t>(line.offset - at));
            emit(block.ownText + line.text, line.length);
        }
        at = lineEnd;
    }
    auto size = static_cast<std::ptrdiff_t>(block.size);
    if (at < size) {
        emit(block.text + at, block.size - static_cast<std::size_t>(at));
        at = size;
    }
    if (used != 0) writeTile(tile, out, used);
    tile->written = static_cast<std::size_t>(at - size);
}

// Writes a block into one tile file: the shared text as it stands where
// the tile has no own line in it, else a copy with its own lines put in.
void writeShared(TileFile* tile, int slot, const SharedBlock& block, char* out) {
    if (tile->failed) return;
    std::uint32_t own = block.firstOwn[slot];
    if (block.oddLength[slot] || tile->written != 0) {
        writeAssembled(tile, block, own, out);
    } else if (own == noOwnLine) {
        writeTile(tile, block.text, block.size);
    } else {
        std::memcpy(out, block.text, block.size);
        for (; own != noOwnLine; own = block.ownLines[own].next) {
            put(out, block.ownLines[own], block.ownText + block.ownLines[own].text);
        }
        writeTile(tile, out, block.size);
    }
}

// The writers of a batch: threads that each write their share of the tile
// files (slot k to writer k % count), block by block in the order of the
// source, while the reader fills the next block. With no writer thread the
// reader writes each block itself.
struct Writers {
    std::mutex lock;
    std::condition_variable ready;  // a block is published, or the walk is over
    std::condition_variable freed;  // a writer is done with a block
    int count;
    bool started;                   // count is final
    bool over;                      // no block follows the published ones
    std::size_t published;          // blocks handed to the writers
    std::size_t done[maxWriters];   // blocks each writer has written
    TileFile* files;
    int fileCount;
};

void runWriter(Writers* crew, int writer) {
    char* out = tileBlocks[writer];
    for (std::size_t index = 0;; ++index) {
        {
            std::unique_lock<std::mutex> hold(crew->lock);
            crew->ready.wait(hold, [&] { return crew->started && (crew->published > index || crew->over); });
            if (crew->published == index) return;
        }
        const SharedBlock& block = ring[index % ringSize];
        for (int k = writer; k < crew->fileCount; k += crew->count) writeShared(&crew->files[k], k, block, out);
        {
            std::lock_guard<std::mutex> hold(crew->lock);
            crew->done[writer] = index + 1;
        }
        crew->freed.notify_one();
    }
}

struct BatchSink {
    static constexpr bool copiesLines = true;
    TileState* tiles;
    int slotCount;
    Writers* crew;
    std::int8_t smallTileSlot[16][16];  // the slot of each tile below 16, or -1
    bool anyAfterPartial;
    SharedBlock* block;                 // the one being filled
    std::size_t blockIndex;             // its place in the sequence of blocks
    std::size_t used;                   // bytes in block->text
    std::size_t full;                   // bytes that fill it: firstWriteSize, then writeBlockSize
    std::size_t ownLineCount;
    std::size_t ownTextUsed;
    std::uint32_t lastOwn[maxBatch];

    int slotOf(std::int32_t u, std::int32_t v) const {
        if (static_cast<std::uint32_t>(u) < 16 && static_cast<std::uint32_t>(v) < 16) return smallTileSlot[u][v];
        for (int k = 0; k < slotCount; ++k) {
            if (tiles[k].u == u && tiles[k].v == v) return k;
        }
        return -1;
    }

    // Appends raw bytes, handing the block on whenever it is full.
    void append(const char* data, std::size_t length) {
        fillBlock([this] { return block->text; }, &used, &full, data, length, [this] { publish(full); });
    }

    // Appends whole lines as text mode writes them, each LF without its CR as
    // CR LF: expanded straight into the block, which it may run past. Returns
    // the number of CRs added.
    std::size_t appendExpanded(const char* begin, const char* end) {
        std::size_t added = 0;
        const char* from = begin;
        while (from < end) {
            // each byte becomes at most two
            std::size_t room = writeBlockSize + overflowSize - used;
            std::size_t length = std::min(static_cast<std::size_t>(end - from), room / 2);
            bool afterCr = from != begin && from[-1] == '\r';
            char* out = block->text + used;
            auto written = static_cast<std::size_t>(expandLineFeeds(from, from + length, afterCr, out) - out);
            used += written;
            added += written - length;
            from += length;
            if (used >= full) publish(full);
        }
        return added;
    }

    bool plain(const char* begin, const char* end, bool bare) {
        if (bare) return appendExpanded(begin, end) != 0;
        append(begin, static_cast<std::size_t>(end - begin));
        return false;
    }

    // Room for the own lines of one more texture-coordinate line; where there
    // is none, the block is handed on as far as it goes.
    void makeRoom() {
        if (ownLineCount + static_cast<std::size_t>(slotCount) > maxOwnLines ||
            ownTextUsed + static_cast<std::size_t>(slotCount) * maxTexCoordLine > ownTextSize) {
            publish(used);
        }
    }

    // The next own line's text goes to block->ownText + ownTextUsed; this
    // records it.
    void addOwnLine(std::ptrdiff_t at, int slot, std::size_t length) {
        auto index = static_cast<std::uint32_t>(ownLineCount++);
        block->ownLines[index] = OwnLine{static_cast<std::int32_t>(at), static_cast<std::uint32_t>(ownTextUsed),
                                         noOwnLine, static_cast<std::uint16_t>(length),
                                         static_cast<std::uint16_t>(slot)};
        ownTextUsed += length;
        if (length != collapsedLength) block->oddLength[slot] = true;
        if (block->firstOwn[slot] == noOwnLine) {
            block->firstOwn[slot] = index;
        } else {
            block->ownLines[lastOwn[slot]].next = index;
        }
        lastOwn[slot] = index;
    }

    // The collapsed text of a texture-coordinate line; returns where it stands.
    std::ptrdiff_t appendCollapsed() {
        auto at = static_cast<std::ptrdiff_t>(used);
        std::memcpy(block->text + used, collapsedLine, collapsedLength);
        used += collapsedLength;
        return at;
    }

    void endLine() {
        if (used >= full) publish(full);
    }

    void fullLine(const FullLine& line) {
        if (anyAfterPartial) {
            for (int k = 0; k < slotCount; ++k) tiles[k].afterPartial = false;
            anyAfterPartial = false;
        }
        makeRoom();
        std::ptrdiff_t at = appendCollapsed();
        int slot = slotOf(line.tileU, line.tileV);
        if (slot >= 0) addOwnLine(at, slot, ownLineText(line, block->ownText + ownTextUsed));
        endLine();
    }

    // A line that sets fewer than both values: each tile's pass reads it from
    // its own coordinate before it.
    void partialLine(const char* piece, std::size_t length, const LastFullLine& last) {
        makeRoom();
        std::ptrdiff_t at = appendCollapsed();
        for (int k = 0; k < slotCount; ++k) {
            TileState* tile = &tiles[k];
            TexCoord coord = passCoord(*tile, last);
            parseTexCoordLine(piece, length, &coord);
            if (coord.tileU == tile->u && coord.tileV == tile->v) {
                addOwnLine(at, k, formatTexCoordLine(coord.u, coord.v, block->ownText + ownTextUsed));
                tile->coord = coord;
            } else {
                tile->coord = TexCoord{0.0f, 0.0f, 0, 0};
            }
            tile->afterPartial = true;
        }
        anyAfterPartial = true;
        endLine();
    }

    // Starts filling the block of the given index, once every writer is done
    // with the one it held before.
    void startBlock(std::size_t next) {
        if (crew->count != 0 && next >= ringSize) {
            std::unique_lock<std::mutex> hold(crew->lock);
            crew->freed.wait(hold, [&] {
                for (int w = 0; w < crew->count; ++w) {
                    if (crew->done[w] + ringSize <= next) return false;
                }
                return true;
            });
        }
        blockIndex = next;
        block = &ring[next % ringSize];
        ownLineCount = 0;
        ownTextUsed = 0;
        for (int k = 0; k < slotCount; ++k) {
            block->firstOwn[k] = noOwnLine;
            block->oddLength[k] = false;
        }
    }

    // Hands the block's first size bytes to the writers, and starts the next
    // block with what lies past them: the rest of the text, and the own lines
    // that run into it.
    void publish(std::size_t size) {
        SharedBlock* done = block;
        std::size_t doneLines = ownLineCount;
        done->size = size;
        if (crew->count == 0) {
            for (int k = 0; k < crew->fileCount; ++k) writeShared(&crew->files[k], k, *done, tileBlocks[0]);
        } else {
            {
                std::lock_guard<std::mutex> hold(crew->lock);
                crew->published = blockIndex + 1;
            }
            crew->ready.notify_all();
        }

        startBlock(blockIndex + 1);
        used -= size;
        std::memcpy(block->text, done->text + size, used);
        std::size_t first = doneLines;
        while (first != 0 && done->ownLines[first - 1].offset + static_cast<std::ptrdiff_t>(collapsedLength) >
                                 static_cast<std::ptrdiff_t>(size)) {
            --first;
        }
        for (std::size_t i = first; i < doneLines; ++i) {
            const OwnLine& line = done->ownLines[i];
            std::memcpy(block->ownText + ownTextUsed, done->ownText + line.text, line.length);
            addOwnLine(line.offset - static_cast<std::ptrdiff_t>(size), line.slot, line.length);
        }
        full = writeBlockSize;
    }

    // Hands on what the block still holds, at the end of the source.
    void finish() {
        if (used != 0) publish(used);
    }
};

// ---- The passes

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

// How many writer threads a batch of the given number of tile files starts:
// one a file, as far as the processor has cores besides the reader's, up to
// maxWriters. Where some must write more files than one, no more writers
// than keep the busiest one's share: it sets the pace, and each costs memory.
int writerCount(int files) {
    int wanted = uvTileWriters;
    if (wanted < 0) {
        unsigned cores = std::thread::hardware_concurrency();
        wanted = cores <= 1 ? 0 : static_cast<int>(std::min(cores - 1, unsigned{maxWriters}));
    }
    wanted = std::min(wanted, maxWriters);
    if (wanted <= 0 || files <= 0) return 0;
    int filesEach = (files + wanted - 1) / wanted;
    return (files + filesEach - 1) / filesEach;
}

// Starts up to wanted writer threads, as many as the system lets it; none
// means the reader writes the blocks itself.
int startWriters(Writers* crew, std::thread* threads, int wanted) {
    int started = 0;
    try {
        for (; started < wanted; ++started) threads[started] = std::thread(runWriter, crew, started);
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> hold(crew->lock);
        crew->count = started;
        crew->started = true;
    }
    crew->ready.notify_all();
    return started;
}

void stopWriters(Writers* crew, std::thread* threads) {
    {
        std::lock_guard<std::mutex> hold(crew->lock);
        crew->over = true;
    }
    crew->ready.notify_all();
    for (int w = 0; w < crew->count; ++w) threads[w].join();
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
    static TileFile files[maxBatch];
    static TileState tiles[maxBatch];
    static Writers crew;
    crew.count = 0;
    crew.started = false;
    crew.over = false;
    crew.published = 0;
    std::fill(std::begin(crew.done), std::end(crew.done), std::size_t{0});
    crew.files = files;
    crew.fileCount = 0;
    BatchSink sink{};
    sink.tiles = tiles;
    sink.crew = &crew;
    std::memset(sink.smallTileSlot, -1, sizeof sink.smallTileSlot);
    for (int i = 0; i < count; ++i) {
        BatchTile& tile = batch[i];
        std::FILE* file = tile.path.fits ? fileCalls.open(tile.path.text, "wb+") : nullptr;
        tile.slot = file == nullptr ? -1 : sink.slotCount;
        if (file == nullptr) continue;
        std::setvbuf(file, nullptr, _IONBF, 0);
        files[sink.slotCount] = TileFile{file, tile.path.text, false, 0, 0};
        // each pass starts from where the one before ended
        tiles[sink.slotCount] = TileState{tile.u, tile.v, lastTexCoord, true};
        if (tile.u < 16 && tile.v < 16) sink.smallTileSlot[tile.u][tile.v] = static_cast<std::int8_t>(sink.slotCount);
        ++sink.slotCount;
    }
    crew.fileCount = sink.slotCount;

    TextSource source = openTextSource(sourceFile, readBlock, readBlockSize);
    LastFullLine last{nullptr, 0, lastTexCoord};
    if (sink.slotCount != 0) {
        std::thread threads[maxWriters];
        startWriters(&crew, threads, writerCount(sink.slotCount));
        sink.anyAfterPartial = true;
        sink.full = firstWriteSize;
        sink.startBlock(0);
        walkSource(&source, &sink, &last);
        sink.finish();
        stopWriters(&crew, threads);
    }
    fileCalls.close(sourceFile);
    for (int k = 0; k < sink.slotCount; ++k) {
        TileFile* file = &files[k];
        if (file->file == nullptr) continue;
        std::FILE* stream = file->file;
        file->file = nullptr;
        if (fileCalls.close(stream) != 0) dropTileFile(file);
    }

    for (int i = 0; i < count; ++i) {
        const BatchTile& tile = batch[i];
        printWriting(prefix, tile);
        if (tile.slot < 0) {
            printFailure("\nCannot create the file: ", prefix, tile.name);
            continue;
        }
        lastTexCoord = passCoord(tiles[tile.slot], last);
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
    ScanSink sink{lastTexCoord, true, false, false};
    LastFullLine last{nullptr, 0, lastTexCoord};
    walkSource(&source, &sink, &last);
    fileCalls.close(file);
    if (source.failed) {
        // tiles of a part of the mesh only: none is written
        std::memset(uvTileGrid, 0, sizeof uvTileGrid);
        printCannotRead(prefix);
        return false;
    }
    lastTexCoord = sink.current(last);
    startMatters = sink.partialFirst;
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
    static BatchTile batch[maxBatch];
    int batchSize = startMatters ? 1 : std::max(1, std::min(uvTileBatch, maxBatch));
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
