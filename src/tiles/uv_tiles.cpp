#include "uv_tiles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "text_source.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif




namespace varnock {

std::uint8_t uvTileGrid[uvTileCount * uvTileCount];
TexCoord lastTexCoord;
const char sourceObjName[] = "output.obj";
int uvTileBatch = maxUvTileBatch;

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

// The text that all tile files of a batch share: the source as text mode
// writes it, with every texture-coordinate line collapsed. Each tile file
// is this block with its own lines put back in, written before the block
// moves on.
char commonBlock[writeBlockSize + overflowSize + expandScratch];

const char collapsedLine[] = "vt 0.000000 0.000000\r\n";
constexpr std::size_t collapsedLength = sizeof collapsedLine - 1;

// Longest rewritten texture-coordinate line.
constexpr std::size_t maxTexCoordLine = 2 * maxFixed6Length + 6;

// A texture-coordinate line of the common block that a tile of the batch
// keeps: where its collapsed text stands, and the tile's own text for it.
// The own lines of each tile are chained in the order of the block.
struct OwnLine {
    std::int32_t offset;  // in commonBlock; below 0 when the line began in the block before
    std::uint32_t text;   // in ownText
    std::uint32_t next;   // the tile's next own line, or noOwnLine
    std::uint16_t length;
    std::uint16_t slot;   // the tile's place in the batch
};
constexpr std::uint32_t noOwnLine = 0xFFFFFFFFu;
constexpr std::size_t maxOwnLines = std::size_t{1} << 15;
OwnLine ownLines[maxOwnLines];
constexpr std::size_t ownTextSize = std::size_t{1} << 20;
char ownText[ownTextSize];

// Where a tile file's text differs in length from the common block's, it is
// put together here.
constexpr std::size_t tileBlockSize = writeBlockSize;
char tileBlock[tileBlockSize];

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
    std::FILE* file = std::fopen(path.text, "rb");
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

// A tile file of the batch.
struct TileSlot {
    std::FILE* file;      // null once closed
    const char* path;
    std::int32_t u;
    std::int32_t v;
    TexCoord coord;       // after the last line that set fewer than both values
    bool afterPartial;    // such a line came last, or no texture-coordinate line yet
    bool failed;          // a write failed or wrote less: the file is incomplete
    std::size_t written;  // bytes at the front of the common block that the file has already
};

// The coordinate of a tile's pass after a line that set both values: its
// own, or 0 0 where the tile collapsed it.
inline TexCoord coordAfter(const TexCoord& full, const TileSlot& slot) {
    return full.tileU == slot.u && full.tileV == slot.v ? full : TexCoord{0.0f, 0.0f, 0, 0};
}

// The coordinate of a tile's pass after the lines walked so far (last
// parsed): at the end, the one the pass ends with.
inline TexCoord passCoord(const TileSlot& slot, const LastFullLine& last) {
    return slot.afterPartial ? slot.coord : coordAfter(last.coord, slot);
}

// A tile file that cannot be written in full is closed and removed at once:
// on a full disk its room goes to the other files of the batch.
inline void dropTileFile(TileSlot* slot) {
    slot->failed = true;
    if (slot->file != nullptr) fileCalls.close(slot->file);
    slot->file = nullptr;
    std::remove(slot->path);
}

inline void writeTile(TileSlot* slot, const char* data, std::size_t size) {
    if (!slot->failed && fileCalls.write(data, size, slot->file) != size) dropTileFile(slot);
}

// Copies data into block at *used, handing the block on whenever it holds
// *size bytes; whenFull empties it, and may change *size for the next.
template <typename WhenFull>
inline void fillBlock(char* block, std::size_t* used, const std::size_t* size, const char* data, std::size_t length,
                      WhenFull whenFull) {
    while (length != 0) {
        std::size_t part = std::min(length, *size - *used);
        std::memcpy(block + *used, data, part);
        *used += part;
        data += part;
        length -= part;
        if (*used == *size) whenFull();
    }
}

struct BatchSink {
    static constexpr bool copiesLines = true;
    TileSlot* slots;
    int slotCount;
    std::int8_t smallTileSlot[16][16];  // the slot of each tile below 16, or -1
    bool anyAfterPartial;
    std::size_t used;                   // bytes in commonBlock
    std::size_t full;                   // bytes that fill it: firstWriteSize, then writeBlockSize
    std::size_t ownLineCount;
    std::size_t ownTextUsed;
    std::uint32_t firstOwn[maxBatch];   // the chain of each slot's own lines
    std::uint32_t lastOwn[maxBatch];
    bool oddLength[maxBatch];           // an own line of the slot differs in length from its collapsed text
    std::size_t tileUsed;               // bytes in tileBlock

    int slotOf(std::int32_t u, std::int32_t v) const {
        if (static_cast<std::uint32_t>(u) < 16 && static_cast<std::uint32_t>(v) < 16) return smallTileSlot[u][v];
        for (int k = 0; k < slotCount; ++k) {
            if (slots[k].u == u && slots[k].v == v) return k;
        }
        return -1;
    }

    // Appends raw bytes, writing the block whenever it is full.
    void append(const char* data, std::size_t length) {
        fillBlock(commonBlock, &used, &full, data, length, [this] { writeBlock(full); });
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
            char* out = commonBlock + used;
            auto written = static_cast<std::size_t>(expandLineFeeds(from, from + length, afterCr, out) - out);
            used += written;
            added += written - length;
            from += length;
            if (used >= full) writeBlock(full);
        }
        return added;
    }

    bool plain(const char* begin, const char* end, bool bare) {
        if (bare) return appendExpanded(begin, end) != 0;
        append(begin, static_cast<std::size_t>(end - begin));
        return false;
    }

    // Room for the own lines of one more texture-coordinate line; where there
    // is none, the block is written as far as it goes.
    void makeRoom() {
        if (ownLineCount + static_cast<std::size_t>(slotCount) > maxOwnLines ||
            ownTextUsed + static_cast<std::size_t>(slotCount) * maxTexCoordLine > ownTextSize) {
            writeBlock(used);
        }
    }

    // The next own line's text goes to ownText + ownTextUsed; this records it.
    void addOwnLine(std::ptrdiff_t at, int slot, std::size_t length) {
        auto index = static_cast<std::uint32_t>(ownLineCount++);
        ownLines[index] = OwnLine{static_cast<std::int32_t>(at), static_cast<std::uint32_t>(ownTextUsed), noOwnLine,
                                  static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(slot)};
        ownTextUsed += length;
        if (length != collapsedLength) oddLength[slot] = true;
        if (firstOwn[slot] == noOwnLine) {
            firstOwn[slot] = index;
        } else {
            ownLines[lastOwn[slot]].next = index;
        }
        lastOwn[slot] = index;
    }

    // The collapsed text of a texture-coordinate line; returns where it stands.
    std::ptrdiff_t appendCollapsed() {
        auto at = static_cast<std::ptrdiff_t>(used);
        std::memcpy(commonBlock + used, collapsedLine, collapsedLength);
        used += collapsedLength;
        return at;
    }

    void endLine() {
        if (used >= full) writeBlock(full);
    }

    void fullLine(const FullLine& line) {
        if (anyAfterPartial) {
            for (int k = 0; k < slotCount; ++k) slots[k].afterPartial = false;
            anyAfterPartial = false;
        }
        makeRoom();
        std::ptrdiff_t at = appendCollapsed();
        int slot = slotOf(line.tileU, line.tileV);
        if (slot >= 0) addOwnLine(at, slot, ownLineText(line, ownText + ownTextUsed));
        endLine();
    }

    // A line that sets fewer than both values: each tile's pass reads it from
    // its own coordinate before it.
    void partialLine(const char* piece, std::size_t length, const LastFullLine& last) {
        makeRoom();
        std::ptrdiff_t at = appendCollapsed();
        for (int k = 0; k < slotCount; ++k) {
            TileSlot* slot = &slots[k];
            TexCoord coord = passCoord(*slot, last);
            parseTexCoordLine(piece, length, &coord);
            if (coord.tileU == slot->u && coord.tileV == slot->v) {
                addOwnLine(at, k, formatTexCoordLine(coord.u, coord.v, ownText + ownTextUsed));
                slot->coord = coord;
            } else {
                slot->coord = TexCoord{0.0f, 0.0f, 0, 0};
            }
            slot->afterPartial = true;
        }
        anyAfterPartial = true;
        endLine();
    }

    // Puts an own line into the block, or its collapsed text back: the part
    // of it that lies in the block.
    static void put(const OwnLine& line, const char* text) {
        if (line.offset >= 0) {
            std::memcpy(commonBlock + line.offset, text, collapsedLength);
            return;
        }
        auto skip = static_cast<std::size_t>(-line.offset);
        std::memcpy(commonBlock, text + skip, collapsedLength - skip);
    }

    void emit(TileSlot* slot, const char* data, std::size_t length) {
        static const std::size_t size = tileBlockSize;
        fillBlock(tileBlock, &tileUsed, &size, data, length, [this, slot] {
            writeTile(slot, tileBlock, tileUsed);
            tileUsed = 0;
        });
    }

    // Writes the tile's text for the block's first size bytes, where its own
    // lines differ in length from their collapsed text: the common text
    // between them, and each own line whole (one that runs past size goes
    // with this block, and the slot notes how much of the next it took).
    void writeAssembled(TileSlot* slot, std::size_t size, std::uint32_t own) {
        std::ptrdiff_t at = static_cast<std::ptrdiff_t>(slot->written);
        tileUsed = 0;
        for (; own != noOwnLine; own = ownLines[own].next) {
            const OwnLine& line = ownLines[own];
            std::ptrdiff_t lineEnd = line.offset + static_cast<std::ptrdiff_t>(collapsedLength);
            if (lineEnd <= at) continue;  // written with the block before
            if (line.offset < at) {
                // the rest of a line whose first part the block before wrote
                auto done = static_cast<std::size_t>(at - line.offset);
                emit(slot, ownText + line.text + done, line.length - done);
            } else {
                emit(slot, commonBlock + at, static_cast<std::size_t>(line.offset - at));
                emit(slot, ownText + line.text, line.length);
            }
            at = lineEnd;
        }
        if (at < static_cast<std::ptrdiff_t>(size)) {
            emit(slot, commonBlock + at, size - static_cast<std::size_t>(at));
            at = static_cast<std::ptrdiff_t>(size);
        }
        if (tileUsed != 0) writeTile(slot, tileBlock, tileUsed);
        slot->written = static_cast<std::size_t>(at) - size;
    }

    // Writes the block's first size bytes into every tile file, each with its
    // own lines put in, and moves what lies past them to the front.
    void writeBlock(std::size_t size) {
        for (int k = 0; k < slotCount; ++k) {
            TileSlot* slot = &slots[k];
            if (slot->failed) continue;
            // the tile's text is the block's with its own lines in place of
            // theirs, where they are of one length
            if (oddLength[k] || slot->written != 0) {
                writeAssembled(slot, size, firstOwn[k]);
                continue;
            }
            for (std::uint32_t i = firstOwn[k]; i != noOwnLine; i = ownLines[i].next) {
                put(ownLines[i], ownText + ownLines[i].text);
            }
            writeTile(slot, commonBlock, size);
            for (std::uint32_t i = firstOwn[k]; i != noOwnLine; i = ownLines[i].next) put(ownLines[i], collapsedLine);
        }

        // lines that run past size go on in the next block: the last ones
        used -= size;
        std::memmove(commonBlock, commonBlock + size, used);
        std::size_t first = ownLineCount;
        while (first != 0 && ownLines[first - 1].offset + static_cast<std::ptrdiff_t>(collapsedLength) >
                                 static_cast<std::ptrdiff_t>(size)) {
            --first;
        }
        std::size_t keep = ownLineCount - first;
        clearOwnLines();
        for (std::size_t i = 0; i < keep; ++i) {
            OwnLine line = ownLines[first + i];
            std::memmove(ownText + ownTextUsed, ownText + line.text, line.length);
            addOwnLine(line.offset - static_cast<std::ptrdiff_t>(size), line.slot, line.length);
        }
        full = writeBlockSize;
    }

    void clearOwnLines() {
        ownLineCount = 0;
        ownTextUsed = 0;
        for (int k = 0; k < slotCount; ++k) {
            firstOwn[k] = noOwnLine;
            oddLength[k] = false;
        }
    }

    // Writes what the block still holds, at the end of the source.
    void finish() {
        if (used != 0) writeBlock(used);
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

// Writes the tile files of a batch in one pass over the source. The messages
// are those of one pass per tile, in the same order. False, after the
// message, when the source cannot be opened or read: no later tile is to be
// visited then.
bool writeBatch(const char* prefix, const Path& sourcePath, BatchTile* tiles, int count) {
    std::FILE* sourceFile = openSource(sourcePath);
    if (sourceFile == nullptr) {
        printWriting(prefix, tiles[0]);
        printCannotOpen(prefix);
        return false;
    }
    static TileSlot slots[maxBatch];
    BatchSink sink{};
    sink.slots = slots;
    std::memset(sink.smallTileSlot, -1, sizeof sink.smallTileSlot);
    for (int i = 0; i < count; ++i) {
        BatchTile& tile = tiles[i];
        std::FILE* file = tile.path.fits ? std::fopen(tile.path.text, "wb+") : nullptr;
        tile.slot = file == nullptr ? -1 : sink.slotCount;
        if (file == nullptr) continue;
        std::setvbuf(file, nullptr, _IONBF, 0);
        // each pass starts from where the one before ended
        slots[sink.slotCount] = TileSlot{file, tile.path.text, tile.u, tile.v, lastTexCoord, true, false, 0};
        if (tile.u < 16 && tile.v < 16) sink.smallTileSlot[tile.u][tile.v] = static_cast<std::int8_t>(sink.slotCount);
        ++sink.slotCount;
    }

    TextSource source = openTextSource(sourceFile, readBlock, readBlockSize);
    LastFullLine last{nullptr, 0, lastTexCoord};
    if (sink.slotCount != 0) {
        sink.anyAfterPartial = true;
        sink.full = firstWriteSize;
        sink.clearOwnLines();
        walkSource(&source, &sink, &last);
        sink.finish();
    }
    fileCalls.close(sourceFile);
    for (int k = 0; k < sink.slotCount; ++k) {
        TileSlot* slot = &slots[k];
        if (slot->file == nullptr) continue;
        std::FILE* file = slot->file;
        slot->file = nullptr;
        if (fileCalls.close(file) != 0) dropTileFile(slot);
    }

    for (int i = 0; i < count; ++i) {
        const BatchTile& tile = tiles[i];
        printWriting(prefix, tile);
        if (tile.slot < 0) {
            printFailure("\nCannot create the file: ", prefix, tile.name);
            continue;
        }
        const TileSlot& slot = slots[tile.slot];
        lastTexCoord = passCoord(slot, last);
        if (source.failed) {
            // this tile's pass met the failed read, and none after it ran
            for (int k = i; k < count; ++k) {
                if (tiles[k].slot >= 0) std::remove(tiles[k].path.text);
            }
            printCannotRead(prefix);
            return false;
        }
        if (slot.failed) printFailure("\nCannot write the file: ", prefix, tile.name);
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
