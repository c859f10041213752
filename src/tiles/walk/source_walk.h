// The walk over a mesh: reads the source as text mode presents it, finds its
// lines, classifies each once and hands them to a sink. The scan and the
// write pass share it, so every fast path over the source lives here once.
//
// A template over the sink, so that each sink's calls are inlined into the
// walk. A sink is handed pointers into the read block, valid during the
// call, and never reads the block itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tiles/text/tex_coord.h"
#include "tiles/text/text_source.h"

namespace varnock {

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

// A sink's coordinate where lines set fewer than both values: each such line
// reads on from the coordinate before it, the sink's own after another such
// line, the last full line's after a full one. (A batch of the split keeps
// one a tile, collapsed where the tile is not the line's: batch_sink.h.)
struct PartialCoord {
    TexCoord coord;            // after the last line that set fewer than both values
    bool afterPartial = true;  // such a line came last, or none has come yet

    TexCoord current(const LastFullLine& last) const { return afterPartial ? coord : last.coord; }
    void fullLine() { afterPartial = false; }
    // The values of a line that sets fewer than both, read on from the coordinate before it.
    TexCoord partialLine(const char* piece, std::size_t length, const LastFullLine& last) {
        TexCoord values = current(last);
        parseTexCoordLine(piece, length, &values);
        coord = values;
        afterPartial = true;
        return values;
    }
};

// A texture-coordinate line that sets both values, as the walk hands it on.
struct FullLine {
    std::int32_t tileU;
    std::int32_t tileV;
    const char* text;       // "vt d.dddddd d.dddddd" for a line of the commonest form, else null
    const TexCoord* coord;  // the values of any other line
    bool endsLine;          // the piece ends with its line's LF (else a longer line goes on)
};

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
        sink->fullLine(FullLine{u, v, line, nullptr, true});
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
            sink->fullLine(FullLine{coord.tileU, coord.tileV, nullptr, &last->coord, atLineStart});
        } else {
            settle(last);
            sink->partialLine(piece.data, piece.rawLength, *last);
        }
    }
    settle(last);
}

}  // namespace varnock
