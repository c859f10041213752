// The glb's second pass: the binary chunk's data, each primitive's in order.
#include "tiles/glb/glb_data.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tiles/glb/glb_elements.h"
#include "tiles/glb/glb_streams.h"
#include "tiles/system/system_files.h"
#include "tiles/system/thread_wait.h"
#include "tiles/walk/chunk_walk.h"

namespace varnock {
namespace {

// A chunk's gather, on cache lines of its own, and whether its primitives
// are the first pass's.
struct alignas(64) SlotGather {
    GlbGather gather;
    bool differs;
};

// A lane's own: what it finds and what it writes with.
struct alignas(64) LaneState {
    std::vector<float> values[3];  // of a gathered primitive's new vertices: positions, normals, texture coordinates
    std::vector<char> indices;     // its elements' indices
    std::vector<std::uint32_t> numbers;  // its corners' vertices
    bool differs = false;  // an element that the first pass did not meet so: the source changed
};

struct DataWalk {
    const GlbSource* source;
    const std::vector<GlbPlacement>* placements;
    GlbGatherJob job;
    int lanes;
    GlbStreams out;
    std::vector<std::uint32_t> emitted;  // vertices written of each primitive
    std::vector<std::uint64_t> indices;  // indices written of each primitive
    SlotGather gathers[chunkSlots];
    GatherRoom rooms[maxChunkWorkers];  // a worker's
    LaneState laneStates[maxChunkLanes];
    bool differs;
};

// The primitive's indices padded, its streams written out and their buffers
// given back.
void finishPrimitive(DataWalk* w, std::uint32_t k) {
    const GlbPlacement& at = (*w->placements)[k];
    const char padding[4] = {};
    auto size = static_cast<std::uint64_t>(at.indexSize);
    putStream(&w->out, 4 * std::size_t{k} + 3, padding, static_cast<std::size_t>(at.indexBytes - w->indices[k] * size));
    finishStreams(&w->out, k);
    w->source->layout->vertices[k] = VertexTable();
}

// The element's indices after the lane's: a fan from the first corner for a
// face, as OBJ readers make it.
template <typename Index>
void addIndices(std::vector<char>* out, GlbMode mode, const std::uint32_t* numbers, std::size_t n) {
    std::size_t count = static_cast<std::size_t>(indicesOf(mode, n));
    std::size_t at = out->size();
    out->resize(at + count * sizeof(Index));
    char* into = out->data() + at;
    auto put = [&into](std::uint32_t number) {
        auto index = static_cast<Index>(number);
        std::memcpy(into, &index, sizeof index);
        into += sizeof index;
    };
    switch (mode) {
        case GlbMode::points:
            for (std::size_t k = 0; k < n; ++k) put(numbers[k]);
            break;
        case GlbMode::lines:
            for (std::size_t k = 1; k < n; ++k) {
                put(numbers[k - 1]);
                put(numbers[k]);
            }
            break;
        case GlbMode::triangles:
            for (std::size_t k = 2; k < n; ++k) {
                put(numbers[0]);
                put(numbers[k - 1]);
                put(numbers[k]);
            }
            break;
    }
}

// The gathered elements of one primitive: the values of each vertex first
// met, and the elements' indices. False where the first pass did not meet
// them so.
bool writePrimitive(DataWalk* w, const GatheredPrimitive& gathered, LaneState* lane) {
    const GlbLayout& layout = *w->source->layout;
    std::uint32_t p = gathered.number;
    const GlbPrimitive& primitive = layout.primitives[p];
    int indexSize = (*w->placements)[p].indexSize;
    lane->values[0].clear();
    lane->values[1].clear();
    lane->values[2].clear();
    lane->indices.clear();
    std::uint32_t emitted = w->emitted[p];
    // found here, on the primitive's lane: its table goes once its last element is written
    const VertexTable& table = layout.vertices[p];
    lane->numbers.resize(gathered.corners.size());
    std::uint32_t* numbers = lane->numbers.data();
    for (std::size_t k = 0; k < gathered.corners.size(); ++k) numbers[k] = findVertex(table, gathered.corners[k]);
    std::size_t c = 0;
    for (std::uint32_t size : gathered.sizes) {
        for (std::uint32_t k = 0; k < size; ++k, ++c) {
            std::uint32_t number = numbers[c];
            if (number == noVertex || number > emitted) return false;
            if (number < emitted) continue;
            ++emitted;
            float values[8];
            vertexValues(layout, primitive, gathered.corners[c], values);
            lane->values[0].insert(lane->values[0].end(), values, values + 3);
            if (primitive.normals) lane->values[1].insert(lane->values[1].end(), values + 3, values + 6);
            if (primitive.texCoords) lane->values[2].insert(lane->values[2].end(), values + 6, values + 8);
        }
        if (indexSize == 2) {
            addIndices<std::uint16_t>(&lane->indices, primitive.mode, numbers + c - size, size);
        } else {
            addIndices<std::uint32_t>(&lane->indices, primitive.mode, numbers + c - size, size);
        }
    }
    w->emitted[p] = emitted;
    keepWhole(&w->out, p);
    w->indices[p] += lane->indices.size() / static_cast<std::size_t>(indexSize);
    for (std::size_t s = 0; s < 3; ++s) {
        putStream(&w->out, 4 * std::size_t{p} + s, lane->values[s].data(), lane->values[s].size() * sizeof(float));
    }
    putStream(&w->out, 4 * std::size_t{p} + 3, lane->indices.data(), lane->indices.size());
    if (w->emitted[p] == primitive.vertices && w->indices[p] == primitive.indices) finishPrimitive(w, p);
    return true;
}

// Each gathered primitive's place among the first pass's (noVertex: none
// such) and its lane.
bool findPrimitives(const DataWalk* w, GlbGather* gather) {
    const GlbLayout& layout = *w->source->layout;
    bool found = true;
    for (GatheredPrimitive& primitive : gather->primitives) {
        primitive.number = noVertex;
        auto mesh = layout.meshOf.find(meshName(*gather, primitive));
        auto material = layout.materialOf.find(std::make_pair(materialOf(*gather, primitive), primitive.cell));
        if (mesh != layout.meshOf.end() && material != layout.materialOf.end()) {
            auto key = std::make_tuple(mesh->second, material->second, static_cast<std::uint8_t>(primitive.mode));
            auto placed = layout.primitiveOf.find(key);
            if (placed != layout.primitiveOf.end()) primitive.number = placed->second;
        }
        found = found && primitive.number != noVertex;
        primitive.lane = primitive.number == noVertex ? 0 : static_cast<int>(primitive.number % static_cast<std::uint32_t>(w->lanes));
    }
    return found;
}

void writeLane(DataWalk* w, const GlbGather& gather, int lane) {
    LaneState& state = w->laneStates[lane];
    for (const GatheredPrimitive& primitive : gather.primitives) {
        if (primitive.lane != lane || primitive.number == noVertex || state.differs) continue;
        if (!writePrimitive(w, primitive, &state)) state.differs = true;
    }
}

void walkDataChunk(void* context, const Chunk& chunk, int worker) {
    auto* w = static_cast<DataWalk*>(context);
    const CutPlan& plan = *w->source->plan;
    SlotGather& slot = w->gathers[chunk.slot];
    auto index = static_cast<std::size_t>(chunk.index);
    if (index >= plan.chunks.size()) {
        slot.gather.primitives.clear();
        slot.differs = true;
        return;
    }
    const ChunkStart& start = plan.chunks[index];
    GatherRoom* room = &w->rooms[worker];
    startGather(w->job, &slot.gather, room, start.first, start.state);
    TextSource source = chunkSource(chunk);
    gatherLines(w->job, &source, &slot.gather, room, start.firstLine + 1);
    slot.differs = !findPrimitives(w, &slot.gather) || !chunkAsPlanned(plan, chunk.index, slot.gather.seen);
}

void writeDataChunk(void* context, const Chunk& chunk, int lane) {
    auto* w = static_cast<DataWalk*>(context);
    writeLane(w, w->gathers[chunk.slot].gather, lane);
}

void finishDataChunk(void* context, const Chunk& chunk) {
    auto* w = static_cast<DataWalk*>(context);
    if (w->gathers[chunk.slot].differs) w->differs = true;
}

// A run of the source walked whole: its elements written.
void takeRun(void* context, GlbGather* gather) {
    auto* w = static_cast<DataWalk*>(context);
    if (!findPrimitives(w, gather)) w->differs = true;
    writeLane(w, *gather, 0);
}

bool walkWhole(DataWalk* w, bool* stopped) {
    w->lanes = 1;
    w->job.full = takeRun;
    w->job.context = w;
    return walkGlbWhole(*w->source, w->job, &w->gathers[0].gather, stopped);
}

bool walkInChunks(DataWalk* w, int workers, bool* stopped) {
    w->lanes = glbLanes(workers);
    ChunkWork work;
    work.context = w;
    work.walk = walkDataChunk;
    work.finish = finishDataChunk;
    work.lanes = w->lanes;
    work.finishLane = writeDataChunk;
    return walkGlbChunks(*w->source, workers, work, stopped) && !w->differs;
}

}  // namespace

bool writeGlbData(const GlbSource& glb, const std::vector<GlbPlacement>& placements, std::uint64_t base,
                  TileFile* file, bool* stopped) {
    const CutPlan& plan = *glb.plan;
    GlbLayout& layout = *glb.layout;
    layout.normals.start(plan.counts[normals], 3);
    layout.texCoords.start(plan.counts[texCoords], 2);
    std::size_t count = layout.primitives.size();
    std::unique_ptr<DataWalk> w(new DataWalk());
    w->source = &glb;
    w->placements = &placements;
    w->job = GlbGatherJob{&plan, &layout, glb.unnamedMesh, false, true, nullptr, nullptr};
    w->emitted.assign(count, 0);
    w->indices.assign(count, 0);
    startStreams(&w->out, layout, placements, base, file);
    glb.pass->progress.bytesRead = 0;
    int workers = secondPassWorkers(glb.pass->call->job.tuning);
    bool whole = !plan.chunks.empty() && workers >= 2 ? walkInChunks(w.get(), workers, stopped) : walkWhole(w.get(), stopped);
    if (!whole || w->differs) return false;
    for (const LaneState& lane : w->laneStates) {
        if (lane.differs) return false;
    }
    for (std::size_t k = 0; k < count; ++k) {
        const GlbPrimitive& primitive = layout.primitives[k];
        if (w->emitted[k] != primitive.vertices || w->indices[k] != primitive.indices) return false;
        if (!w->out.wholes[k].done) finishPrimitive(w.get(), static_cast<std::uint32_t>(k));
    }
    endStreams(&w->out);
    return true;
}

}  // namespace varnock
