// The check's sink: the tile of every texture coordinate, and what each face
// line's texture corners make of it.
#include "tiles/check/check_sink.h"

#include <cstring>
#include <string>

#include "tiles/walk/mesh_lines.h"
#include "tiles/walk/source_pass.h"
#include "tiles/walk/source_walk.h"

namespace varnock {
namespace {

constexpr std::uint32_t outsideCell = 0xFFFFFFFFu;

// The texture index of a corner "v/vt..." in [begin, end): false where the
// corner has none; *index 0 where it is no number.
bool textureIndex(const char* begin, const char* end, std::int64_t* index) {
    const char* slash = static_cast<const char*>(std::memchr(begin, '/', static_cast<std::size_t>(end - begin)));
    if (slash == nullptr || slash + 1 == end || slash[1] == '/') return false;
    const char* p = slash + 1;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::int64_t value = 0;
    const char* digits = p;
    for (; p < end && *p >= '0' && *p <= '9' && p - digits < 18; ++p) value = value * 10 + (*p - '0');
    bool number = p != digits && (p == end || *p == '/');
    *index = number ? (negative ? -value : value) : 0;
    return true;
}

struct CheckSink {
    static constexpr bool copiesLines = true;
    int tilesPerAxis;
    MeshCheck* check;
    std::vector<std::uint64_t> coordinates;  // per cell
    std::vector<std::uint64_t> faces;        // per cell
    std::vector<std::uint64_t> elements;     // per cell: elements that a cut gives it
    std::vector<std::uint32_t> coordCells;   // the cell of each texture coordinate so far
    TexCoord coord;     // after the last line that set fewer than both values
    bool afterPartial;  // such a line came last, or none has come yet
    std::uint64_t line = 1;  // the number of the line the next byte belongs to
    bool atLineStart = true;
    bool inFace = false;     // a face line goes on in the next piece
    std::uint64_t faceLine = 0;
    std::string face;        // its text so far
    std::vector<Corner> corners;

    TexCoord current(const LastFullLine& last) const { return afterPartial ? coord : last.coord; }

    void endPiece(bool endsLine);

    void faceCorners(const char* begin, const char* end, std::uint64_t number);

    // The tile a cut gives the element: the one of most of its texture corners.
    void elementTile();

    void endFace();

    bool plain(const char* begin, const char* end, bool);

    void coordinate(std::int32_t u, std::int32_t v, bool endsLine);

    void fullLine(const FullLine& full);

    void partialLine(const char* piece, std::size_t length, const LastFullLine& last);
};

inline void CheckSink::endPiece(bool endsLine) {
    if (endsLine) ++line;
    atLineStart = endsLine;
}

inline void CheckSink::faceCorners(const char* begin, const char* end, std::uint64_t number) {
    std::uint32_t cell = outsideCell;
    bool any = false;
    bool whole = true;
    for (const char* p = begin + 1; p < end;) {
        while (p < end && isBlank(*p)) ++p;
        const char* corner = p;
        while (p < end && !isBlank(*p)) ++p;
        std::int64_t index = 0;
        if (corner == p || !textureIndex(corner, p, &index)) continue;
        auto count = static_cast<std::int64_t>(coordCells.size());
        std::int64_t k = index > 0 ? index - 1 : count + index;
        if (index == 0 || k < 0 || k >= count) {
            noteFinding(&check->badReferences, number);
            continue;
        }
        std::uint32_t at = coordCells[static_cast<std::size_t>(k)];
        whole = whole && at != outsideCell && (!any || at == cell);
        cell = at;
        any = true;
    }
    if (!any) return;
    if (whole) {
        ++faces[cell];
    } else {
        noteFinding(&check->crossingFaces, number);
    }
}

inline void CheckSink::elementTile() {
    std::uint64_t counts[vertexKinds] = {~std::uint64_t{0} >> 1, coordCells.size(), ~std::uint64_t{0} >> 1};
    readCorners(MeshLine{LineKind::element, StateKind::object, face.data(), face.size(), true, faceLine}, counts,
                &corners);
    std::uint32_t cell = elementCell(corners, [&](std::uint64_t k) {
        return k < coordCells.size() ? coordCells[static_cast<std::size_t>(k)] : noCell;
    });
    if (cell == noCell) {
        noteFinding(&check->noTile, faceLine);
    } else {
        ++elements[cell];
    }
}

inline void CheckSink::endFace() {
    if (!inFace) return;
    inFace = false;
    if (face[0] == 'f') faceCorners(face.data(), face.data() + face.size(), faceLine);
    elementTile();
}

inline bool CheckSink::plain(const char* begin, const char* end, bool) {
    for (const char* p = begin; p < end;) {
        const auto* lineFeed = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* lineEnd = lineFeed != nullptr ? lineFeed : end;
        if (inFace) {
            face.append(p, lineEnd);
        } else if (atLineStart && (*p == 'f' || *p == 'l' || *p == 'p') && (p + 1 == lineEnd || isBlank(p[1]))) {
            inFace = true;
            faceLine = line;
            face.assign(p, lineEnd);
        }
        if (lineFeed == nullptr) {
            atLineStart = false;
            break;
        }
        endFace();
        endPiece(true);
        p = lineFeed + 1;
    }
    return false;
}

inline void CheckSink::coordinate(std::int32_t u, std::int32_t v, bool endsLine) {
    endFace();
    bool inside = u >= 0 && u < tilesPerAxis && v >= 0 && v < tilesPerAxis;
    std::uint32_t cell = inside ? static_cast<std::uint32_t>(u * tilesPerAxis + v) : outsideCell;
    if (inside) {
        ++coordinates[cell];
    } else {
        noteFinding(&check->outsideGrid, line);
    }
    coordCells.push_back(cell);
    endPiece(endsLine);
}

inline void CheckSink::fullLine(const FullLine& full) {
    afterPartial = false;
    coordinate(full.tileU, full.tileV, full.endsLine);
}

inline void CheckSink::partialLine(const char* piece, std::size_t length, const LastFullLine& last) {
    TexCoord before = current(last);
    parseTexCoordLine(piece, length, &before);
    coord = before;
    afterPartial = true;
    coordinate(before.tileU, before.tileV, piece[length - 1] == '\n');
}

}  // namespace


MeshCheck checkSourceFaces(TextSource* source, int tilesPerAxis, const TexCoord& start) {
    MeshCheck check{};
    auto cells = static_cast<std::size_t>(tilesPerAxis) * static_cast<std::size_t>(tilesPerAxis);
    CheckSink sink{};
    sink.tilesPerAxis = tilesPerAxis;
    sink.check = &check;
    sink.coordinates.assign(cells, 0);
    sink.faces.assign(cells, 0);
    sink.elements.assign(cells, 0);
    sink.coord = start;
    sink.afterPartial = true;
    LastFullLine last{nullptr, 0, start};
    walkSource(source, &sink, &last);
    sink.endFace();
    for (int u = 0; u < tilesPerAxis; ++u) {
        for (int v = 0; v < tilesPerAxis; ++v) {
            auto cell = static_cast<std::size_t>(u * tilesPerAxis + v);
            if (sink.coordinates[cell] != 0 || sink.elements[cell] != 0) {
                check.tiles.push_back({u, v, sink.coordinates[cell], sink.faces[cell], sink.elements[cell]});
            }
        }
    }
    return check;
}

bool checkUvTiles(const SplitJob& job, MeshCheck* check) {
    Call call(job);
    WholeRead read{};
    if (!startWholeRead(&call, &read)) return false;
    *check = checkSourceFaces(&read.source, uvTileCount, TexCoord{0.0f, 0.0f, 0, 0});
    return endWholeRead(&read);
}

}  // namespace varnock
