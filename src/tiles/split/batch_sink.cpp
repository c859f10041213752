// The batch sink: the reader's side of a batch, which turns the walk into
// shared blocks (the collapsed text, each tile's own lines) for the writers.
#include "tiles/split/batch_sink.h"

#include <cstring>

#include "tiles/files/shared_block.h"
#include "tiles/walk/source_walk.h"

namespace varnock {
namespace {

// The line of a tile's own coordinate (u, v) as its file holds it.
inline std::size_t ownText(const TileState& tile, float u, float v, char* out) {
    if (!tile.unit) return formatTexCoordLine(u, v, out);
    return formatTexCoordLine(u - static_cast<float>(tile.u), v - static_cast<float>(tile.v), out);
}

inline std::size_t ownLineText(const FullLine& line, const TileState& tile, char* out) {
    if (line.text == nullptr) return ownText(tile, line.coord->u, line.coord->v, out);
    // "%f" prints such values as their own text, and the tile's corner comes off exactly
    std::memcpy(out, line.text, 20);
    if (tile.unit) out[3] = out[12] = '0';
    std::memcpy(out + 20, "\r\n", 2);
    return 22;
}

// The coordinate of a tile's pass after the lines walked so far (last
// parsed): at the end, the one the pass ends with.
inline TexCoord passCoord(const TileState& tile, const LastFullLine& last) {
    return tile.afterPartial ? tile.coord : coordAfter(last.coord, tile);
}

struct BatchSink {
    static constexpr bool copiesLines = true;
    TileState* tiles;
    int slotCount;
    TileWriters* writers;
    int lane;                           // the writers' lane of blocks that it fills
    std::int8_t smallTileSlot[16][16];  // the slot of each tile below 16, or -1
    bool anyAfterPartial;
    SharedBlock* block;                 // the one being filled
    std::size_t used;                   // bytes in block->text
    std::size_t full;                   // bytes that fill it: firstWriteSize, then writeBlockSize
    std::size_t ownLineCount;
    std::size_t ownTextUsed;
    std::uint32_t lastOwn[maxBatchTiles];

    int slotOf(std::int32_t u, std::int32_t v) const;

    // Appends raw bytes, handing the block on whenever it is full.
    void append(const char* data, std::size_t length);

    // Appends whole lines as text mode writes them, each LF without its CR as
    // CR LF: expanded straight into the block, which it may run past. Returns
    // the number of CRs added.
    std::size_t appendExpanded(const char* begin, const char* end);

    bool plain(const char* begin, const char* end, bool bare);

    // Room for the own lines of one more texture-coordinate line; where there
    // is none, the block is handed on as far as it goes.
    void makeRoom();

    // The next own line's text goes to block->ownText + ownTextUsed; this
    // records it.
    void addOwnLine(std::ptrdiff_t at, int slot, std::size_t length);

    // The collapsed text of a texture-coordinate line; returns where it stands.
    std::ptrdiff_t appendCollapsed();

    void endLine();

    void fullLine(const FullLine& line);

    // A line that sets fewer than both values: each tile's pass reads it from
    // its own coordinate before it.
    void partialLine(const char* piece, std::size_t length, const LastFullLine& last);

    // Starts filling the next free block.
    void startBlock();

    // Hands the block's first size bytes to the writers, and starts the next
    // block with what lies past them: the rest of the text, and the own lines
    // that run into it.
    void publish(std::size_t size);

    // Hands on what the block still holds, at the end of the source.
    void finish();

    // Hands on the block as the last of a stretch, whatever it holds: all of
    // the stretch's text, for its lines end within it.
    void finishStretch();
};

inline int BatchSink::slotOf(std::int32_t u, std::int32_t v) const {
    if (static_cast<std::uint32_t>(u) < 16 && static_cast<std::uint32_t>(v) < 16) return smallTileSlot[u][v];
    for (int k = 0; k < slotCount; ++k) {
        if (tiles[k].u == u && tiles[k].v == v) return k;
    }
    return -1;
}

inline void BatchSink::append(const char* data, std::size_t length) {
    fillBlock([this] { return block->text; }, &used, &full, data, length, [this] { publish(full); });
}

inline std::size_t BatchSink::appendExpanded(const char* begin, const char* end) {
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

inline bool BatchSink::plain(const char* begin, const char* end, bool bare) {
    if (bare) return appendExpanded(begin, end) != 0;
    append(begin, static_cast<std::size_t>(end - begin));
    return false;
}

inline void BatchSink::makeRoom() {
    if (ownLineCount + static_cast<std::size_t>(slotCount) > maxOwnLines ||
        ownTextUsed + static_cast<std::size_t>(slotCount) * maxTexCoordLine > ownTextSize) {
        publish(used);
    }
}

inline void BatchSink::addOwnLine(std::ptrdiff_t at, int slot, std::size_t length) {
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

inline std::ptrdiff_t BatchSink::appendCollapsed() {
    auto at = static_cast<std::ptrdiff_t>(used);
    std::memcpy(block->text + used, collapsedLine, collapsedLength);
    used += collapsedLength;
    return at;
}

inline void BatchSink::endLine() {
    if (used >= full) publish(full);
}

inline void BatchSink::fullLine(const FullLine& line) {
    if (anyAfterPartial) {
        for (int k = 0; k < slotCount; ++k) tiles[k].afterPartial = false;
        anyAfterPartial = false;
    }
    makeRoom();
    std::ptrdiff_t at = appendCollapsed();
    int slot = slotOf(line.tileU, line.tileV);
    if (slot >= 0) addOwnLine(at, slot, ownLineText(line, tiles[slot], block->ownText + ownTextUsed));
    endLine();
}

inline void BatchSink::partialLine(const char* piece, std::size_t length, const LastFullLine& last) {
    makeRoom();
    std::ptrdiff_t at = appendCollapsed();
    for (int k = 0; k < slotCount; ++k) {
        TileState* tile = &tiles[k];
        TexCoord coord = passCoord(*tile, last);
        parseTexCoordLine(piece, length, &coord);
        if (coord.tileU == tile->u && coord.tileV == tile->v) {
            addOwnLine(at, k, ownText(*tile, coord.u, coord.v, block->ownText + ownTextUsed));
            tile->coord = coord;
        } else {
            tile->coord = TexCoord{0.0f, 0.0f, 0, 0};
        }
        tile->afterPartial = true;
    }
    anyAfterPartial = true;
    endLine();
}

inline void BatchSink::startBlock() {
    block = nextFreeBlock(writers, lane);
    ownLineCount = 0;
    ownTextUsed = 0;
}

inline void BatchSink::publish(std::size_t size) {
    SharedBlock* done = block;
    std::size_t doneLines = ownLineCount;
    done->size = size;
    publishBlock(writers, lane, false);
    startBlock();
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

inline void BatchSink::finish() {
    if (used != 0) publish(used);
}

inline void BatchSink::finishStretch() {
    block->size = used;
    publishBlock(writers, lane, true);
}

// A sink for the tiles [0, count), filling the lane's blocks, the first of
// them firstWriteSize long.
BatchSink sinkFor(TileState* tiles, int count, TileWriters* writers, int lane, std::size_t firstSize) {
    BatchSink sink{};
    sink.tiles = tiles;
    sink.slotCount = count;
    sink.writers = writers;
    sink.lane = lane;
    std::memset(sink.smallTileSlot, -1, sizeof sink.smallTileSlot);
    for (int k = 0; k < count; ++k) {
        if (tiles[k].u < 16 && tiles[k].v < 16) sink.smallTileSlot[tiles[k].u][tiles[k].v] = static_cast<std::int8_t>(k);
    }
    sink.anyAfterPartial = true;
    sink.full = firstSize;
    sink.startBlock();
    return sink;
}

}  // namespace

void fillSharedBlocks(TextSource* source, const TexCoord& start, TileState* tiles, int count,
                      TileWriters* writers) {
    for (int k = 0; k < count; ++k) {
        tiles[k].coord = start;
        tiles[k].afterPartial = true;
    }
    BatchSink sink = sinkFor(tiles, count, writers, 0, firstWriteSize);
    LastFullLine last{nullptr, 0, start};
    walkSource(source, &sink, &last);
    sink.finish();
    for (int k = 0; k < count; ++k) {
        tiles[k].coord = passCoord(tiles[k], last);
        tiles[k].afterPartial = true;
    }
}

void fillStretch(TextSource* source, const TileState* tiles, int count, TileWriters* writers, int lane,
                 bool sourceStart) {
    TileState own[maxBatchTiles];
    for (int k = 0; k < count; ++k) own[k] = TileState{tiles[k].u, tiles[k].v, TexCoord{0.0f, 0.0f, 0, 0}, true, tiles[k].unit};
    BatchSink sink = sinkFor(own, count, writers, lane, sourceStart ? firstWriteSize : writeBlockSize);
    LastFullLine last{nullptr, 0, TexCoord{0.0f, 0.0f, 0, 0}};
    walkSource(source, &sink, &last);
    sink.finishStretch();
}

}  // namespace varnock
