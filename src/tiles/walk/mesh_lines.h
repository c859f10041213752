// The mesh's lines as the cut and the unpacking read them: whole lines, each
// classified once, the texture coordinates among them with the values that
// the scan gives them, and the corners of the elements (faces, lines and
// points) with every reference resolved.
//
// A sink of the walk (source_walk.h) that hands each line to a handler:
//   line(const MeshLine&)       every line that is no texture coordinate
//   texCoord(const TexLine&)    each texture coordinate, in order
// A texture coordinate is what the split takes for one: a piece of the text
// that starts with "vt" (texture corners count them as the split does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tiles/walk/source_walk.h"
#include "tiles/text/tex_coord.h"
#include "tiles/text/text_source.h"

namespace varnock {

enum class LineKind : std::uint8_t {
    other,     // comments, material libraries and every statement not below
    vertex,    // "v"
    normal,    // "vn"
    element,   // "f", "l" or "p"
    state,     // "o", "g", "usemtl", "s" or "mg": governs the elements after it
    freeForm,  // curves and surfaces: "cstype" ... "end", "curv", "surf", "vp" and the rest
};

// The state lines, in the order of LineKind::state's list.
enum class StateKind : std::uint8_t { object, group, material, smoothing, merging };
constexpr int stateKinds = 5;

struct MeshLine {
    LineKind kind;
    StateKind state;       // for a state line
    const char* text;      // the line without its line end (CR LF or LF), valid during the call
    std::size_t length;
    bool endsLine;         // it had a line end: the last line of a file may have none
    std::uint64_t number;  // from 1
};

// A texture coordinate: its values as the scan reads them ("vt %f %f", a
// value that cannot be read keeps the one of the line before).
struct TexLine {
    TexCoord coord;
    const char* singleDigit;  // "vt d.dddddd d.dddddd" of such a line, else null
    bool endsLine;
    std::uint64_t number;
    bool partial;             // it set fewer than both values: the line before it matters
};

// The blanks that part a line's words (a CR stays before a line's LF only
// where there were two).
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The words of a line after its first.
std::vector<std::string> wordsAfterFirst(const char* text, std::size_t length);

// The rest of a line after its first word, blanks around it dropped: the
// name of a "usemtl" or "newmtl" line.
std::string textAfterFirst(const char* text, std::size_t length);

// Whether the line names material libraries ("mtllib a.mtl b.mtl").
bool namesLibraries(const MeshLine& line);

// The kind of a line that is no texture coordinate, by its first word.
LineKind lineKind(const char* text, std::size_t length, StateKind* state);

// Vertex lines so far, of each kind; a corner's references count in them.
enum VertexKind { positions, texCoords, normals };
constexpr int vertexKinds = 3;

// A corner's reference to a vertex line of a kind: its index from 0.
constexpr std::uint64_t noReference = ~std::uint64_t{0};   // the corner names none
constexpr std::uint64_t badReference = noReference - 1;   // it names none that exists so far

struct Corner {
    std::uint64_t index[vertexKinds];
};

// The corners of an element line "f v/vt/vn ..." (or "v", "v/vt", "v//vn"):
// a positive number counts from the first line of its kind, a negative one
// back from the last so far; a trailing comment ("#") ends them. A field of
// text that is no number ("1/x") names no line where textIsBad (the check
// reports it), else it is taken for an empty one (the cut writes none).
void readCorners(const MeshLine& line, const std::uint64_t (&counts)[vertexKinds], std::vector<Corner>* corners,
                 bool textIsBad = false);

// The walk's sink that makes whole lines of the pieces.
template <typename Handler>
struct LineSink {
    static constexpr bool copiesLines = true;
    Handler* handler;
    std::string pending;       // a line whose bytes came in more than one piece
    bool inLine = false;       // pending holds the start of a line
    bool restOfTexLine = false;  // the pieces after a texture coordinate's first, up to its line end
    std::uint64_t number = 1;
    PartialCoord before{TexCoord{0.0f, 0.0f, 0, 0}, true};  // where lines that set fewer than both values read on

    void hand(const char* begin, const char* end, bool endsLine) {
        const char* stop = end;
        if (endsLine) --stop;
        if (stop != begin && stop[-1] == '\r' && endsLine) --stop;
        MeshLine line{LineKind::other, StateKind::object, begin, static_cast<std::size_t>(stop - begin), endsLine,
                      number};
        line.kind = lineKind(begin, line.length, &line.state);
        handler->line(line);
        if (endsLine) ++number;
    }

    // A texture coordinate cuts a line that runs on as the split reads it.
    void endPending() {
        if (!inLine) return;
        hand(pending.data(), pending.data() + pending.size(), false);
        ++number;
        pending.clear();
        inLine = false;
    }

    // Whole lines of plain bytes, each handed on once its line end has come.
    bool plain(const char* begin, const char* end, bool);

    void texLine(const TexCoord& values, const char* singleDigit, bool endsLine, bool partial) {
        endPending();
        handler->texCoord(TexLine{values, singleDigit, endsLine, number, partial});
        if (endsLine) {
            ++number;
        } else {
            restOfTexLine = true;
        }
    }

    void fullLine(const FullLine& full) {
        before.fullLine();
        TexCoord values{0.0f, 0.0f, full.tileU, full.tileV};
        if (full.coord != nullptr) values = *full.coord;
        texLine(values, full.text, full.endsLine, false);
    }

    void partialLine(const char* piece, std::size_t length, const LastFullLine& last) {
        TexCoord values = before.partialLine(piece, length, last);
        texLine(values, nullptr, piece[length - 1] == '\n', true);
    }

    // The last line, where it has no line end.
    void finish() {
        if (inLine) hand(pending.data(), pending.data() + pending.size(), false);
        pending.clear();
        inLine = false;
    }
};

template <typename Handler>
inline bool LineSink<Handler>::plain(const char* begin, const char* end, bool) {
    for (const char* p = begin; p < end;) {
        const char* lineFeed = findByte(p, static_cast<std::size_t>(end - p), '\n');
        if (lineFeed == nullptr) {
            if (!restOfTexLine) pending.append(p, end);
            inLine = !restOfTexLine;
            return false;
        }
        if (restOfTexLine) {
            restOfTexLine = false;
            ++number;
        } else if (inLine) {
            pending.append(p, lineFeed + 1);
            hand(pending.data(), pending.data() + pending.size(), true);
            pending.clear();
            inLine = false;
        } else {
            hand(p, lineFeed + 1, true);
        }
        p = lineFeed + 1;
    }
    return false;
}

// Walks the whole source, handing its lines to the handler, numbered from
// firstNumber; returns the number the line after them would have.
template <typename Handler>
std::uint64_t walkLines(TextSource* source, Handler* handler, std::uint64_t firstNumber = 1) {
    LineSink<Handler> sink{};
    sink.handler = handler;
    sink.number = firstNumber;
    LastFullLine last{nullptr, 0, TexCoord{0.0f, 0.0f, 0, 0}};
    walkSource(source, &sink, &last);
    sink.finish();
    return sink.number;
}

}  // namespace varnock
