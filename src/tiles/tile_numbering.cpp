// The tile of each element and the numbers of the vertex lines per file.
#include "tile_numbering.h"

#include <algorithm>

#include "uv_tiles.h"

namespace varnock {
namespace {

bool before(const OtherUse& a, const OtherUse& b) { return a.index != b.index ? a.index < b.index : a.cell < b.cell; }
bool same(const OtherUse& a, const OtherUse& b) { return a.index == b.index && a.cell == b.cell; }

void compact(VertexUses* uses) {
    std::sort(uses->others.begin(), uses->others.end(), before);
    uses->others.erase(std::unique(uses->others.begin(), uses->others.end(), same), uses->others.end());
    // repeats come only where a line's users alternate between tiles: rare
    uses->compactAt = std::max<std::size_t>(std::size_t{1} << 16, 2 * uses->others.size());
}

}  // namespace

std::uint32_t cellOf(std::int32_t tileU, std::int32_t tileV) {
    bool inside = tileU >= 0 && tileU < uvTileCount && tileV >= 0 && tileV < uvTileCount;
    return inside ? static_cast<std::uint32_t>(tileU * uvTileCount + tileV) : noCell;
}

std::uint32_t elementCell(const std::vector<Corner>& corners, const std::vector<std::uint32_t>& texCells) {
    auto cellAt = [&](const Corner& corner) {
        std::uint64_t index = corner.index[texCoords];
        return index < texCells.size() ? texCells[static_cast<std::size_t>(index)] : noCell;
    };
    // few tiles per element: counted in place, in the order first met
    constexpr std::size_t places = 16;
    std::uint32_t cells[places];
    std::uint32_t counts[places];
    std::size_t used = 0;
    for (const Corner& corner : corners) {
        std::uint32_t cell = cellAt(corner);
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
            std::uint32_t cell = cellAt(corners[i]);
            bool earlier = false;
            for (std::size_t j = 0; j < i && !earlier; ++j) earlier = cellAt(corners[j]) == cell;
            if (cell == noCell || earlier) continue;
            std::uint32_t count = 0;
            for (const Corner& other : corners) count += cellAt(other) == cell ? 1u : 0u;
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

void addVertex(VertexUses* uses) {
    uses->first.push_back(noCell);
    uses->number.push_back(noCell);
}

void useVertex(VertexUses* uses, std::uint64_t index, std::uint32_t cell) {
    if (index >= uses->first.size()) return;
    auto at = static_cast<std::size_t>(index);
    std::uint32_t& first = uses->first[at];
    if (first == noCell) first = cell;
    if (first == cell) return;
    std::uint32_t& lastOther = uses->number[at];
    if (lastOther == cell) return;
    lastOther = cell;
    uses->others.push_back(OtherUse{static_cast<std::uint32_t>(index), cell, 0});
    if (uses->others.size() >= uses->compactAt) compact(uses);
}

void numberVertices(VertexUses* uses, bool oneFile, std::uint32_t unusedCell) {
    compact(uses);
    std::vector<std::uint32_t> counts(oneFile ? 1 : static_cast<std::size_t>(uvTileCount) * uvTileCount + 2, 0);
    auto next = [&](std::uint32_t cell) {
        std::size_t k = 0;
        if (!oneFile) k = cell == unmovedCell ? counts.size() - 1 : cell == noCell ? counts.size() - 2 : cell;
        return ++counts[k];
    };
    std::size_t cursor = 0;
    for (std::size_t index = 0; index < uses->first.size(); ++index) {
        if (uses->first[index] == noCell) uses->first[index] = unusedCell;
        if (uses->first[index] != noCell) uses->number[index] = next(uses->first[index]);
        for (; cursor < uses->others.size() && uses->others[cursor].index == index; ++cursor) {
            uses->others[cursor].number = next(uses->others[cursor].cell);
        }
    }
}

std::uint32_t numberIn(const VertexUses& uses, std::uint64_t index, std::uint32_t cell) {
    if (index >= uses.first.size()) return 0;
    auto at = static_cast<std::size_t>(index);
    if (uses.first[at] == cell) return uses.number[at];
    OtherUse key{static_cast<std::uint32_t>(index), cell, 0};
    auto found = std::lower_bound(uses.others.begin(), uses.others.end(), key, before);
    return found != uses.others.end() && same(*found, key) ? found->number : 0;
}

}  // namespace varnock
