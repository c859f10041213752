// The tile of each element and the numbers of the vertex lines per file.
#include "tile_numbering.h"

#include <algorithm>

#include "uv_tiles.h"

namespace varnock {
namespace {

// By line, then cell: one number to compare, so that the sorts inline it.
inline std::uint64_t keyOf(const OtherUse& use) { return std::uint64_t{use.index} << 32 | use.cell; }
struct Before {
    bool operator()(const OtherUse& a, const OtherUse& b) const { return keyOf(a) < keyOf(b); }
};
constexpr Before before{};
inline bool same(const OtherUse& a, const OtherUse& b) { return keyOf(a) == keyOf(b); }

}  // namespace

std::uint32_t cellOf(std::int32_t tileU, std::int32_t tileV) {
    bool inside = tileU >= 0 && tileU < uvTileCount && tileV >= 0 && tileV < uvTileCount;
    return inside ? static_cast<std::uint32_t>(tileU * uvTileCount + tileV) : noCell;
}

void clearOtherUses(OtherUses* others) {
    others->uses.clear();
    others->sorted = false;
    std::fill(std::begin(others->recent), std::end(others->recent), ~std::uint64_t{0});
}

void sortOtherUses(OtherUses* others) {
    if (others->sorted) return;
    std::sort(others->uses.begin(), others->uses.end(), before);
    others->uses.erase(std::unique(others->uses.begin(), others->uses.end(), same), others->uses.end());
    others->sorted = true;
}

void reserveVertices(VertexUses* uses, std::uint64_t most) {
    reserveLines(&uses->first, most);
    reserveLines(&uses->number, most);
    uses->others.clear();
}

void addVertices(VertexUses* uses, std::uint64_t count) {
    growLines(&uses->first, count, [](std::atomic<std::uint32_t>* first) { first->store(noCell, std::memory_order_relaxed); });
    growLines(&uses->number, count, [](std::uint32_t* number) { *number = 0; });
}

void useVertex(VertexUses* uses, OtherUses* others, std::uint64_t index, std::uint32_t cell) {
    // a corner's reference names a line there is, or none (readCorners); the
    // table's size is not looked at, as another thread may be growing it
    if (index >= badReference) return;
    std::uint64_t key = index << 32 | cell;
    std::uint64_t& recent = others->recent[index % (sizeof others->recent / sizeof others->recent[0])];
    if (recent == key) return;
    recent = key;
    // the smallest cell holds the first place; whichever it takes it from is another
    std::atomic<std::uint32_t>& first = uses->first[index];
    std::uint32_t held = first.load(std::memory_order_relaxed);
    while (cell < held && !first.compare_exchange_weak(held, cell, std::memory_order_relaxed)) {
    }
    std::uint32_t other = cell < held ? held : cell;
    if (cell == held || other == noCell) return;
    others->uses.push_back(OtherUse{static_cast<std::uint32_t>(index), other, 0});
    others->sorted = false;
}

void numberVertices(VertexUses* uses, const std::vector<OtherUses*>& found, bool oneFile,
                    std::uint32_t unusedCell) {
    // each thread's list alone first, then all of them: no more room than the
    // further files take, and no copy of the repeats
    std::size_t total = 0;
    for (OtherUses* each : found) {
        sortOtherUses(each);
        total += each->uses.size();
    }
    std::vector<OtherUse>().swap(uses->others);
    uses->others.reserve(total);
    for (OtherUses* each : found) {
        auto middle = static_cast<std::ptrdiff_t>(uses->others.size());
        uses->others.insert(uses->others.end(), each->uses.begin(), each->uses.end());
        std::vector<OtherUse>().swap(each->uses);
        std::inplace_merge(uses->others.begin(), uses->others.begin() + middle, uses->others.end(), before);
    }
    uses->others.erase(std::unique(uses->others.begin(), uses->others.end(), same), uses->others.end());
    // a line's first cell may have been another before a smaller one came
    uses->others.erase(std::remove_if(uses->others.begin(), uses->others.end(),
                                      [&](const OtherUse& use) {
                                          return uses->first[use.index].load(std::memory_order_relaxed) == use.cell;
                                      }),
                       uses->others.end());
    std::vector<std::uint32_t> counts(oneFile ? 1 : static_cast<std::size_t>(uvTileCount) * uvTileCount + 2, 0);
    auto next = [&](std::uint32_t cell) {
        std::size_t k = 0;
        if (!oneFile) k = cell == unmovedCell ? counts.size() - 1 : cell == noCell ? counts.size() - 2 : cell;
        return ++counts[k];
    };
    std::size_t cursor = 0;
    for (std::uint64_t index = 0; index < uses->first.size; ++index) {
        std::atomic<std::uint32_t>& first = uses->first[index];
        if (first.load(std::memory_order_relaxed) == noCell) first.store(unusedCell, std::memory_order_relaxed);
        std::uint32_t cell = first.load(std::memory_order_relaxed);
        if (cell != noCell) uses->number[index] = next(cell);
        for (; cursor < uses->others.size() && uses->others[cursor].index == index; ++cursor) {
            uses->others[cursor].number = next(uses->others[cursor].cell);
        }
    }
}

std::size_t othersFrom(const VertexUses& uses, std::uint64_t index) {
    OtherUse key{static_cast<std::uint32_t>(index), 0, 0};
    return static_cast<std::size_t>(std::lower_bound(uses.others.begin(), uses.others.end(), key, before) -
                                    uses.others.begin());
}

std::uint32_t numberIn(const VertexUses& uses, std::uint64_t index, std::uint32_t cell) {
    if (index >= uses.first.size) return 0;
    if (uses.first[index].load(std::memory_order_relaxed) == cell) return uses.number[index];
    OtherUse key{static_cast<std::uint32_t>(index), cell, 0};
    auto found = std::lower_bound(uses.others.begin(), uses.others.end(), key, before);
    return found != uses.others.end() && same(*found, key) ? found->number : 0;
}

}  // namespace varnock
