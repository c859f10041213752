// The shared block: the plain data that a batch's reader hands its writers,
// a block at a time, and the helpers that make a tile's text of it.
//
// The block holds the text that every tile file of the batch shares (the
// source as text mode writes it, every texture-coordinate line collapsed to
// "vt 0.000000 0.000000") and, beside it, each tile's own lines: a tile file
// is the shared text with its own lines put in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tiles/text/tex_coord.h"
#include "tiles/text/text_source.h"

namespace varnock {

// Tile files of one batch, at most. The limit keeps the open files far below
// what any C runtime allows; the storage does not grow with it.
constexpr int maxBatchTiles = 16;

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

// A texture-coordinate line of the block that a tile of the batch keeps:
// where its collapsed text stands, and the tile's own text for it. The own
// lines of each tile are chained in the order of the block.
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

// Each block at a page's start, its text too: the writers' tile texts lie
// half a page from it (tile_writers.cpp).
struct alignas(4096) SharedBlock {
    char text[writeBlockSize + overflowSize + expandScratch];
    std::size_t size;  // the bytes of text to write; what lies past them goes on in the next block
    bool endsStretch;  // the last block of a stretch of the source (tile_writers.h)
    std::uint32_t firstOwn[maxBatchTiles];  // the chain of each slot's own lines
    bool oddLength[maxBatchTiles];          // an own line of the slot differs in length from its collapsed text
    OwnLine ownLines[maxOwnLines];
    char ownText[ownTextSize];
};

// Where a tile's text is put together apart from the block: room for a
// whole block and an own line that runs past it.
constexpr std::size_t tileTextSize = writeBlockSize + maxTexCoordLine;

// Copies data into the buffer that target() gives, at *used, handing it on
// whenever it holds *size bytes; whenFull empties it, and may change the
// buffer and *size for the next.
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
inline void putOwnLine(char* out, const OwnLine& line, const char* text) {
    if (line.offset >= 0) {
        std::memcpy(out + line.offset, text, collapsedLength);
        return;
    }
    auto skip = static_cast<std::size_t>(-line.offset);
    std::memcpy(out, text + skip, collapsedLength - skip);
}

// The tile's text for the block's first bytes, where its own lines differ in
// length from their collapsed text: the common text between them, and each
// own line whole (one that runs past the block goes with it; *carried then
// tells how much of the next block it took). Assembled in out, a
// tileTextSize buffer, and handed to write(data, size) in pieces of at most
// writeBlockSize.
template <typename Write>
void assembleTileText(const SharedBlock& block, std::uint32_t own, std::size_t* carried, char* out, Write write) {
    std::size_t used = 0;
    static const std::size_t outSize = writeBlockSize;
    auto emit = [&](const char* data, std::size_t length) {
        fillBlock([out] { return out; }, &used, &outSize, data, length, [&] {
            write(out, used);
            used = 0;
        });
    };
    auto at = static_cast<std::ptrdiff_t>(*carried);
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
    if (used != 0) write(out, used);
    *carried = static_cast<std::size_t>(at - size);
}

// The tile's text for the block, handed to write(data, size): the shared
// text as it stands where the tile has no own line in it, else a copy in out
// (a tileTextSize buffer) with its own lines put in. *carried is what an own
// line of the block before took of this one, and is updated for the next.
template <typename Write>
void tileText(const SharedBlock& block, int slot, std::size_t* carried, char* out, Write write) {
    std::uint32_t own = block.firstOwn[slot];
    if (block.oddLength[slot] || *carried != 0) {
        assembleTileText(block, own, carried, out, write);
    } else if (own == noOwnLine) {
        write(block.text, block.size);
    } else {
        std::memcpy(out, block.text, block.size);
        for (; own != noOwnLine; own = block.ownLines[own].next) {
            putOwnLine(out, block.ownLines[own], block.ownText + block.ownLines[own].text);
        }
        write(out, block.size);
    }
}

}  // namespace varnock
