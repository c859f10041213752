// What the cut, the unpacking, the check and the picture all ask of a mesh's
// elements (faces, lines and points): the cell of a texture coordinate's
// tile, the tile an element goes to, and findings counted with the first
// lines they were met at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tiles/walk/job.h"
#include "tiles/walk/mesh_lines.h"

namespace varnock {

constexpr std::uint32_t noCell = 0xFFFFFFFFu;
// The unpacked mesh's file for lines that stay as they are: coordinates of
// elements that go to no tile, or of none.
constexpr std::uint32_t unmovedCell = 0xFFFFFFFEu;

// The cell of a texture coordinate's tile, or noCell outside the grid.
inline std::uint32_t cellOf(std::int32_t tileU, std::int32_t tileV) {
    bool inside = tileU >= 0 && tileU < uvTileCount && tileV >= 0 && tileV < uvTileCount;
    return inside ? static_cast<std::uint32_t>(tileU * uvTileCount + tileV) : noCell;
}

// The tile of a cell of the grid (not noCell nor unmovedCell): its u, its v.
// Its corner too, which a file of coordinates in 0 to 1 takes off each.
inline std::int32_t cellU(std::uint32_t cell) { return static_cast<std::int32_t>(cell / uvTileCount); }
inline std::int32_t cellV(std::uint32_t cell) { return static_cast<std::int32_t>(cell % uvTileCount); }

// The tile that holds most of the element's texture corners; a tie goes to
// the tied tile of its first such corner. Corners without a texture
// coordinate, or with one outside the grid, count for none: noCell when no
// corner counts. cellAt(k) is the cell of texture coordinate k, or noCell.
template <typename CellAt>
std::uint32_t elementCell(const std::vector<Corner>& corners, CellAt cellAt) {
    // few tiles per element: counted in place, in the order first met
    constexpr std::size_t places = 16;
    std::uint32_t cells[places];
    std::uint32_t counts[places];
    std::size_t used = 0;
    for (const Corner& corner : corners) {
        std::uint32_t cell = cellAt(corner.index[texCoords]);
        if (cell == noCell) continue;
        std::size_t k = 0;
        while (k < used && cells[k] != cell) ++k;
        if (k == places) {
            used = places + 1;
            break;
        }
        if (k == used) {
            cells[used] = cell;
            counts[used++] = 0;
        }
        ++counts[k];
    }
    if (used > places) {
        // more tiles than places: each corner's tile counted over all corners
        used = 0;
        for (std::size_t i = 0; i < corners.size(); ++i) {
            std::uint32_t cell = cellAt(corners[i].index[texCoords]);
            bool earlier = false;
            for (std::size_t j = 0; j < i && !earlier; ++j) earlier = cellAt(corners[j].index[texCoords]) == cell;
            if (cell == noCell || earlier) continue;
            std::uint32_t count = 0;
            for (const Corner& other : corners) count += cellAt(other.index[texCoords]) == cell ? 1u : 0u;
            if (used == 0 || count > counts[0]) {
                cells[0] = cell;
                counts[0] = count;
                used = 1;
            }
        }
    }
    // the first met of the most: a tie goes to the tile of the first corner among them
    std::uint32_t best = noCell;
    std::uint32_t bestCount = 0;
    for (std::size_t k = 0; k < used; ++k) {
        if (counts[k] <= bestCount) continue;
        best = cells[k];
        bestCount = counts[k];
    }
    return best;
}

// Line numbers kept of each finding: the first ones.
constexpr std::size_t maxFindingLines = 10;

struct CheckFinding {
    std::uint64_t count;
    std::vector<std::uint64_t> lines;  // from 1, at most maxFindingLines
};

// Counts a finding at line, keeping the first maxFindingLines lines.
inline void noteFinding(CheckFinding* finding, std::uint64_t line) {
    ++finding->count;
    if (finding->lines.size() < maxFindingLines) finding->lines.push_back(line);
}

}  // namespace varnock
