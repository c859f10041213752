// The tile of each element and the numbers of the vertex lines per file.
#include "tile_numbering.h"

#include <algorithm>

#include "thread_wait.h"
#include "uv_tiles.h"

namespace varnock {
namespace {

// Keys of further files a run holds: a megabyte, so that the C runtime's heap
// on Windows gives a freed run back to the system (it keeps smaller blocks
// for the process, and the merged lists that follow are new blocks of their
// own); a thread's last, unfilled one is room reserved, not touched.
constexpr std::size_t runLength = std::size_t{1} << 17;

inline std::uint64_t keyOf(std::uint64_t index, std::uint32_t cell) { return index << 32 | cell; }
inline std::uint32_t indexOf(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }
inline std::uint32_t cellOfKey(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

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

std::uint32_t cellOf(std::int32_t tileU, std::int32_t tileV) {
    bool inside = tileU >= 0 && tileU < uvTileCount && tileV >= 0 && tileV < uvTileCount;
    return inside ? static_cast<std::uint32_t>(tileU * uvTileCount + tileV) : noCell;
}

void clearOtherUses(OtherUses* others) {
    others->runs.clear();
    others->open = std::vector<std::uint64_t>();
    std::fill(std::begin(others->recent), std::end(others->recent), ~std::uint64_t{0});
}

void sortOtherUses(OtherUses* others) {
    if (!others->open.empty()) closeRun(others);
}

void reserveVertices(VertexUses* uses, std::uint64_t most) {
    reserveLines(&uses->first, most);
    reserveLines(&uses->number, most);
    uses->others = FurtherFiles{};
}

void addVertices(VertexUses* uses, std::uint64_t count) {
    growLines(&uses->first, count, [](std::atomic<std::uint32_t>* first) { first->store(noCell, std::memory_order_relaxed); });
    growLines(&uses->number, count, [](std::uint32_t* number) { *number = 0; });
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
    if (others->open.size() == runLength) closeRun(others);
}

namespace {

constexpr int maxMergeParts = 16;
// Further files below this many are merged on the calling thread alone.
constexpr std::size_t partedMerge = std::size_t{1} << 16;

// The further files of one stretch of lines, from every sorted run, merged
// on a thread of its own into its place of the whole.
struct MergePart {
    const VertexUses* uses;
    const std::vector<const std::vector<std::uint64_t>*>* runs;
    std::pair<const std::uint64_t*, const std::uint64_t*>* slices;  // room for one a run
    std::size_t* bounds;                                            // room for one a run, and one more
    std::uint64_t from;  // its keys: from, up to the next part's
    std::uint64_t to;
    std::uint64_t* out;  // room for every key of its lines in the runs
    std::size_t kept;    // after the repeats and the first cells are left out
};

// The keys of a sorted run in [from, to).
std::pair<const std::uint64_t*, const std::uint64_t*> keysWithin(const std::vector<std::uint64_t>& run, std::uint64_t from,
                                                                 std::uint64_t to) {
    const std::uint64_t* begin = std::lower_bound(run.data(), run.data() + run.size(), from);
    return {begin, std::lower_bound(begin, run.data() + run.size(), to)};
}

void mergePart(void* arg) {
    auto* part = static_cast<MergePart*>(arg);
    // each run's keys of the part, by their first; those that follow the
    // keys before them in order extend their sequence (the runs are of chunks
    // that mostly follow each other), and the sequences are merged in pairs
    std::size_t slices = 0;
    for (const std::vector<std::uint64_t>* run : *part->runs) {
        auto slice = keysWithin(*run, part->from, part->to);
        if (slice.first != slice.second) part->slices[slices++] = slice;
    }
    std::sort(part->slices, part->slices + slices, [](const auto& a, const auto& b) { return *a.first < *b.first; });
    std::uint64_t* end = part->out;
    std::size_t* bounds = part->bounds;
    std::size_t sequences = 0;
    for (std::size_t k = 0; k < slices; ++k) {
        if (end == part->out || *part->slices[k].first < end[-1]) bounds[sequences++] = static_cast<std::size_t>(end - part->out);
        end = std::copy(part->slices[k].first, part->slices[k].second, end);
    }
    bounds[sequences] = static_cast<std::size_t>(end - part->out);
    while (sequences > 1) {
        std::size_t merged = 0;
        for (std::size_t k = 0; k < sequences; k += 2) {
            if (k + 1 < sequences) std::inplace_merge(part->out + bounds[k], part->out + bounds[k + 1], part->out + bounds[k + 2]);
            bounds[merged++] = bounds[k];
        }
        bounds[merged] = bounds[sequences];
        sequences = merged;
    }
    end = std::unique(part->out, end);
    // a line's first cell may have been another before a smaller one came
    const VertexUses& uses = *part->uses;
    end = std::remove_if(part->out, end, [&](std::uint64_t key) {
        return uses.first[indexOf(key)].load(std::memory_order_relaxed) == cellOfKey(key);
    });
    part->kept = static_cast<std::size_t>(end - part->out);
}

// All threads' further files in one list of keys, sorted, without repeats or
// first cells: the stretches of lines merged side by side. The runs are
// emptied.
void mergeOthers(VertexUses* uses, const std::vector<OtherUses*>& found) {
    std::vector<const std::vector<std::uint64_t>*> runs;
    std::size_t total = 0;
    for (OtherUses* each : found) {
        sortOtherUses(each);
        for (const std::vector<std::uint64_t>& run : each->runs) {
            runs.push_back(&run);
            total += run.size();
        }
    }
    std::unique_ptr<std::uint64_t[]> merged(new std::uint64_t[total]);
    int parts = total < partedMerge ? 1 : static_cast<int>(std::min(usableCores(), unsigned{maxMergeParts}));
    MergePart merges[maxMergeParts];
    std::vector<std::pair<const std::uint64_t*, const std::uint64_t*>> slices(runs.size() * static_cast<std::size_t>(parts));
    std::vector<std::size_t> bounds((runs.size() + 1) * static_cast<std::size_t>(parts));
    auto lines = static_cast<std::uint64_t>(uses->first.size);
    std::size_t at = 0;
    for (int p = 0; p < parts; ++p) {
        std::uint64_t from = keyOf(lines * static_cast<std::uint64_t>(p) / static_cast<std::uint64_t>(parts), 0);
        // the last part's keys run to ~0, which none is: noCell is never kept
        std::uint64_t to = p + 1 == parts ? ~std::uint64_t{0}
                                          : keyOf(lines * static_cast<std::uint64_t>(p + 1) / static_cast<std::uint64_t>(parts), 0);
        merges[p] = MergePart{uses, &runs, slices.data() + runs.size() * static_cast<std::size_t>(p),
                              bounds.data() + (runs.size() + 1) * static_cast<std::size_t>(p), from, to, merged.get() + at, 0};
        for (const std::vector<std::uint64_t>* run : runs) {
            auto [begin, stop] = keysWithin(*run, from, to);
            at += static_cast<std::size_t>(stop - begin);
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
    for (OtherUses* each : found) {
        std::vector<std::vector<std::uint64_t>>().swap(each->runs);
    }
    // the parts' kept keys, one after another
    std::uint64_t* end = merged.get();
    for (int p = 0; p < parts; ++p) end = std::copy(merges[p].out, merges[p].out + merges[p].kept, end);
    auto kept = static_cast<std::size_t>(end - merged.get());
    if (kept < total / 4 * 3) {
        std::unique_ptr<std::uint64_t[]> fitted(new std::uint64_t[kept]);
        std::copy(merged.get(), end, fitted.get());
        merged = std::move(fitted);
    }
    uses->others.entries = std::move(merged);
    uses->others.count = kept;
}

// The entry of a further file: the line's low bits, the cell (those beyond
// the grid in the 24 bits kept), its number there.
std::uint64_t entryOf(std::uint32_t index, std::uint32_t cell, std::uint32_t number) {
    std::uint64_t low = index & ((1u << furtherGroupShift) - 1);
    return low << 56 | std::uint64_t{cell & 0xFFFFFFu} << 32 | number;
}

}  // namespace

void numberVertices(VertexUses* uses, const std::vector<OtherUses*>& found, bool oneFile,
                    std::uint32_t unusedCell) {
    FurtherFiles& others = uses->others;
    mergeOthers(uses, found);
    std::vector<std::uint32_t> counts(oneFile ? 1 : static_cast<std::size_t>(uvTileCount) * uvTileCount + 2, 0);
    auto next = [&](std::uint32_t cell) {
        std::size_t k = 0;
        if (!oneFile) k = cell == unmovedCell ? counts.size() - 1 : cell == noCell ? counts.size() - 2 : cell;
        return ++counts[k];
    };
    auto lines = static_cast<std::uint64_t>(uses->first.size);
    others.groupStart.assign(static_cast<std::size_t>((lines >> furtherGroupShift) + 2), 0);
    std::size_t cursor = 0;
    for (std::uint64_t index = 0; index < lines; ++index) {
        if ((index & ((1u << furtherGroupShift) - 1)) == 0) {
            others.groupStart[static_cast<std::size_t>(index >> furtherGroupShift)] = static_cast<std::uint32_t>(cursor);
        }
        std::atomic<std::uint32_t>& first = uses->first[index];
        if (first.load(std::memory_order_relaxed) == noCell) first.store(unusedCell, std::memory_order_relaxed);
        std::uint32_t cell = first.load(std::memory_order_relaxed);
        if (cell != noCell) uses->number[index] = next(cell);
        for (; cursor < others.count && indexOf(others.entries[cursor]) == index; ++cursor) {
            std::uint32_t other = cellOfKey(others.entries[cursor]);
            others.entries[cursor] = entryOf(static_cast<std::uint32_t>(index), other, next(other));
        }
    }
    for (std::size_t g = static_cast<std::size_t>((lines + (1u << furtherGroupShift) - 1) >> furtherGroupShift);
         g < others.groupStart.size(); ++g) {
        others.groupStart[g] = static_cast<std::uint32_t>(cursor);
    }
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
