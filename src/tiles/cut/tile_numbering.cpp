// The numbers of the vertex lines in each file: the runs of every kind
// merged and numbered by parts side by side.
#include "tiles/cut/tile_numbering.h"

#include <algorithm>
#include <mutex>

#include "tiles/cut/numbering_keys.h"
#include "tiles/system/thread_wait.h"
#include "tiles/walk/job.h"

namespace varnock {
namespace {

constexpr int maxMergeParts = 16;
// Lines and further files below this many are numbered on the calling thread alone.
constexpr std::size_t partedMerge = std::size_t{1} << 16;
// The parts' counts of lines per file, at most: a mesh of very many tiles is
// numbered in fewer parts.
constexpr std::size_t mostPartCounts = std::size_t{1} << 20;

// The files that lines are numbered in, each a place among the counts: the
// cells in order, or one for all (the unpacked mesh's).
struct FilePlaces {
    bool oneFile;
    std::vector<std::uint32_t> placeOf;  // by cell, where not oneFile; a cell beyond the grid has the last
    std::size_t count;
};

FilePlaces filePlaces(const std::vector<std::uint32_t>& cells, bool oneFile) {
    FilePlaces places{oneFile, {}, oneFile ? 1 : cells.size() + 1};
    if (!oneFile) {
        places.placeOf.assign(std::size_t{uvTileCount} * uvTileCount, static_cast<std::uint32_t>(cells.size()));
        for (std::size_t k = 0; k < cells.size(); ++k) places.placeOf[cells[k]] = static_cast<std::uint32_t>(k);
    }
    return places;
}

inline std::uint32_t placeOf(const FilePlaces& places, std::uint32_t cell) {
    if (places.oneFile) return 0;
    return cell < places.placeOf.size() ? places.placeOf[cell] : static_cast<std::uint32_t>(places.count - 1);
}

// The further files of one stretch of lines (whole groups), from every sorted
// run, merged and numbered on a thread of its own: first merged into its
// room of the whole, its lines counted per file; then, once the parts before
// it have counted theirs, numbered into its place of the list kept.
struct MergePart {
    VertexUses* uses;
    const std::vector<const std::vector<std::uint64_t>*>* runs;
    const FilePlaces* places;
    std::uint32_t unusedCell;
    std::pair<const std::uint64_t*, const std::uint64_t*>* slices;  // room for one a run
    std::size_t* bounds;                                            // room for one a run, and one more
    std::uint64_t from;  // its lines: from, up to the next part's
    std::uint64_t to;
    std::uint64_t fromKey;  // its keys: those of its lines, the last part's to ~0
    std::uint64_t toKey;
    std::uint64_t* out;  // room for every key of its lines in the runs
    std::size_t room;    // keys there
    std::size_t kept;    // after the repeats and the first cells are left out
    std::uint32_t* counts;  // its lines per file; then the lines of the parts before it
    std::uint64_t* list;    // the list kept, its place there from listFrom to listEnd
    std::size_t listFrom;
    std::size_t listEnd;
};

// The keys of a sorted run in [from, to).
std::pair<const std::uint64_t*, const std::uint64_t*> keysWithin(const std::vector<std::uint64_t>& run, std::uint64_t from,
                                                                 std::uint64_t to) {
    const std::uint64_t* begin = std::lower_bound(run.data(), run.data() + run.size(), from);
    return {begin, std::lower_bound(begin, run.data() + run.size(), to)};
}

void mergePart(MergePart* part) {
    // each run's keys of the part, by their first; those that follow the
    // keys before them in order extend their sequence (the runs are of chunks
    // that mostly follow each other), and the sequences are merged in pairs
    std::size_t slices = 0;
    for (const std::vector<std::uint64_t>* run : *part->runs) {
        auto slice = keysWithin(*run, part->fromKey, part->toKey);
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
    VertexUses& uses = *part->uses;
    end = std::remove_if(part->out, end, [&](std::uint64_t key) {
        return uses.first[indexOf(key)].load(std::memory_order_relaxed) == cellOfKey(key);
    });
    part->kept = static_cast<std::size_t>(end - part->out);
    // its lines per file: a line used by none goes to unusedCell's
    for (std::uint64_t index = part->from; index < part->to; ++index) {
        std::atomic<std::uint32_t>& first = uses.first[index];
        std::uint32_t cell = first.load(std::memory_order_relaxed);
        if (cell == noCell) first.store(cell = part->unusedCell, std::memory_order_relaxed);
        if (cell != noCell) ++part->counts[placeOf(*part->places, cell)];
    }
    for (const std::uint64_t* key = part->out; key != end; ++key) ++part->counts[placeOf(*part->places, cellOfKey(*key))];
}

// The part's lines numbered, each file's from the count of the parts before,
// its further files into its place of the list kept (where that is its own
// room, each entry where its key was), and its groups' starts; the rest of
// its place filled with entries that no lookup matches.
void numberPart(MergePart* part) {
    VertexUses& uses = *part->uses;
    FurtherFiles& others = uses.others;
    const std::uint64_t* key = part->out;
    const std::uint64_t* end = part->out + part->kept;
    std::size_t at = part->listFrom;
    for (std::uint64_t index = part->from; index < part->to; ++index) {
        if ((index & ((1u << furtherGroupShift) - 1)) == 0) {
            others.groupStart[static_cast<std::size_t>(index >> furtherGroupShift)] = static_cast<std::uint32_t>(at);
        }
        std::uint32_t cell = uses.first[index].load(std::memory_order_relaxed);
        if (cell != noCell) uses.number[index] = ++part->counts[placeOf(*part->places, cell)];
        for (; key != end && indexOf(*key) == index; ++key) {
            std::uint32_t other = cellOfKey(*key);
            part->list[at++] = entryOf(static_cast<std::uint32_t>(index), other, ++part->counts[placeOf(*part->places, other)]);
        }
    }
    std::fill(part->list + at, part->list + part->listEnd, noEntry);
}

struct Numbering;

struct PartStart {
    Numbering* numbering;
    int part;
};

// The numbering of every kind, one after another, by parts that run on
// threads taken once a numbering: each step is done by every part side by
// side, and what lies between two steps by the last part to finish the
// first. Made by numberVertices and gone when it returns.
struct Numbering {
    explicit Numbering(StopSign* sign) : stop(sign) { watchCondition(stop, &forParts, &lock); }
    ~Numbering() { forgetCondition(stop, &forParts); }
    Numbering(const Numbering&) = delete;
    Numbering& operator=(const Numbering&) = delete;
    StopSign* stop;
    WaitLock lock;
    WaitCondition forParts{"the other parts of the numbering"};
    PartStart starts[maxMergeParts]{};
    KindNumbering* kinds = nullptr;
    int kindCount = 0;
    const std::vector<std::uint32_t>* cells = nullptr;
    int kind = 0;   // at hand
    int parts = 0;  // that meet, the calling thread's among them
    FilePlaces byCell{false, {}, 0};  // made once a numbering, for the first kind that takes it
    FilePlaces oneForAll{true, {}, 0};
    const FilePlaces* places = nullptr;  // the kind at hand's
    std::vector<const std::vector<std::uint64_t>*> runs;
    std::unique_ptr<std::uint64_t[]> merged;  // every key of the runs, each part's in its room
    std::size_t total = 0;                    // keys there
    std::vector<std::uint32_t> counts;
    std::vector<std::pair<const std::uint64_t*, const std::uint64_t*>> slices;
    std::vector<std::size_t> bounds;
    MergePart merges[maxMergeParts]{};
    int arrived = 0;         // parts that finished the step at hand
    std::uint64_t steps = 0; // done so far
    bool done = false;       // every kind numbered
};


// Between steps: the kind at hand's runs, files and parts, ready to merge.
void startKind(Numbering* n) {
    KindNumbering& kind = n->kinds[n->kind];
    n->runs.clear();
    std::size_t total = 0;
    for (OtherUses* each : kind.found) {
        sortOtherUses(each);
        for (const std::vector<std::uint64_t>& run : each->runs) {
            n->runs.push_back(&run);
            total += run.size();
        }
    }
    if (!kind.oneFile && n->byCell.count == 0) n->byCell = filePlaces(*n->cells, false);
    n->places = kind.oneFile ? &n->oneForAll : &n->byCell;
    auto parts = static_cast<std::size_t>(n->parts);
    n->merged.reset(new std::uint64_t[std::max<std::size_t>(total, 1)]);
    // each part's counts on cache lines of their own: the parts count at every line
    std::size_t stride = (n->places->count + 15) / 16 * 16;
    n->counts.assign(stride * parts + 16, 0);
    auto* firstCount = reinterpret_cast<std::uint32_t*>((reinterpret_cast<std::uintptr_t>(n->counts.data()) + 63) / 64 * 64);
    n->slices.resize(n->runs.size() * parts);
    n->bounds.resize((n->runs.size() + 1) * parts);
    auto lines = static_cast<std::uint64_t>(kind.uses->first.size);
    std::size_t at = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        // whole groups a part: each group's start is its part's to write
        std::uint64_t from = lines * p / parts >> furtherGroupShift << furtherGroupShift;
        std::uint64_t to = p + 1 == parts ? lines : lines * (p + 1) / parts >> furtherGroupShift << furtherGroupShift;
        // the last part's keys run to ~0, which none is: noCell is never kept
        std::uint64_t toKey = p + 1 == parts ? ~std::uint64_t{0} : keyOf(to, 0);
        n->merges[p] = MergePart{kind.uses, &n->runs, n->places, kind.unusedCell, n->slices.data() + n->runs.size() * p,
                                 n->bounds.data() + (n->runs.size() + 1) * p, from, to, keyOf(from, 0), toKey,
                                 n->merged.get() + at, 0, 0, firstCount + stride * p, nullptr, 0, 0};
        for (const std::vector<std::uint64_t>* run : n->runs) {
            auto [begin, stop] = keysWithin(*run, keyOf(from, 0), toKey);
            n->merges[p].room += static_cast<std::size_t>(stop - begin);
        }
        at += n->merges[p].room;
    }
    n->total = total;
}

// Between steps: the runs dropped, and the list kept made ready to number.
void merged(Numbering* n) {
    KindNumbering& kind = n->kinds[n->kind];
    for (OtherUses* each : kind.found) {
        std::vector<std::vector<std::uint64_t>>().swap(each->runs);
    }
    auto parts = static_cast<std::size_t>(n->parts);
    // each part's counts become the lines of each file in the parts before it
    for (std::size_t place = 0; place < n->places->count; ++place) {
        std::uint32_t before = 0;
        for (std::size_t p = 0; p < parts; ++p) {
            std::uint32_t own = n->merges[p].counts[place];
            n->merges[p].counts[place] = before;
            before += own;
        }
    }
    std::size_t kept = 0;
    for (std::size_t p = 0; p < parts; ++p) kept += n->merges[p].kept;
    // numbered where they are, the few repeats left as gaps; a list of many
    // repeats into one of its own size, one more list at once but smaller
    bool inPlace = kept >= n->total / 4 * 3;
    FurtherFiles& others = kind.uses->others;
    if (inPlace) {
        others.entries = std::move(n->merged);
        others.count = n->total;
    } else {
        others.entries.reset(new std::uint64_t[std::max<std::size_t>(kept, 1)]);
        others.count = kept;
    }
    auto lines = static_cast<std::uint64_t>(kind.uses->first.size);
    others.groupStart.assign(static_cast<std::size_t>((lines >> furtherGroupShift) + 2), static_cast<std::uint32_t>(others.count));
    std::size_t listFrom = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        MergePart& part = n->merges[p];
        part.list = others.entries.get();
        part.listFrom = inPlace ? static_cast<std::size_t>(part.out - part.list) : listFrom;
        part.listEnd = part.listFrom + (inPlace ? part.room : part.kept);
        listFrom += part.kept;
    }
}

// Between steps: the kind numbered, the next one ready.
void numbered(Numbering* n) {
    n->merged.reset();
    if (++n->kind < n->kindCount) {
        startKind(n);
    } else {
        n->done = true;
    }
}

// Waits for the other parts to finish the step; the last does what lies
// between (with the lock held, the others waiting). False at the abandonment.
bool meet(Numbering* n, void (*between)(Numbering*)) {
    std::lock_guard<WaitLock> hold(n->lock);
    std::uint64_t step = n->steps;
    if (++n->arrived == n->parts) {
        between(n);
        n->arrived = 0;
        ++n->steps;
        wakeAll(&n->forParts);
        return true;
    }
    return waitUntil(n->stop, &n->forParts, &n->lock, [&] { return n->steps != step; });
}

void runPart(Numbering* n, int p) {
    if (!meet(n, startKind)) return;
    for (int kind = 0; kind < n->kindCount; ++kind) {
        mergePart(&n->merges[p]);
        if (!meet(n, merged)) return;
        numberPart(&n->merges[p]);
        if (!meet(n, numbered)) return;
    }
}

void runPartThread(void* arg) {
    auto* start = static_cast<PartStart*>(arg);
    runPart(start->numbering, start->part);
}

}  // namespace

bool numberVertices(KindNumbering* kinds, int count, const std::vector<std::uint32_t>& cells, StopSign* stop,
                    Crew* crew) {
    if (count == 0) return true;
    std::unique_ptr<Numbering> numbering(new Numbering(stop));
    Numbering* n = numbering.get();
    n->kinds = kinds;
    n->kindCount = count;
    n->cells = &cells;
    n->kind = 0;
    n->oneForAll = filePlaces(cells, true);
    n->arrived = 0;
    n->steps = 0;
    n->done = false;
    // parts side by side where there is enough to number
    std::uint64_t work = 0;
    for (int k = 0; k < count; ++k) {
        work += kinds[k].uses->first.size;
        for (const OtherUses* each : kinds[k].found) {
            for (const auto& run : each->runs) work += run.size();
            work += each->open.size();
        }
    }
    std::size_t wanted = work < partedMerge ? 1 : std::min<std::size_t>(usableCores(), maxMergeParts);
    wanted = std::max<std::size_t>(1, std::min(wanted, mostPartCounts / (cells.size() + 2)));
    CrewTask threads[maxMergeParts];
    int started = 0;
    {
        // no part meets the others before it knows how many they are
        std::lock_guard<WaitLock> hold(n->lock);
        n->parts = maxMergeParts + 1;
        while (started + 1 < static_cast<int>(wanted)) {
            n->starts[started] = PartStart{n, started + 1};
            if (!startOn(crew, &threads[started], runPartThread, &n->starts[started])) break;
            ++started;
        }
        n->parts = started + 1;
    }
    runPart(n, 0);
    for (int k = 0; k < started; ++k) joinTask(&threads[k]);
    return n->done;
}

}  // namespace varnock
