// The vertex lines' uses: the first file of each line, and the further
// files noted in sorted runs; and the lookups of a line's number in a file.
#include "tiles/cut/tile_numbering.h"

#include <algorithm>

#include "tiles/cut/numbering_keys.h"

namespace varnock {
namespace {

// Sorts keys that come nearly in order, as the faces name vertex lines near
// their own: by insertion, handed to std::sort once keys move far.
void sortNearlyInOrder(std::uint64_t* keys, std::size_t count) {
    std::size_t moves = 8 * count;
    for (std::size_t i = 1; i < count; ++i) {
        std::uint64_t key = keys[i];
        std::size_t j = i;
        for (; j > 0 && keys[j - 1] > key; --j) {
            if (moves-- == 0) {
                keys[j] = key;
                std::sort(keys, keys + count);
                return;
            }
            keys[j] = keys[j - 1];
        }
        keys[j] = key;
    }
}

// Sorts a run, repeats left out, and puts it among the sorted ones.
void closeRun(OtherUses* others) {
    std::vector<std::uint64_t>& run = others->open;
    sortNearlyInOrder(run.data(), run.size());
    run.erase(std::unique(run.begin(), run.end()), run.end());
    others->runs.push_back(std::move(run));
    run = std::vector<std::uint64_t>();
}

}  // namespace

void clearOtherUses(OtherUses* others) {
    others->runs.clear();
    others->open = std::vector<std::uint64_t>();
    std::fill(std::begin(others->recent), std::end(others->recent), ~std::uint64_t{0});
    others->noted = 0;
}

void sortOtherUses(OtherUses* others) {
    if (!others->open.empty()) closeRun(others);
}

void reserveVertices(VertexUses* uses, std::uint64_t most) {
    reserveLines(&uses->first, most);
    reserveLines(&uses->number, most);
    uses->others = FurtherFiles{};
}

namespace {

void unused(std::atomic<std::uint32_t>* first) { first->store(noCell, std::memory_order_relaxed); }
void unnumbered(std::uint32_t* number) { *number = 0; }

}  // namespace

void addVertices(VertexUses* uses, std::uint64_t count, SpareVertices* spare) {
    growLines(&uses->first, count, unused, spare != nullptr ? &spare->first : nullptr);
    growLines(&uses->number, count, unnumbered, spare != nullptr ? &spare->number : nullptr);
}

void makeSpareVertices(SpareVertices* spare, std::uint64_t more) {
    makeSpareBlocks(&spare->first, more, unused);
    makeSpareBlocks(&spare->number, more, unnumbered);
}

void useVertex(VertexUses* uses, OtherUses* others, std::uint64_t index, std::uint32_t cell) {
    // a corner's reference names a line there is, or none (readCorners); the
    // table's size is not looked at, as another thread may be growing it
    if (index >= badReference) return;
    std::uint64_t key = keyOf(index, cell);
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
    if (others->open.empty()) others->open.reserve(runLength);
    others->open.push_back(keyOf(index, other));
    ++others->noted;
    if (others->open.size() == runLength) closeRun(others);
}

std::size_t othersFrom(const VertexUses& uses, std::uint64_t index) {
    auto group = static_cast<std::size_t>(index >> furtherGroupShift);
    const std::vector<std::uint32_t>& starts = uses.others.groupStart;
    return group < starts.size() ? starts[group] : uses.others.count;
}

std::uint32_t numberIn(const VertexUses& uses, std::uint64_t index, std::uint32_t cell) {
    if (index >= uses.first.size) return 0;
    if (uses.first[index].load(std::memory_order_relaxed) == cell) return uses.number[index];
    const FurtherFiles& others = uses.others;
    auto group = static_cast<std::size_t>(index >> furtherGroupShift);
    if (group + 1 >= others.groupStart.size()) return 0;
    // entries compare by their line's low bits and cell: the number below them is no part of the order
    std::uint64_t key = entryOf(static_cast<std::uint32_t>(index), cell, 0);
    const std::uint64_t* end = others.entries.get() + others.groupStart[group + 1];
    const std::uint64_t* begin = others.entries.get() + others.groupStart[group];
    const std::uint64_t* found = std::lower_bound(begin, end, key);
    return found != end && (*found >> 32) == (key >> 32) ? further::numberOf(*found) : 0;
}

}  // namespace varnock
