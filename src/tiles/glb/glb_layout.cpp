// The glb's first pass: the primitives in the order first met, and each
// one's vertices numbered on its lane.
#include "tiles/glb/glb_layout.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "tiles/glb/glb_elements.h"
#include "tiles/system/system_files.h"
#include "tiles/walk/chunk_walk.h"

namespace varnock {
namespace {

// A primitive as its lane knows it, before its place among all is known.
struct LanePrimitive {
    VertexTable vertices;
    float min[3];
    float max[3];
};

using PrimitiveNames = std::tuple<std::string, std::string, std::uint32_t, std::uint8_t>;

struct Lane {
    std::map<PrimitiveNames, std::uint32_t> of;
    std::vector<LanePrimitive> primitives;
    VertexSpares spares;
};

// A chunk's gather, on cache lines of its own: the walks beside it grow theirs.
struct alignas(64) SlotGather {
    GlbGather gather;
};

struct LayoutWalk {
    const GlbSource* source;
    GlbGatherJob job;
    int lanes;
    std::vector<Lane> laneData;
    SlotGather gathers[chunkSlots];
    GatherRoom rooms[maxChunkWorkers];  // a worker's
    std::vector<std::pair<int, std::uint32_t>> laneOf;  // of each primitive: its lane and place there
    bool differs;  // the source is not the plan's
};

PrimitiveNames namesOf(const GlbGather& gather, const GatheredPrimitive& primitive) {
    return PrimitiveNames{meshName(gather, primitive), materialOf(gather, primitive), primitive.cell,
                          static_cast<std::uint8_t>(primitive.mode)};
}

// Each primitive's lane, by its names: the same on every chunk.
void assignLanes(const LayoutWalk* w, GlbGather* gather) {
    for (GatheredPrimitive& primitive : gather->primitives) {
        std::size_t h = std::hash<std::string>()(meshName(*gather, primitive));
        h = h * 31 + std::hash<std::string>()(materialOf(*gather, primitive));
        h = h * 31 + primitive.cell * 8u + static_cast<std::uint8_t>(primitive.mode);
        primitive.lane = static_cast<int>(h % static_cast<std::size_t>(w->lanes));
    }
}

// The corners of the gather's primitives of lane, numbered in order, and
// each primitive's bounds.
void numberLane(LayoutWalk* w, GlbGather* gather, int lane) {
    Lane& data = w->laneData[static_cast<std::size_t>(lane)];
    const GlbValues& positions = w->source->layout->positions;
    for (GatheredPrimitive& primitive : gather->primitives) {
        if (primitive.lane != lane) continue;
        auto found = data.of.try_emplace(namesOf(*gather, primitive), static_cast<std::uint32_t>(data.primitives.size()));
        if (found.second) data.primitives.emplace_back();
        primitive.number = found.first->second;
        LanePrimitive& own = data.primitives[primitive.number];
        for (const GlbCorner& corner : primitive.corners) {
            bool added = false;
            addVertex(&own.vertices, corner, &added, &data.spares);
            if (!added) continue;
            const float* p = &positions[std::size_t{corner.position} * 3];
            bool first = own.vertices.used == 1;
            for (int k = 0; k < 3; ++k) {
                own.min[k] = first || p[k] < own.min[k] ? p[k] : own.min[k];
                own.max[k] = first || p[k] > own.max[k] ? p[k] : own.max[k];
            }
        }
    }
}

// In the source's order: the gather's meshes, materials and primitives among
// all, each where first met, and what its elements add to them.
void placeGathered(LayoutWalk* w, const GlbGather& gather) {
    GlbLayout& layout = *w->source->layout;
    for (const GatheredPrimitive& primitive : gather.primitives) {
        const std::string& name = meshName(gather, primitive);
        auto mesh = layout.meshOf.try_emplace(name, static_cast<std::uint32_t>(layout.meshes.size()));
        if (mesh.second) layout.meshes.push_back(name);
        auto materialKey = std::make_pair(materialOf(gather, primitive), primitive.cell);
        auto material = layout.materialOf.try_emplace(materialKey, static_cast<std::uint32_t>(layout.materials.size()));
        if (material.second) layout.materials.push_back(materialKey);
        auto key = std::make_tuple(mesh.first->second, material.first->second, static_cast<std::uint8_t>(primitive.mode));
        auto found = layout.primitiveOf.try_emplace(key, static_cast<std::uint32_t>(layout.primitives.size()));
        if (found.second) {
            layout.primitives.push_back(GlbPrimitive{mesh.first->second, material.first->second, primitive.mode, false,
                                                     false, 0, 0, {0, 0, 0}, {0, 0, 0}});
            w->laneOf.emplace_back(primitive.lane, primitive.number);
        }
        GlbPrimitive& placed = layout.primitives[found.first->second];
        placed.indices += primitive.indices;
        placed.normals = placed.normals || primitive.normals;
        placed.texCoords = placed.texCoords || primitive.texCoords;
    }
}

void walkLayoutChunk(void* context, const Chunk& chunk, int worker) {
    auto* w = static_cast<LayoutWalk*>(context);
    const CutPlan& plan = *w->source->plan;
    GlbGather& gather = w->gathers[chunk.slot].gather;
    auto index = static_cast<std::size_t>(chunk.index);
    if (index >= plan.chunks.size()) {
        gather.primitives.clear();
        gather.seen[0] = ~std::uint64_t{0};
        return;
    }
    const ChunkStart& start = plan.chunks[index];
    GatherRoom* room = &w->rooms[worker];
    startGather(w->job, &gather, room, start.first, start.state);
    TextSource source = chunkSource(chunk);
    gatherLines(w->job, &source, &gather, room, start.firstLine + 1);
    assignLanes(w, &gather);
}

void numberLayoutChunk(void* context, const Chunk& chunk, int lane) {
    auto* w = static_cast<LayoutWalk*>(context);
    numberLane(w, &w->gathers[chunk.slot].gather, lane);
}

void finishLayoutChunk(void* context, const Chunk& chunk) {
    auto* w = static_cast<LayoutWalk*>(context);
    GlbGather& gather = w->gathers[chunk.slot].gather;
    if (!chunkAsPlanned(*w->source->plan, chunk.index, gather.seen)) w->differs = true;
    placeGathered(w, gather);
}

// A run of the source walked whole: its primitives numbered and placed.
void takeRun(void* context, GlbGather* gather) {
    auto* w = static_cast<LayoutWalk*>(context);
    assignLanes(w, gather);
    for (int lane = 0; lane < w->lanes; ++lane) numberLane(w, gather, lane);
    placeGathered(w, *gather);
}

bool walkWhole(LayoutWalk* w, bool* stopped) {
    w->lanes = 1;
    w->laneData.resize(1);
    w->job.full = takeRun;
    w->job.context = w;
    return walkGlbWhole(*w->source, w->job, &w->gathers[0].gather, stopped);
}

bool walkInChunks(LayoutWalk* w, int workers, bool* stopped) {
    w->lanes = glbLanes(workers);
    w->laneData.resize(static_cast<std::size_t>(w->lanes));
    ChunkWork work;
    work.context = w;
    work.walk = walkLayoutChunk;
    work.finish = finishLayoutChunk;
    work.lanes = w->lanes;
    work.finishLane = numberLayoutChunk;
    return walkGlbChunks(*w->source, workers, work, stopped) && !w->differs;
}

}  // namespace

bool layOutGlb(const GlbSource& glb, bool* stopped) {
    const CutPlan& plan = *glb.plan;
    GlbLayout& layout = *glb.layout;
    // the plan counted the vertex lines: their values take no more room than they need
    layout.positions.resize(static_cast<std::size_t>(3 * plan.counts[positions]));
    std::unique_ptr<LayoutWalk> w(new LayoutWalk());
    w->source = &glb;
    w->job = GlbGatherJob{&plan, &layout, glb.unnamedMesh, true, false, nullptr, nullptr};
    int workers = secondPassWorkers(glb.pass->call->job.tuning);
    bool whole = !plan.chunks.empty() && workers >= 2 ? walkInChunks(w.get(), workers, stopped) : walkWhole(w.get(), stopped);
    if (!whole) return false;
    // each primitive's vertices where the second pass finds them
    layout.vertices.resize(layout.primitives.size());
    for (std::size_t k = 0; k < layout.primitives.size(); ++k) {
        auto [lane, number] = w->laneOf[k];
        LanePrimitive& own = w->laneData[static_cast<std::size_t>(lane)].primitives[number];
        GlbPrimitive& primitive = layout.primitives[k];
        primitive.vertices = own.vertices.used;
        std::copy(own.min, own.min + 3, primitive.min);
        std::copy(own.max, own.max + 3, primitive.max);
        layout.vertices[k] = std::move(own.vertices);
    }
    return true;
}

}  // namespace varnock
