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

namespace {

// Block storage for reading and writing, fixed in size and reused by every
// pass: the mesh streams through it and is never held whole.
constexpr std::size_t readBlockSize = std::size_t{1} << 20;
char readBlock[readBlockSize];
// A tile file is written in pieces of half the read block, the first one a
// page short, so that the others begin a page past the 512 KiB boundaries of
// the file. Writing 4 x 500 MB took 1.3 to 3.0 s in 1 MiB pieces at 1 MiB
// boundaries of the files and 0.8 s in the same pieces a page off them; a
// split right after a pause of two seconds took 3.1 to 4.6 s with 512 KiB
// pieces on the boundaries and 1.1 to 1.5 s with them a page off. Most likely
// Linux gives a write that starts on such a boundary large pieces of memory,
// which on a virtual machine that hands freed memory back to its host often
// come fresh from the host. Smaller pieces cost more under Wine, where every
// write is dearer. Where none of this happens the shorter first write changes
// nothing: every write but the last is still whole pages.
constexpr std::size_t writeBlockSize = std::size_t{1} << 19;
constexpr std::size_t firstWriteSize = writeBlockSize - 4096;
// Expanded text may run past a block by up to overflowSize bytes, and
// expandLineFeeds stores up to expandScratch bytes past what it fills.
constexpr std::size_t overflowSize = std::size_t{1} << 16;
char writeBlock[writeBlockSize + overflowSize + expandScratch];

// Longest rewritten texture-coordinate line.
constexpr std::size_t maxTexCoordLine = 2 * maxFixed6Length + 6;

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

// Buffered writing of a tile file through writeBlock. The file receives
// full blocks, one call each, and the rest at the end: a file system takes
// one large write for much less than the same bytes in many smaller ones, and
// a write that ends within a page costs that page twice.
struct TileWriter {
    std::FILE* file;
    std::size_t used;
    std::size_t full;  // bytes that fill the block: firstWriteSize, then writeBlockSize
    bool failed;       // a write failed or wrote less: the file is incomplete
};

// Writes the block's first size bytes to the file; after a failure, nothing
// more, since the file is lost anyway.
inline void writeOut(TileWriter* w, std::size_t size) {
    if (!w->failed && fileCalls.write(writeBlock, size, w->file) != size) w->failed = true;
}

// Writes the block's first w->full bytes, at least that many being there, and
// moves what ran past them to its front.
inline void writeFullBlock(TileWriter* w) {
    writeOut(w, w->full);
    w->used -= w->full;
    std::memmove(writeBlock, writeBlock + w->full, w->used);
    w->full = writeBlockSize;
}

// Writes what the block holds at the end of the file.
inline void flush(TileWriter* w) {
    if (w->used != 0) writeOut(w, w->used);
    w->used = 0;
}

void appendAcrossBlocks(TileWriter* w, const char* data, std::size_t length) {
    while (length != 0) {
        std::size_t part = std::min(length, w->full - w->used);
        std::memcpy(writeBlock + w->used, data, part);
        w->used += part;
        data += part;
        length -= part;
        if (w->used == w->full) writeFullBlock(w);
    }
}

inline void append(TileWriter* w, const char* data, std::size_t length) {
    if (length > w->full - w->used) {
        appendAcrossBlocks(w, data, length);
        return;
    }
    std::memcpy(writeBlock + w->used, data, length);
    w->used += length;
}

// Writes whole lines as text mode would, each LF without its CR as CR LF.
// The text is expanded straight into the block and may run past its end: the
// block is then written and what ran past moved to its front. Returns the
// number of CRs it added.
std::size_t appendExpanded(TileWriter* w, const char* begin, const char* end) {
    std::size_t added = 0;
    const char* from = begin;
    while (from < end) {
        // each byte becomes at most two
        std::size_t room = writeBlockSize + overflowSize - w->used;
        std::size_t length = std::min(static_cast<std::size_t>(end - from), room / 2);
        bool afterCr = from != begin && from[-1] == '\r';
        char* out = writeBlock + w->used;
        auto written = static_cast<std::size_t>(expandLineFeeds(from, from + length, afterCr, out) - out);
        w->used += written;
        added += written - length;
        from += length;
        if (w->used >= w->full) writeFullBlock(w);
    }
    return added;
}

// Writes bytes of the read block that go to the tile file as they are.
inline void appendRun(TileWriter* w, const char* begin, const char* end) {
    if (end != begin) append(w, begin, static_cast<std::size_t>(end - begin));
}

// Bytes of the read block that go to the tile file as they are, gathered to
// be written in one move: [begin, end), empty or ending at the source's begin.
struct Run {
    const char* begin;
    const char* end;
};

// Writes a run that ends with a bare LF, which text mode writes as CR LF,
// and empties it.
inline void appendRunToBareLineFeed(TileWriter* w, Run* run) {
    appendRun(w, run->begin, run->end - 1);
    append(w, "\r\n", 2);
    run->begin = run->end;
}

void formatTileName(int u, int v, bool udimNames, char* name, std::size_t size) {
    if (udimNames) {
        std::snprintf(name, size, "tile_%d.obj", 1001 + u + 10 * v);
    } else {
        std::snprintf(name, size, "tile_u%d_v%d.obj", u, v);
    }
}

// A texture-coordinate line whose values are read in full: its parse into
// lastTexCoord can wait until a later line needs lastTexCoord, the block is
// about to move, or the pass ends. Most lines are overwritten before then.
struct DeferredParse {
    const char* line;  // null when nothing waits
    std::size_t length;
};

void settle(DeferredParse* deferred) {
    if (deferred->line == nullptr) return;
    parseTexCoordLine(deferred->line, deferred->length, &lastTexCoord);
    deferred->line = nullptr;
}

inline void markTile(std::int32_t u, std::int32_t v) {
    if (u >= 0 && u < uvTileCount && v >= 0 && v < uvTileCount) uvTileGrid[u * uvTileCount + v] = 1;
}

// Writes a texture-coordinate line of another tile: its values become 0 0,
// which is also the last coordinate from then on.
inline void appendCollapsed(TileWriter* w, DeferredParse* deferred) {
    static const char collapsedLine[] = "vt 0.000000 0.000000\r\n";
    deferred->line = nullptr;
    lastTexCoord = TexCoord{0.0f, 0.0f, 0, 0};
    append(w, collapsedLine, sizeof collapsedLine - 1);
}

// Rewrites a texture-coordinate line of the six-decimal form for the tile
// file of (u, v): its own text when it lies in that tile, else collapsed.
// False, with nothing done, for a line of another form.
inline bool rewriteSixDecimal(TileWriter* w, const char* line, std::size_t length, int u, int v,
                              DeferredParse* deferred) {
    SixDecimalTexCoord plain{};
    if (!readSixDecimalTexCoord(line, length, &plain)) return false;
    if (plain.tileU == u && plain.tileV == v) {
        // "%f" prints these values as their own text
        char text[maxTexCoordLine];
        char* o = text;
        std::memcpy(o, "vt ", 3);
        std::memcpy(o + 3, plain.u, plain.uLength);
        o += 3 + plain.uLength;
        *o++ = ' ';
        std::memcpy(o, plain.v, plain.vLength);
        o += plain.vLength;
        std::memcpy(o, "\r\n", 2);
        append(w, text, static_cast<std::size_t>(o + 2 - text));
        *deferred = DeferredParse{line, length};
    } else {
        appendCollapsed(w, deferred);
    }
    return true;
}

// A texture-coordinate line that the block holds whole, short and not near
// the block's end, is a single piece by itself: a pass can take it without
// nextPiece. Returns its raw length, or 0 where nextPiece must decide.
constexpr std::size_t shortLine = 64;

inline std::size_t shortTexCoordLine(const TextSource& s) {
    if (s.end - s.begin < maxPieceRaw) return 0;
    const char* line = s.data + s.begin;
    if (line[0] != 'v' || line[1] != 't') return 0;
    const char* lineFeed = findByte(line, shortLine, '\n');
    return lineFeed == nullptr ? 0 : static_cast<std::size_t>(lineFeed + 1 - line);
}

// The run of the commonest texture-coordinate lines (readSingleDigitTexCoord)
// that the block holds at the source's line start, with whole pieces still
// ahead of each: that is where the bulk of the coordinates lie, and a pass
// takes them here a line at a time without the piece reader. Calls
// take(line, length, tileU, tileV) for each; returns the number of bytes taken.
template <typename Take>
std::size_t takeSingleDigitRun(TextSource* s, Take take) {
    if (s->end - s->begin <= maxPieceRaw) return 0;
    const char* from = s->data + s->begin;
    const char* limit = s->data + s->end - maxPieceRaw;
    const char* line = from;
    std::size_t length = 0;
    std::int32_t u = 0;
    std::int32_t v = 0;
    while (line < limit && (length = readSingleDigitTexCoord(line, &u, &v)) != 0) {
        take(line, length, u, v);
        line += length;
    }
    auto taken = static_cast<std::size_t>(line - from);
    s->begin += taken;
    return taken;
}

// For the scan pass: marks their tiles.
std::size_t markSingleDigitRun(TextSource* s, DeferredParse* deferred) {
    return takeSingleDigitRun(s, [deferred](const char* line, std::size_t length, std::int32_t u, std::int32_t v) {
        markTile(u, v);
        *deferred = DeferredParse{line, length};
    });
}

// For the pass that writes the tile file of (u, v): a line of that tile is
// written as its own text, any other collapsed.
std::size_t rewriteSingleDigitRun(TextSource* s, TileWriter* w, Run* run, int u, int v, DeferredParse* deferred) {
    auto take = [=](const char* line, std::size_t length, std::int32_t lineU, std::int32_t lineV) {
        if (run->begin == run->end) run->begin = run->end = line;
        if (lineU == u && lineV == v) {
            *deferred = DeferredParse{line, length};
            run->end = line + length;
            if (length == 21) appendRunToBareLineFeed(w, run);
        } else {
            appendRun(w, run->begin, run->end);
            appendCollapsed(w, deferred);
            run->begin = run->end = line + length;
        }
    };
    return takeSingleDigitRun(s, take);
}

// How a tile pass ended.
enum class TileResult { written, writeFailed, readFailed };

// Copies the source into the tile file of (u, v), rewriting every
// texture-coordinate line so that only the coordinates of this tile keep
// their values.
TileResult copyTile(std::FILE* sourceFile, std::FILE* tileFile, int u, int v) {
    TextSource source = openTextSource(sourceFile, readBlock, readBlockSize);
    TileWriter writer{tileFile, 0, firstWriteSize, false};
    // Pieces that are copied unchanged gather into one run, written when a
    // piece needs other treatment or before the block moves.
    Run run{nullptr, nullptr};
    DeferredParse deferred{nullptr, 0};
    Piece piece{};
    char line[maxTexCoordLine];
    bool atLineStart = true;
    // After plain lines that ended with a bare LF the next ones most likely
    // do too: they are given their CRs without being asked whether they need
    // them, until some prove not to.
    bool expanding = false;
    for (;;) {
        if (atLineStart) {
            const char* from = source.data + source.begin;
            bool bare = false;
            std::size_t skipped = skipPlainLines(&source, expanding ? nullptr : &bare);
            if (expanding || bare) {
                appendRun(&writer, run.begin, run.end);
                std::size_t added = appendExpanded(&writer, from, from + skipped);
                expanding = added != 0 || (expanding && skipped == 0);
                run.begin = run.end = from + skipped;
            } else {
                if (run.begin == run.end) run.begin = run.end = from;
                run.end += skipped;
            }
            if (rewriteSingleDigitRun(&source, &writer, &run, u, v, &deferred) != 0) continue;
        }
        if (needsRefill(source)) {
            appendRun(&writer, run.begin, run.end);
            run.begin = run.end = nullptr;
            settle(&deferred);
        }
        if (!nextPiece(&source, &piece)) break;
        atLineStart = piece.data[piece.rawLength - 1] == '\n';
        if (run.begin == run.end) run.begin = run.end = piece.data;
        if (!isTexCoordPiece(piece)) {
            run.end = piece.data + piece.rawLength;
            if (piece.bareLineFeed) appendRunToBareLineFeed(&writer, &run);
            continue;
        }
        appendRun(&writer, run.begin, run.end);
        run.begin = run.end = piece.data + piece.rawLength;
        if (rewriteSixDecimal(&writer, piece.data, piece.rawLength, u, v, &deferred)) {
            // the lines that follow it are most likely of its kind
            std::size_t length = 0;
            while (atLineStart && (length = shortTexCoordLine(source)) != 0 &&
                   rewriteSixDecimal(&writer, source.data + source.begin, length, u, v, &deferred)) {
                source.begin += length;
            }
            run.begin = run.end = source.data + source.begin;
            continue;
        }
        settle(&deferred);
        // most lines lie in other tiles, and their digits tell so unparsed
        bool ownTile = false;
        if (!plainTexCoordOutside(piece.data, piece.rawLength, u, v)) {
            parseTexCoordLine(piece.data, piece.rawLength, &lastTexCoord);
            ownTile = lastTexCoord.tileU == u && lastTexCoord.tileV == v;
        }
        if (ownTile) {
            append(&writer, line, formatTexCoordLine(lastTexCoord.u, lastTexCoord.v, line));
        } else {
            appendCollapsed(&writer, &deferred);
        }
    }
    appendRun(&writer, run.begin, run.end);
    flush(&writer);
    settle(&deferred);
    if (source.failed) return TileResult::readFailed;
    return writer.failed ? TileResult::writeFailed : TileResult::written;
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
    Piece piece{};
    bool atLineStart = true;
    // Lines whose tiles their digits tell are parsed only when their values
    // are needed: by a line that does not set both, or at the end.
    DeferredParse deferred{nullptr, 0};
    for (;;) {
        if (atLineStart) {
            skipPlainLines(&source, nullptr);
            if (markSingleDigitRun(&source, &deferred) != 0) continue;
        }
        if (needsRefill(source)) settle(&deferred);
        if (!nextPiece(&source, &piece)) break;
        atLineStart = piece.data[piece.rawLength - 1] == '\n';
        if (!isTexCoordPiece(piece)) continue;
        std::int32_t u = 0;
        std::int32_t v = 0;
        SixDecimalTexCoord plain{};
        if (readSixDecimalTexCoord(piece.data, piece.rawLength, &plain)) {
            markTile(plain.tileU, plain.tileV);
            deferred = DeferredParse{piece.data, piece.rawLength};
            // the lines that follow it are most likely of its kind
            std::size_t length = 0;
            while (atLineStart && (length = shortTexCoordLine(source)) != 0 &&
                   readSixDecimalTexCoord(source.data + source.begin, length, &plain)) {
                markTile(plain.tileU, plain.tileV);
                deferred = DeferredParse{source.data + source.begin, length};
                source.begin += length;
            }
            continue;
        }
        if (plainTexCoordTile(piece.data, piece.rawLength, &u, &v)) {
            deferred = DeferredParse{piece.data, piece.rawLength};
        } else {
            settle(&deferred);
            parseTexCoordLine(piece.data, piece.rawLength, &lastTexCoord);
            u = lastTexCoord.tileU;
            v = lastTexCoord.tileV;
        }
        markTile(u, v);
    }
    settle(&deferred);
    fileCalls.close(file);
    if (source.failed) {
        // tiles of a part of the mesh only: none is written
        std::memset(uvTileGrid, 0, sizeof uvTileGrid);
        printCannotRead(prefix);
        return false;
    }
    return true;
}

bool writeUvTiles(const char* prefix, bool udimNames) {
    Path sourcePath = makePath(prefix, sourceObjName);
    char name[maxPathLength + 1];
    for (int u = 0; u < uvTileCount; ++u) {
        for (int v = 0; v < uvTileCount; ++v) {
            if (uvTileGrid[u * uvTileCount + v] != 1) continue;
            formatTileName(u, v, udimNames, name, sizeof name);
            Path tilePath = makePath(prefix, name);
            std::fputs("writing: ", stdout);
            printPath(prefix, name);
            std::fputs("\n", stdout);

            std::FILE* sourceFile = openSource(sourcePath);
            if (sourceFile == nullptr) {
                printCannotOpen(prefix);
                return false;
            }
            std::FILE* tileFile = tilePath.fits ? std::fopen(tilePath.text, "wb+") : nullptr;
            if (tileFile == nullptr) {
                printFailure("\nCannot create the file: ", prefix, name);
                fileCalls.close(sourceFile);
                continue;
            }
            std::setvbuf(tileFile, nullptr, _IONBF, 0);
            TileResult result = copyTile(sourceFile, tileFile, u, v);
            if (fileCalls.close(tileFile) != 0 && result == TileResult::written) result = TileResult::writeFailed;
            fileCalls.close(sourceFile);
            // a tile file is complete or absent
            if (result != TileResult::written) std::remove(tilePath.text);
            if (result == TileResult::readFailed) {
                printCannotRead(prefix);
                return false;
            }
            if (result == TileResult::writeFailed) printFailure("\nCannot write the file: ", prefix, name);
        }
    }
    return true;
}

}  // namespace varnock
