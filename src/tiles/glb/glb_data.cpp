// The glb's second pass: the binary chunk's data, each primitive's in order.
#include "tiles/glb/glb_data.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tiles/glb/glb_elements.h"
#include "tiles/system/system_files.h"
#include "tiles/system/thread_wait.h"
#include "tiles/walk/chunk_walk.h"

namespace varnock {
namespace {

// A primitive's data of at most wholeBytes is kept whole until its last
// element and written at once; a longer one's streams each write through a
// buffer of its own, of its length up to streamBufferSize. The buffers of
// all take at most streamBufferTotal; a stream that finds no room writes
// each run of values as it comes.
constexpr std::size_t wholeBytes = std::size_t{256} << 10;
constexpr std::size_t streamBufferSize = std::size_t{64} << 10;
constexpr std::size_t streamBufferTotal = std::size_t{16} << 20;

// One run of the binary chunk written in order: a primitive's positions,
// normals, texture coordinates or indices.
struct Stream {
    std::uint64_t at;    // in the file, of the buffer's first byte
    std::uint64_t left;  // bytes of it not yet in its buffer or the file
    char* buffer;        // null: none yet
    std::size_t size;    // the buffer's
    std::size_t used;
    bool whole;          // its buffer is part of its primitive's, written with it
    std::unique_ptr<char[]> own;
};

// A primitive's data kept whole.
struct WholeData {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
    bool tried;  // looked for room for it
};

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
    bool differs = false;  // an element that the first pass did not meet so: the source changed
};

struct DataWalk {
    const GlbSource* source;
    const std::vector<GlbPlacement>* placements;
    GlbGatherJob job;
    TileFile* file;
    int lanes;
    WaitLock fileLock;  // the file's writes, from every lane
    WaitLock poolLock;  // the free buffers
    std::vector<Stream> streams;         // four a primitive
    std::vector<std::uint32_t> emitted;  // vertices written of each primitive
    std::vector<std::uint64_t> indices;  // indices written of each primitive
    std::vector<bool> done;              // each primitive written whole
    std::vector<WholeData> wholes;       // of each primitive
    std::size_t buffered;  // bytes of all streams' buffers
    SlotGather gathers[chunkSlots];
    LaneState laneStates[maxChunkLanes];
    bool differs;
};

// Writes size bytes at byte at of the file, under the file's lock; a write
// that falls short, or a place it cannot go to, drops the file.
void writeAt(DataWalk* w, std::uint64_t at, const char* data, std::size_t size) {
    w->fileLock.lock();
    TileFile* tile = w->file;
    if (!tile->failed) {
        errno = 0;
        bool placed = seekTo(tile->file, at);
        std::size_t written = placed ? fileCalls.write(data, size, tile->file) : 0;
        tile->bytes += written;
        if (!placed || written != size) {
            int error = errno != 0 ? errno : EIO;
            dropTileFile(tile);
            tile->error = error;
        }
    }
    w->fileLock.unlock();
}

bool roomFor(DataWalk* w, std::size_t size) {
    w->poolLock.lock();
    bool room = w->buffered + size <= streamBufferTotal;
    if (room) w->buffered += size;
    w->poolLock.unlock();
    return room;
}

void giveBack(DataWalk* w, std::size_t size) {
    w->poolLock.lock();
    w->buffered -= size;
    w->poolLock.unlock();
}

// The primitive's data in one buffer, where it is short and there is room:
// its streams lie end to end in the file.
void keepWhole(DataWalk* w, std::uint32_t p) {
    WholeData& whole = w->wholes[p];
    if (whole.tried) return;
    whole.tried = true;
    const GlbPlacement& at = (*w->placements)[p];
    std::uint64_t span = at.index + at.indexBytes - at.position;
    if (span > wholeBytes || span == 0 || !roomFor(w, static_cast<std::size_t>(span))) return;
    whole.size = static_cast<std::size_t>(span);
    whole.bytes.reset(new char[whole.size]());
    std::uint64_t first = w->streams[4 * std::size_t{p}].at;
    for (std::size_t s = 4 * std::size_t{p}; s < 4 * std::size_t{p} + 4; ++s) {
        Stream& stream = w->streams[s];
        stream.buffer = whole.bytes.get() + (stream.at - first);
        stream.size = static_cast<std::size_t>(stream.left);
        stream.whole = true;
    }
}

void flush(DataWalk* w, Stream* s) {
    if (s->used != 0) writeAt(w, s->at, s->buffer, s->used);
    s->at += s->used;
    s->used = 0;
}

void put(DataWalk* w, std::size_t stream, const void* data, std::size_t size) {
    Stream& s = w->streams[stream];
    if (size == 0) return;
    if (s.whole) {
        // more than the first pass met: the source changed, and the pass fails
        std::memcpy(s.buffer + s.used, data, std::min(size, s.size - s.used));
        s.used += std::min(size, s.size - s.used);
        return;
    }
    if (s.buffer == nullptr) {
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(s.left, streamBufferSize));
        if (length != 0 && roomFor(w, length)) {
            s.own.reset(new char[length]);
            s.buffer = s.own.get();
            s.size = length;
        }
    }
    s.left -= std::min<std::uint64_t>(s.left, size);
    if (s.used + size > s.size) flush(w, &s);
    if (size > s.size) {
        writeAt(w, s.at, static_cast<const char*>(data), size);
        s.at += size;
        return;
    }
    std::memcpy(s.buffer + s.used, data, size);
    s.used += size;
}

// The primitive's indices padded, its streams written out and their buffers
// given back.
void finishPrimitive(DataWalk* w, std::uint32_t k) {
    const GlbPlacement& at = (*w->placements)[k];
    const char padding[4] = {};
    auto size = static_cast<std::uint64_t>(at.indexSize);
    put(w, 4 * std::size_t{k} + 3, padding, static_cast<std::size_t>(at.indexBytes - w->indices[k] * size));
    WholeData& whole = w->wholes[k];
    if (whole.bytes != nullptr) {
        writeAt(w, w->streams[4 * std::size_t{k}].at, whole.bytes.get(), whole.size);
        whole.bytes.reset();
        giveBack(w, whole.size);
    }
    for (std::size_t s = 4 * std::size_t{k}; s < 4 * std::size_t{k} + 4; ++s) {
        Stream& stream = w->streams[s];
        if (stream.whole || stream.buffer == nullptr) continue;
        flush(w, &stream);
        stream.own.reset();
        stream.buffer = nullptr;
        giveBack(w, stream.size);
    }
    w->done[k] = true;
}

// The element's indices after the lane's: a fan from the first corner for a
// face, as OBJ readers make it.
template <typename Index>
void addIndices(std::vector<char>* out, GlbMode mode, const std::uint32_t* numbers, std::size_t n) {
    std::size_t count = static_cast<std::size_t>(indicesOf(mode, n));
    std::size_t at = out->size();
    out->resize(at + count * sizeof(Index));
    auto* into = reinterpret_cast<Index*>(out->data() + at);
    auto index = [](std::uint32_t number) { return static_cast<Index>(number); };
    switch (mode) {
        case GlbMode::points:
            for (std::size_t k = 0; k < n; ++k) *into++ = index(numbers[k]);
            break;
        case GlbMode::lines:
            for (std::size_t k = 1; k < n; ++k) {
                *into++ = index(numbers[k - 1]);
                *into++ = index(numbers[k]);
            }
            break;
        case GlbMode::triangles:
            for (std::size_t k = 2; k < n; ++k) {
                *into++ = index(numbers[0]);
                *into++ = index(numbers[k - 1]);
                *into++ = index(numbers[k]);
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
    const std::uint32_t* numbers = gathered.numbers.data();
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
    keepWhole(w, p);
    w->indices[p] += lane->indices.size() / static_cast<std::size_t>(indexSize);
    for (std::size_t s = 0; s < 3; ++s) {
        put(w, 4 * std::size_t{p} + s, lane->values[s].data(), lane->values[s].size() * sizeof(float));
    }
    put(w, 4 * std::size_t{p} + 3, lane->indices.data(), lane->indices.size());
    if (w->emitted[p] == primitive.vertices && w->indices[p] == primitive.indices) finishPrimitive(w, p);
    return true;
}

// Each corner's vertex, from the first pass's table of its primitive.
void findNumbers(const GlbLayout& layout, GatheredPrimitive* primitive) {
    primitive->numbers.resize(primitive->corners.size());
    if (primitive->number == noVertex) return;
    const VertexTable& table = layout.vertices[primitive->number];
    for (std::size_t k = 0; k < primitive->corners.size(); ++k) primitive->numbers[k] = findVertex(table, primitive->corners[k]);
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
        findNumbers(layout, &primitive);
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

void walkDataChunk(void* context, const Chunk& chunk, int) {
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
    startGather(w->job, &slot.gather, start.first, start.state);
    TextSource source = chunkSource(chunk);
    gatherLines(w->job, &source, &slot.gather, start.firstLine + 1);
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
    const GlbSource& glb = *w->source;
    w->lanes = 1;
    w->job.full = takeRun;
    w->job.context = w;
    const std::uint64_t none[vertexKinds] = {};
    StateLine states[stateKinds] = {};
    GlbGather& gather = w->gathers[0].gather;
    startGather(w->job, &gather, none, states);
    if (!seekTo(glb.file, 0)) return false;
    TextSource source = readSource(glb.file, glb.pass);
    gatherLines(w->job, &source, &gather, 1);
    takeRun(w, &gather);
    *stopped = source.stopped;
    return readAsPlanned(*glb.plan, source, gather.seen) && !source.stopped;
}

bool walkInChunks(DataWalk* w, int workers, bool* stopped) {
    const GlbSource& glb = *w->source;
    const SplitJob& job = glb.pass->call->job;
    w->lanes = std::min(maxChunkLanes, 4 * workers);
    std::uint64_t size = fileSize(glb.file);
    Path sourcePath = makePath(job.sourcePath, "", job.maxPath);
    ChunkWork work;
    work.context = w;
    work.walk = walkDataChunk;
    work.finish = finishDataChunk;
    work.lanes = w->lanes;
    work.finishLane = writeDataChunk;
    ChunkResult result = walkChunks(sourcePath.text, size, glb.pass, workers, work);
    *stopped = result.outcome == ChunkOutcome::stopped;
    return result.outcome == ChunkOutcome::done && !w->differs && size == glb.plan->textEnd;
}

}  // namespace

bool writeGlbData(const GlbSource& glb, const std::vector<GlbPlacement>& placements, std::uint64_t base,
                  TileFile* file, bool* stopped) {
    const CutPlan& plan = *glb.plan;
    GlbLayout& layout = *glb.layout;
    layout.normals.assign(static_cast<std::size_t>(3 * plan.counts[normals]), 0.0f);
    layout.texCoords.assign(static_cast<std::size_t>(2 * plan.counts[texCoords]), 0.0f);
    std::size_t count = layout.primitives.size();
    std::unique_ptr<DataWalk> w(new DataWalk());
    w->source = &glb;
    w->placements = &placements;
    w->job = GlbGatherJob{&plan, &layout, glb.unnamedMesh, false, true, nullptr, nullptr};
    w->file = file;
    w->emitted.assign(count, 0);
    w->indices.assign(count, 0);
    w->done.assign(count, false);
    w->wholes.resize(count);
    w->streams.resize(4 * count);
    for (std::size_t k = 0; k < count; ++k) {
        const GlbPlacement& at = placements[k];
        const GlbPrimitive& primitive = layout.primitives[k];
        std::uint64_t vertices = primitive.vertices;
        std::uint64_t offsets[4] = {at.position, at.normal, at.texCoord, at.index};
        std::uint64_t lengths[4] = {12 * vertices, primitive.normals ? 12 * vertices : 0,
                                    primitive.texCoords ? 8 * vertices : 0, at.indexBytes};
        for (std::size_t s = 0; s < 4; ++s) {
            w->streams[4 * k + s].at = base + offsets[s];
            w->streams[4 * k + s].left = lengths[s];
        }
    }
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
        if (!w->done[k]) finishPrimitive(w.get(), static_cast<std::uint32_t>(k));
    }
    return true;
}

}  // namespace varnock
