// The cut's first pass: each element's tile and each file's vertex lines.
#include "tiles/cut/cut_plan.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "tiles/cut/plan_handler.h"
#include "tiles/walk/chunk_walk.h"
#include "tiles/walk/source_pass.h"
#include "tiles/system/thread_wait.h"

namespace varnock {
namespace {

// A chunk's first look: its vertex lines, its texture coordinates' cells and
// the last state lines, for the chunks after it.
struct CountHandler {
    std::uint64_t counts[vertexKinds];
    std::vector<std::uint32_t> cells;
    StateLine last[stateKinds];  // numbered within the chunk
    bool partial;

    void line(const MeshLine& line) {
        if (line.kind == LineKind::vertex) ++counts[positions];
        if (line.kind == LineKind::normal) ++counts[normals];
        if (line.kind == LineKind::state) last[static_cast<int>(line.state)] = StateLine{std::string(line.text, line.length), line.number};
    }

    void texCoord(const TexLine& line) {
        ++counts[texCoords];
        cells.push_back(cellOf(line.coord.tileU, line.coord.tileV));
        partial = partial || line.partial;
    }
};

// One chunk in memory: its first look, its start, what its walk found; on
// cache lines of its own, as the walks of the chunks beside it write theirs.
struct alignas(64) ChunkPlan {
    CountHandler count;
    std::uint64_t lines;
    ChunkStart start;
    PlanFindings found;
    FaceBuffer faces;  // its elements, kept once it is finished
};

// A worker's room for its chunks' walks, kept from chunk to chunk.
struct WalkRoom {
    std::pmr::unsynchronized_pool_resource pool;  // for the handler's sets
    std::vector<Corner> corners;
};

struct ChunkPlanning {
    CutPlan* plan;
    ChunkPlan chunks[chunkSlots];
    OtherUses others[maxChunkWorkers][vertexKinds];
    WalkRoom rooms[maxChunkWorkers];
    // the tables' blocks, made by the workers as they count, for the settling
    SpareVertices spares[vertexKinds];
    SpareBlocks<std::uint32_t> spareCells;
    ElementsPerCell* perCell;
    ChunkStart running;   // at the start of the next chunk to settle
    bool givesUp;         // a texture coordinate that keeps a value of the line before
    std::set<std::pair<std::string, std::uint32_t>> materialsMet;
    std::unordered_map<std::uint32_t, Stated> stated;  // by cell, after the chunks finished
    bool wrote;
    std::string writtenMaterial;
    std::uint32_t writtenCell;
    bool libraryNamed;
    StopSign* stop;  // the call's: abandoned where the elements cannot be kept
    FaceBudget finished;  // of the chunks finished; its share in bytes, until the walk is done
    std::uint64_t sourceBytes;
};

void countChunk(void* context, const Chunk& chunk, int) {
    auto* planning = static_cast<ChunkPlanning*>(context);
    ChunkPlan& at = planning->chunks[chunk.slot];
    std::vector<std::uint32_t> cells = std::move(at.count.cells);  // its room kept from chunk to chunk
    cells.clear();
    at.count = CountHandler{};
    at.count.cells = std::move(cells);
    clearFindings(&at.found);
    startPiece(&at.faces);
    TextSource source = chunkSource(chunk);
    at.lines = walkLines(&source, &at.count) - 1;
    // the blocks its lines take in the tables, made here beside the other
    // workers: the settling, one chunk at a time under the walk's lock, then
    // writes no fresh page
    for (int kind = 0; kind < vertexKinds; ++kind) {
        if (numbersKind(*planning->plan, kind)) makeSpareVertices(&planning->spares[kind], at.count.counts[kind]);
    }
    makeSpareBlocks(&planning->spareCells, at.count.counts[texCoords], [](std::uint32_t* cell) { *cell = noCell; });
}

void settleChunk(void* context, const Chunk& chunk) {
    auto* planning = static_cast<ChunkPlanning*>(context);
    ChunkPlan& at = planning->chunks[chunk.slot];
    CutPlan* plan = planning->plan;
    at.start = planning->running;
    for (int kind = 0; kind < vertexKinds; ++kind) {
        planning->running.first[kind] += at.count.counts[kind];
        if (numbersKind(*plan, kind)) {
            addVertices(&plan->uses[kind], planning->running.first[kind], &planning->spares[kind]);
        }
    }
    std::size_t k = 0;
    growLines(&plan->texCells, plan->texCells.size + at.count.cells.size(),
              [&](std::uint32_t* cell) { *cell = at.count.cells[k++]; }, &planning->spareCells);
    for (int kind = 0; kind < stateKinds; ++kind) {
        const StateLine& last = at.count.last[kind];
        if (last.number != 0) planning->running.state[kind] = StateLine{last.text, at.start.firstLine + last.number};
    }
    planning->running.firstLine += at.lines;
    planning->givesUp = planning->givesUp || at.count.partial;
    // the vector was given its size before the walk: its chunks stay where they are
    plan->chunks[static_cast<std::size_t>(chunk.index)] = at.start;
}

void walkChunk(void* context, const Chunk& chunk, int worker) {
    auto* planning = static_cast<ChunkPlanning*>(context);
    ChunkPlan& at = planning->chunks[chunk.slot];
    const StateLine& material = at.start.state[static_cast<int>(StateKind::material)];
    WalkRoom& room = planning->rooms[worker];
    PlanHandler handler(&room.pool);
    handler.plan = planning->plan;
    handler.others = planning->others[worker];
    handler.found = &at.found;
    std::copy(std::begin(at.start.first), std::end(at.start.first), std::begin(handler.counts));
    handler.corners = std::move(room.corners);
    if (material.number != 0) {
        MeshLine line{LineKind::state, StateKind::material, material.text.data(), material.text.size(), true, 0};
        handler.material = materialName(line);
    }
    for (int kind = 0; kind < stateKinds; ++kind) handler.state[kind] = at.start.state[kind].number;
    handler.kept = &at.faces;
    std::uint64_t noted = 0;
    for (const OtherUses& others : planning->others[worker]) noted += others.noted;
    TextSource source = chunkSource(chunk);
    walkLines(&source, &handler, at.start.firstLine + 1);
    room.corners = std::move(handler.corners);
    for (const OtherUses& others : planning->others[worker]) at.found.furtherFiles += others.noted;
    at.found.furtherFiles -= noted;
}

void finishChunk(void* context, const Chunk& chunk) {
    auto* planning = static_cast<ChunkPlanning*>(context);
    const ChunkPlan& own = planning->chunks[chunk.slot];
    const PlanFindings& found = own.found;
    FaceBudget& finished = planning->finished;
    for (int kind = 0; kind < vertexKinds; ++kind) finished.lines[kind] += own.count.counts[kind];
    finished.furtherFiles += found.furtherFiles;
    finished.share += static_cast<double>(chunk.size);
    FaceBudget budget = finished;
    budget.share = std::min(1.0, finished.share / static_cast<double>(std::max<std::uint64_t>(planning->sourceBytes, 1)));
    if (planning->plan->keepsElements && !keepPiece(&planning->plan->faces, static_cast<std::size_t>(chunk.index), own.faces, budget)) {
        abandon(planning->stop);
    }
    addFindings(planning->plan, found, &planning->materialsMet);
    addElements(planning->perCell, found);
    // what each chunk's second pass needs of the elements before it
    ChunkStart& start = planning->plan->chunks[static_cast<std::size_t>(chunk.index)];
    start.statedBefore.reserve(found.stated.size());
    for (const Stated& stated : found.stated) {
        auto at = planning->stated.find(stated.cell);
        start.statedBefore.push_back(at != planning->stated.end() ? at->second : Stated{stated.cell, {}});
        planning->stated[stated.cell] = stated;
    }
    start.wrote = planning->wrote;
    start.writtenMaterial = planning->writtenMaterial;
    start.writtenCell = planning->writtenCell;
    start.libraryNamed = planning->libraryNamed;
    if (found.wrote) {
        planning->wrote = true;
        planning->writtenMaterial = found.writtenMaterial;
        planning->writtenCell = found.writtenCell;
    }
    planning->libraryNamed = planning->libraryNamed || found.libraryNamed;
}

bool chunksGiveUp(void* context) { return static_cast<ChunkPlanning*>(context)->givesUp; }

// Each worker sorts the further files it found, side by side with the others.
void workerPlanned(void* context, int worker) {
    for (OtherUses& others : static_cast<ChunkPlanning*>(context)->others[worker]) sortOtherUses(&others);
}

}  // namespace

int secondPassWorkers(const Tuning& tuning) {
    if (tuning.cutWorkers >= 0) return std::min(tuning.cutWorkers, maxChunkWorkers);
    return static_cast<int>(std::min(usableCores(), unsigned{maxChunkWorkers}));
}

bool chunkAsPlanned(const CutPlan& plan, std::uint64_t index, const std::uint64_t* seen) {
    auto next = static_cast<std::size_t>(index) + 1;
    const std::uint64_t* expected = next < plan.chunks.size() ? plan.chunks[next].first : plan.counts;
    return std::equal(expected, expected + vertexKinds, seen);
}

bool readAsPlanned(const CutPlan& plan, const TextSource& source, const std::uint64_t* seen) {
    if (source.failed) return false;
    return source.stopped || (textEndOf(source) == plan.textEnd && std::equal(seen, seen + vertexKinds, plan.counts));
}

std::string materialName(const MeshLine& line) { return textAfterFirst(line.text, line.length); }

namespace {

// A plan's own store, fixed in size, ready for the next.
void startPlan(CutPlan* plan, const SplitJob& job, PlanFor use, std::uint64_t sourceBytes) {
    *plan = CutPlan{};
    plan->unpacking = use != PlanFor::cut;
    plan->keepsElements = use != PlanFor::glb;
    plan->faces.unpacking = plan->unpacking;
    plan->faces.most = job.tuning.keptFaces;
    plan->faces.folder = job.outputPrefix;
    plan->faces.maxPath = static_cast<int>(pathLimit(job.maxPath));
    // no line is shorter than two bytes ("v" and its line end)
    std::uint64_t most = sourceBytes / 2 + 2;
    reserveLines(&plan->texCells, most);
    if (plan->keepsElements) {
        for (VertexUses& uses : plan->uses) reserveVertices(&uses, most);
    }
}

// How many threads walk the source in chunks; below 2, none.
int planWorkers(const Tuning& tuning, std::uint64_t sourceBytes) {
    if (tuning.cutWorkers < 0 && sourceBytes < 4 * tuning.chunkBytes) return 0;
    return secondPassWorkers(tuning);
}

// What one plan gathers as it reads: the elements of each cell, and the
// further files of each kind that each walk found.
struct Gathered {
    ElementsPerCell perCell;
    std::vector<OtherUses*> found[vertexKinds];
};

// The plan made by workers in chunks side by side; notMade when the source
// is to be read whole after all, from its start (read.source is ready for it).
ChunkOutcome planInChunks(WholeRead* read, int workers, CutPlan* plan, PlanFor use, ChunkPlanning* planning,
                          Gathered* gathered) {
    const SplitJob& job = read->pass.call->job;
    std::uint64_t sourceBytes = read->pass.progress.sourceBytes;
    startPlan(plan, job, use, sourceBytes);
    planning->plan = plan;
    planning->stop = &read->pass.call->stop;
    planning->sourceBytes = sourceBytes;
    planning->perCell = &gathered->perCell;
    planning->writtenCell = noCell;
    for (auto& each : planning->others) {
        for (OtherUses& others : each) clearOtherUses(&others);
    }
    plan->chunks.resize(static_cast<std::size_t>(chunkCount(sourceBytes, job.tuning.chunkBytes)));
    plan->faces.pieces.resize(plan->chunks.size());
    ChunkWork work;
    work.context = planning;
    work.count = countChunk;
    work.settle = settleChunk;
    work.walk = walkChunk;
    work.finish = finishChunk;
    work.window = chunkSlots;
    work.givesUp = chunksGiveUp;
    work.workerDone = workerPlanned;
    Path sourcePath = makePath(job.sourcePath, "", job.maxPath);
    ChunkOutcome outcome = walkChunks(sourcePath.text, sourceBytes, &read->pass, workers, work).outcome;
    for (int kind = 0; kind < vertexKinds; ++kind) {
        plan->counts[kind] = planning->running.first[kind];
        for (int w = 0; w < workers; ++w) gathered->found[kind].push_back(&planning->others[w][kind]);
    }
    if (outcome == ChunkOutcome::notMade) {
        read->source = readSource(read->file, &read->pass);
        clearElements(&gathered->perCell);
        for (auto& kind : gathered->found) kind.clear();
    }
    if (outcome != ChunkOutcome::notMade) {
        // as a whole read tells it: the workers read the source to its end, as measured
        read->source.bytesRead = sourceBytes;
        read->source.failed = outcome == ChunkOutcome::failed;
        read->source.stopped = outcome == ChunkOutcome::stopped;
    }
    return outcome;
}

// The plan made in one walk over the whole source.
void planWhole(WholeRead* read, CutPlan* plan, PlanFor use, OtherUses* others, Gathered* gathered) {
    startPlan(plan, read->pass.call->job, use, read->pass.progress.sourceBytes);
    for (int kind = 0; kind < vertexKinds; ++kind) clearOtherUses(&others[kind]);
    PlanFindings findings{};
    PlanHandler handler;
    handler.plan = plan;
    handler.others = others;
    handler.found = &findings;
    handler.grows = true;
    WholeKeeping whole;
    whole.source = &read->source;
    whole.sourceBytes = read->pass.progress.sourceBytes;
    whole.others = others;
    startPiece(&whole.buffer);
    handler.kept = &whole.buffer;
    handler.whole = &whole;
    walkLines(&read->source, &handler);
    if (plan->keepsElements) keepWholePiece(plan, &whole, handler.counts);
    for (int kind = 0; kind < vertexKinds; ++kind) {
        plan->counts[kind] = handler.counts[kind];
        gathered->found[kind].push_back(&others[kind]);
    }
    std::set<std::pair<std::string, std::uint32_t>> met;
    addFindings(plan, findings, &met);
    addElements(&gathered->perCell, findings);
}

// The plan, made; false as planCut.
bool makePlan(const SplitJob& job, PlanFor use, CutPlan* plan) {
    Call call(job);
    WholeRead read{};
    if (!startWholeRead(&call, &read)) return false;
    Gathered gathered;
    int workers = planWorkers(job.tuning, read.pass.progress.sourceBytes);
    std::unique_ptr<ChunkPlanning> planning;
    ChunkOutcome outcome = ChunkOutcome::notMade;
    if (workers >= 2) {
        planning.reset(new ChunkPlanning());
        outcome = planInChunks(&read, workers, plan, use, planning.get(), &gathered);
    }
    OtherUses others[vertexKinds];
    if (outcome == ChunkOutcome::notMade) planWhole(&read, plan, use, others, &gathered);
    bool readWhole = endWholeRead(&read);
    if (!endKeeping(&plan->faces)) {
        fail(job, SplitFailure::cannotWrite, plan->faces.spill->path, "", plan->faces.error);
        return false;
    }
    if (!readWhole) return false;
    plan->textEnd = textEndOf(read.source);
    std::sort(gathered.perCell.cells.begin(), gathered.perCell.cells.end());
    for (std::uint32_t cell : gathered.perCell.cells) {
        plan->cells.push_back(cell);
        plan->elements.push_back(gathered.perCell.counts[cell]);
    }
    // false when abandoned meanwhile: whoever abandoned the call reported why
    if (!plan->keepsElements) return !abandoned(call.stop);
    KindNumbering kinds[vertexKinds];
    for (int kind = 0; kind < vertexKinds; ++kind) {
        bool oneFile = plan->unpacking && kind == texCoords;
        kinds[kind] = KindNumbering{&plan->uses[kind], gathered.found[kind], oneFile, oneFile ? unmovedCell : noCell};
    }
    // false when abandoned meanwhile: whoever abandoned the call reported why
    return numberVertices(kinds, vertexKinds, plan->cells, &call.stop, call.crew);
}

}  // namespace

bool planCut(const SplitJob& job, PlanFor use, CutPlan* plan) {
    bool planned = makePlan(job, use, plan);
    // a plan not made keeps no elements: their temporary file goes at once
    if (!planned) plan->faces = KeptFaces{};
    return planned;
}

}  // namespace varnock
