// The check: the tile of every texture coordinate, and what each element's
// texture corners make of it, from the mesh's lines.
#include "tiles/check/check_sink.h"

#include "tiles/walk/mesh_lines.h"
#include "tiles/walk/source_pass.h"

namespace varnock {
namespace {

// The check's handler of the mesh's lines: each texture coordinate's tile,
// and each element's corners, read once, for what a split and a cut make
// of it.
struct CheckHandler {
    int tilesPerAxis;
    MeshCheck* check;
    std::vector<std::uint64_t> coordinates;  // per cell
    std::vector<std::uint64_t> faces;        // per cell
    std::vector<std::uint64_t> elements;     // per cell: elements that a cut gives it
    std::vector<std::uint32_t> coordCells;   // the cell of each texture coordinate so far
    // vertex lines so far: only texture coordinates are counted and checked
    std::uint64_t counts[vertexKinds] = {~std::uint64_t{0} >> 1, 0, ~std::uint64_t{0} >> 1};
    std::vector<Corner> corners;

    std::uint32_t cellOfCoordinate(std::uint64_t k) const {
        return k < coordCells.size() ? coordCells[static_cast<std::size_t>(k)] : noCell;
    }

    void texCoord(const TexLine& line);
    void line(const MeshLine& line);
    // A face stays whole in a tile's file where all its texture corners lie in that tile.
    void faceTile(std::uint64_t number);
};

inline void CheckHandler::texCoord(const TexLine& line) {
    std::int32_t u = line.coord.tileU;
    std::int32_t v = line.coord.tileV;
    bool inside = u >= 0 && u < tilesPerAxis && v >= 0 && v < tilesPerAxis;
    std::uint32_t cell = inside ? static_cast<std::uint32_t>(u * tilesPerAxis + v) : noCell;
    if (inside) {
        ++coordinates[cell];
    } else {
        noteFinding(&check->outsideGrid, line.number);
    }
    coordCells.push_back(cell);
}

inline void CheckHandler::faceTile(std::uint64_t number) {
    std::uint32_t cell = noCell;
    bool any = false;
    bool whole = true;
    for (const Corner& corner : corners) {
        std::uint64_t k = corner.index[texCoords];
        if (k == noReference) continue;
        if (k == badReference) {
            noteFinding(&check->badReferences, number);
            continue;
        }
        std::uint32_t at = coordCells[static_cast<std::size_t>(k)];
        whole = whole && at != noCell && (!any || at == cell);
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

inline void CheckHandler::line(const MeshLine& line) {
    if (line.kind != LineKind::element) return;
    counts[texCoords] = coordCells.size();
    readCorners(line, counts, &corners, true);
    if (line.text[0] == 'f') faceTile(line.number);
    // the tile a cut gives the element: the one of most of its texture corners
    std::uint32_t cell = elementCell(corners, [&](std::uint64_t k) { return cellOfCoordinate(k); });
    if (cell == noCell) {
        noteFinding(&check->noTile, line.number);
    } else {
        ++elements[cell];
    }
}

}  // namespace

MeshCheck checkSourceFaces(TextSource* source, int tilesPerAxis) {
    MeshCheck check{};
    auto cells = static_cast<std::size_t>(tilesPerAxis) * static_cast<std::size_t>(tilesPerAxis);
    CheckHandler handler{tilesPerAxis, &check, {}, {}, {}, {}, {~std::uint64_t{0} >> 1, 0, ~std::uint64_t{0} >> 1}, {}};
    handler.coordinates.assign(cells, 0);
    handler.faces.assign(cells, 0);
    handler.elements.assign(cells, 0);
    walkLines(source, &handler);
    for (int u = 0; u < tilesPerAxis; ++u) {
        for (int v = 0; v < tilesPerAxis; ++v) {
            auto cell = static_cast<std::size_t>(u * tilesPerAxis + v);
            if (handler.coordinates[cell] != 0 || handler.elements[cell] != 0) {
                check.tiles.push_back({u, v, handler.coordinates[cell], handler.faces[cell], handler.elements[cell]});
            }
        }
    }
    return check;
}

bool checkUvTiles(const SplitJob& job, MeshCheck* check) {
    Call call(job);
    WholeRead read{};
    if (!startWholeRead(&call, &read)) return false;
    *check = checkSourceFaces(&read.source, uvTileCount);
    return endWholeRead(&read);
}

}  // namespace varnock
