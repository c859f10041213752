// The tile of each element and the numbers of the vertex lines per file.
#include "tile_numbering.h"

#include <algorithm>

#include "thread_wait.h"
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

namespace {

constexpr int maxMergeParts = 16;
// Further files below this many are merged on the calling thread alone.
constexpr std::size_t partedMerge = std::size_t{1} << 16;

// The further files of one stretch of lines, from every thread's sorted
// list, merged on a thread of its own into its place of the whole.
struct MergePart {
    const VertexUses* uses;
    const std::vector<OtherUses*>* found;
    std::uint32_t from;  // its lines: from, up to the next part's
    std::uint32_t to;
    OtherUse* out;       // room for every use of its lines in the lists
    std::size_t kept;    // after the repeats and the first cells are left out
};

void mergePart(void* arg) {
    auto* part = static_cast<MergePart*>(arg);
    OtherUse* end = part->out;
    for (const OtherUses* each : *part->found) {
        OtherUse low{part->from, 0, 0};
        OtherUse high{part->to, 0, 0};
        auto begin = std::lower_bound(each->uses.begin(), each->uses.end(), low, before);
        end = std::copy(begin, std::lower_bound(begin, each->uses.end(), high, before), end);
    }
    std::sort(part->out, end, before);
    end = std::unique(part->out, end, same);
    // a line's first cell may have been another before a smaller one came
    const VertexUses& uses = *part->uses;
    end = std::remove_if(part->out, end, [&](const OtherUse& use) {
        return uses.first[use.index].load(std::memory_order_relaxed) == use.cell;
    });
    part->kept = static_cast<std::size_t>(end - part->out);
}

// All threads' further files in one list, by line and cell, without repeats
// or first cells: the stretches of lines merged side by side.
void mergeOthers(VertexUses* uses, const std::vector<OtherUses*>& found) {
    std::size_t total = 0;
    for (OtherUses* each : found) {
        sortOtherUses(each);
        total += each->uses.size();
    }
    std::vector<OtherUse>().swap(uses->others);
    uses->others.resize(total);
    int parts = total < partedMerge ? 1 : static_cast<int>(std::min(usableCores(), unsigned{maxMergeParts}));
    MergePart merges[maxMergeParts];
    auto lines = static_cast<std::uint64_t>(uses->first.size);
    std::size_t at = 0;
    for (int p = 0; p < parts; ++p) {
        auto from = static_cast<std::uint32_t>(lines * static_cast<std::uint64_t>(p) / static_cast<std::uint64_t>(parts));
        auto to = static_cast<std::uint32_t>(lines * static_cast<std::uint64_t>(p + 1) / static_cast<std::uint64_t>(parts));
        merges[p] = MergePart{uses, &found, from, p + 1 == parts ? ~std::uint32_t{0} : to, uses->others.data() + at, 0};
        for (const OtherUses* each : found) {
            auto begin = std::lower_bound(each->uses.begin(), each->uses.end(), OtherUse{from, 0, 0}, before);
            auto end = p + 1 == parts ? each->uses.end()
                                      : std::lower_bound(begin, each->uses.end(), OtherUse{to, 0, 0}, before);
            at += static_cast<std::size_t>(end - begin);
        }
    }
    Thread threads[maxMergeParts];
    bool started[maxMergeParts] = {};
    for (int p = 1; p < parts; ++p) started[p] = startThread(&threads[p], mergePart, &merges[p]);
    for (int p = 0; p < parts; ++p) {
        if (!started[p]) mergePart(&merges[p]);
    }
    for (int p = 1; p < parts; ++p) {
        if (started[p]) joinThread(&threads[p]);
    }
    for (OtherUses* each : found) std::vector<OtherUse>().swap(each->uses);
    // the parts' kept uses, one after another
    OtherUse* end = uses->others.data();
    for (int p = 0; p < parts; ++p) end = std::copy(merges[p].out, merges[p].out + merges[p].kept, end);
    uses->others.resize(static_cast<std::size_t>(end - uses->others.data()));
}

}  // namespace

void numberVertices(VertexUses* uses, const std::vector<OtherUses*>& found, bool oneFile,
                    std::uint32_t unusedCell) {
    mergeOthers(uses, found);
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
