// The glb's walks of a chunk, its vertex tables, and the values of its vertices.
#include "tiles/glb/glb_elements.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "tiles/cut/cut_tiles.h"
#include "tiles/system/system_files.h"
#include "tiles/text/tex_coord.h"

namespace varnock {
namespace {

// In 32-bit words: a 32-bit build makes each 64-bit product of three
// multiplications. Where a corner goes in its table changes no number.
std::uint32_t hashOf(const GlbCorner& corner) {
    std::uint32_t h = corner.position * 0x9E3779B1u;
    h = (h ^ (h >> 15) ^ corner.texCoord) * 0x85EBCA77u;
    h = (h ^ (h >> 13) ^ corner.normal) * 0xC2B2AE3Du;
    return h ^ (h >> 16);
}

// The first place to look at: any number of places, the hash scaled to them.
std::size_t startOf(const GlbCorner& corner, std::size_t places) {
    return static_cast<std::size_t>((std::uint64_t{hashOf(corner)} * places) >> 32);
}

bool same(const GlbCorner& a, const GlbCorner& b) {
    return a.position == b.position && a.texCoord == b.texCoord && a.normal == b.normal;
}

// The table on size places, its corners moved there: its room taken from a
// spare table where one fits, its old room kept among the spares. Tables of
// every primitive grow through the same sizes, and a new one from the heap
// at every step costs a lock that every thread takes (msvcrt).
void placeAll(VertexTable* table, std::vector<VertexTable::Place>* old, std::size_t size, VertexSpares* spares) {
    std::vector<std::vector<VertexTable::Place>>& kept = spares->tables;
    std::size_t best = kept.size();
    for (std::size_t k = 0; k < kept.size(); ++k) {
        std::size_t room = kept[k].capacity();
        if (room >= size && (best == kept.size() || room < kept[best].capacity())) best = k;
    }
    if (best != kept.size()) {
        table->places.swap(kept[best]);
        kept[best].swap(kept.back());
        kept.pop_back();
    }
    table->places.assign(size, VertexTable::Place{{0, 0, 0}, noVertex});
    for (const VertexTable::Place& place : *old) {
        if (place.number == noVertex) continue;
        std::size_t at = startOf(place.corner, size);
        while (table->places[at].number != noVertex) at = at + 1 == size ? 0 : at + 1;
        table->places[at] = place;
    }
    if (old->capacity() != 0 && kept.size() < maxVertexSpares) kept.push_back(std::move(*old));
    std::vector<VertexTable::Place>().swap(*old);
}

// Up to three values after the line's first word, each a float correctly
// rounded from its text; one that cannot be read, or is no finite number, is 0.
void readValues(const MeshLine& line, float* out) {
    const char* cursor = line.text;
    const char* end = line.text + line.length;
    while (cursor < end && !isBlank(*cursor)) ++cursor;
    for (int k = 0; k < 3; ++k) {
        float value = 0.0f;
        if (!parseFloat(&cursor, end, &value) || !std::isfinite(value)) value = 0.0f;
        out[k] = value;
    }
}

// A normal made unit length, in doubles (each product of two floats exact);
// one of no length, or not finite, becomes (0, 0, 1).
void unitNormal(float* n) {
    double x = n[0];
    double y = n[1];
    double z = n[2];
    double length = std::sqrt(x * x + y * y + z * z);
    if (!(length > 0.0) || !std::isfinite(length)) {
        n[0] = 0.0f;
        n[1] = 0.0f;
        n[2] = 1.0f;
        return;
    }
    n[0] = static_cast<float>(x / length);
    n[1] = static_cast<float>(y / length);
    n[2] = static_cast<float>(z / length);
}

std::uint32_t corner32(std::uint64_t index, std::uint64_t seen) {
    return index < seen && index < noVertex ? static_cast<std::uint32_t>(index) : noVertex;
}

// Primitives of a chunk whose room starts at a few KB where the worker has none dropped.
constexpr std::size_t freshPrimitives = 64;

// A primitive's gather, its room taken from one the worker dropped where
// there is one: every chunk's growing its own costs a lock of the heap that
// every thread takes (msvcrt).
void addPrimitive(GlbGather* gather, GatherRoom* room, GatheredPrimitive primitive) {
    if (!room->spare.empty()) {
        auto roomiest = std::max_element(room->spare.begin(), room->spare.end(), [](const auto& a, const auto& b) {
            return a.corners.capacity() < b.corners.capacity();
        });
        primitive.corners.swap(roomiest->corners);
        primitive.sizes.swap(roomiest->sizes);
        std::swap(*roomiest, room->spare.back());
        room->spare.pop_back();
    } else if (gather->primitives.size() < freshPrimitives) {
        // a worker's first chunks find no room dropped: its first primitives start at a few KB, not at
        // nothing (a dozen steps of growth); a chunk of many primitives makes no more than these so
        primitive.corners.reserve(256);
        primitive.sizes.reserve(128);
    }
    gather->primitives.push_back(std::move(primitive));
}

// The gather's primitives dropped into room, their vectors' room kept.
void dropPrimitives(GlbGather* gather, GatherRoom* room) {
    for (GatheredPrimitive& primitive : gather->primitives) {
        primitive.corners.clear();
        primitive.sizes.clear();
        room->spare.push_back(std::move(primitive));
    }
    gather->primitives.clear();
}

struct GatherHandler {
    const GlbGatherJob* job;
    GlbGather* gather;
    GatherRoom* room;
    std::vector<Corner>& parsed;
    std::vector<GlbCorner>& corners;

    void positionValues(const MeshLine& line) {
        std::uint64_t index = gather->seen[positions]++;
        GlbValues& into = job->layout->positions;
        if (index >= into.size() / 3) return;  // more lines than the plan's: the pass finds the source changed
        readValues(line, &into[static_cast<std::size_t>(index) * 3]);
    }

    void normalValues(const MeshLine& line) {
        std::uint64_t index = gather->seen[normals]++;
        PagedValues& into = job->layout->normals;
        if (index >= into.lines()) return;
        float* values = into.toWrite(index);
        readValues(line, values);
        unitNormal(values);
    }

    void element(const MeshLine& line);

    void line(const MeshLine& line) {
        switch (line.kind) {
            case LineKind::vertex:
                if (job->positions) {
                    positionValues(line);
                } else {
                    ++gather->seen[positions];
                }
                break;
            case LineKind::normal:
                if (job->others) {
                    normalValues(line);
                } else {
                    ++gather->seen[normals];
                }
                break;
            case LineKind::element: element(line); break;
            case LineKind::state:
                if (line.state == StateKind::material) gather->materials.push_back(materialName(line));
                if (line.state == StateKind::object || line.state == StateKind::group) {
                    std::string name = textAfterFirst(line.text, line.length);
                    gather->meshes.push_back(name.empty() ? std::string(job->unnamedMesh) : name);
                }
                if (line.state <= StateKind::material) {
                    room->current.clear();
                    gather->last = noVertex;
                }
                break;
            default: break;
        }
    }

    void texCoord(const TexLine& line) {
        std::uint64_t index = gather->seen[texCoords]++;
        PagedValues& into = job->layout->texCoords;
        if (!job->others || index >= into.lines()) return;
        float* uv = into.toWrite(index);
        if (line.singleDigit != nullptr) {
            // the commonest lines come as their text only
            singleDigitValues(line.singleDigit, &uv[0], &uv[1]);
        } else {
            uv[0] = line.coord.u;
            uv[1] = line.coord.v;
        }
    }
};

void GatherHandler::element(const MeshLine& line) {
    readCorners(line, gather->seen, &parsed);
    const CutPlan& plan = *job->plan;
    std::uint32_t cell = elementCell(parsed, [&](std::uint64_t k) { return texCellOf(plan, k); });
    if (cell == noCell) cell = unmovedCell;
    corners.clear();
    // lines past the plan's count are no one's: the pass finds the source changed
    std::uint64_t seen[vertexKinds];
    for (int k = 0; k < vertexKinds; ++k) seen[k] = std::min(gather->seen[k], plan.counts[k]);
    for (const Corner& corner : parsed) {
        std::uint32_t position = corner32(corner.index[positions], seen[positions]);
        if (position == noVertex) continue;  // a corner with no vertex: left out
        corners.push_back(GlbCorner{position, corner32(corner.index[texCoords], seen[texCoords]),
                                    corner32(corner.index[normals], seen[normals])});
    }
    GlbMode mode = modeOf(line);
    std::uint64_t indices = indicesOf(mode, corners.size());
    if (indices == 0) return;
    std::uint64_t key = std::uint64_t{cell} << 8 | static_cast<std::uint8_t>(mode);
    if (gather->last == noVertex || key != gather->lastKey) {
        // found before made: a node made and dropped at every element costs a lock of the heap (msvcrt)
        auto found = room->current.find(key);
        if (found == room->current.end()) {
            auto meshIndex = static_cast<std::uint32_t>(gather->meshes.size() - 1);
            auto materialIndex = static_cast<std::uint32_t>(gather->materials.size() - 1);
            found = room->current.emplace(key, static_cast<std::uint32_t>(gather->primitives.size())).first;
            addPrimitive(gather, room, GatheredPrimitive{meshIndex, materialIndex, cell, mode, false, false, 0, {}, {}, 0, noVertex});
        }
        gather->last = found->second;
        gather->lastKey = key;
    }
    GatheredPrimitive& primitive = gather->primitives[gather->last];
    primitive.indices += indices;
    for (const GlbCorner& corner : corners) {
        primitive.normals = primitive.normals || corner.normal != noVertex;
        primitive.texCoords = primitive.texCoords || corner.texCoord != noVertex;
    }
    primitive.corners.insert(primitive.corners.end(), corners.begin(), corners.end());
    primitive.sizes.push_back(static_cast<std::uint32_t>(corners.size()));
    gather->corners += corners.size();
    if (job->full != nullptr && gather->corners >= fullCorners) {
        job->full(job->context, gather);
        restartGather(gather, room);
    }
}

}  // namespace

std::uint32_t addVertex(VertexTable* table, const GlbCorner& corner, bool* added, VertexSpares* spares) {
    // at most four fifths full, grown by half: a search ends soon at an
    // empty place, and a table takes little more room than its corners
    if ((std::size_t{table->used} + 1) * 5 > table->places.size() * 4) {
        std::vector<VertexTable::Place> old;
        old.swap(table->places);
        placeAll(table, &old, old.empty() ? 64 : old.size() + old.size() / 2, spares);
    }
    std::size_t size = table->places.size();
    for (std::size_t at = startOf(corner, size);; at = at + 1 == size ? 0 : at + 1) {
        VertexTable::Place& place = table->places[at];
        if (place.number == noVertex) {
            place = VertexTable::Place{corner, table->used++};
            *added = true;
            return place.number;
        }
        if (same(place.corner, corner)) {
            *added = false;
            return place.number;
        }
    }
}

std::uint32_t findVertex(const VertexTable& table, const GlbCorner& corner) {
    std::size_t size = table.places.size();
    if (size == 0) return noVertex;
    for (std::size_t at = startOf(corner, size);; at = at + 1 == size ? 0 : at + 1) {
        const VertexTable::Place& place = table.places[at];
        if (place.number == noVertex || same(place.corner, corner)) return place.number;
    }
}

GlbMode modeOf(const MeshLine& line) {
    if (line.text[0] == 'l') return GlbMode::lines;
    if (line.text[0] == 'p') return GlbMode::points;
    return GlbMode::triangles;
}

std::uint64_t indicesOf(GlbMode mode, std::size_t corners) {
    switch (mode) {
        case GlbMode::points: return corners;
        case GlbMode::lines: return corners < 2 ? 0 : 2 * (corners - 1);
        case GlbMode::triangles: return corners < 3 ? 0 : 3 * (corners - 2);
    }
    return 0;
}

void startGather(const GlbGatherJob& job, GlbGather* gather, GatherRoom* room, const std::uint64_t* seen,
                 const StateLine* states) {
    gather->meshes.clear();
    gather->materials.clear();
    dropPrimitives(gather, room);
    gather->corners = 0;
    std::copy(seen, seen + vertexKinds, gather->seen);
    // the mesh of the later of the "o" and "g" lines in effect
    const StateLine& object = states[static_cast<int>(StateKind::object)];
    const StateLine& group = states[static_cast<int>(StateKind::group)];
    const StateLine& mesh = group.number > object.number ? group : object;
    std::string name = mesh.number != 0 ? textAfterFirst(mesh.text.data(), mesh.text.size()) : std::string();
    gather->meshes.push_back(name.empty() ? std::string(job.unnamedMesh) : name);
    const StateLine& material = states[static_cast<int>(StateKind::material)];
    gather->materials.push_back(material.number == 0 ? std::string()
                                                     : materialName(MeshLine{LineKind::state, StateKind::material,
                                                                             material.text.data(), material.text.size(),
                                                                             true, 0}));
    room->current.clear();
    gather->last = noVertex;
}

void restartGather(GlbGather* gather, GatherRoom* room) {
    gather->meshes.erase(gather->meshes.begin(), gather->meshes.end() - 1);
    gather->materials.erase(gather->materials.begin(), gather->materials.end() - 1);
    dropPrimitives(gather, room);
    gather->corners = 0;
    room->current.clear();
    gather->last = noVertex;
}

void gatherLines(const GlbGatherJob& job, TextSource* source, GlbGather* gather, GatherRoom* room,
                 std::uint64_t firstLine) {
    GatherHandler handler{&job, gather, room, room->parsed, room->corners};
    walkLines(source, &handler, firstLine);
}

int glbLanes(int workers) { return std::min(maxChunkLanes, 4 * workers); }

bool walkGlbChunks(const GlbSource& glb, int workers, const ChunkWork& work, bool* stopped) {
    const SplitJob& job = glb.pass->call->job;
    std::uint64_t size = fileSize(glb.file);
    Path sourcePath = makePath(job.sourcePath, "", job.maxPath);
    ChunkWork kept = work;
    kept.blocks = glb.blocks;
    ChunkResult result = walkChunks(sourcePath.text, size, glb.pass, workers, kept);
    *stopped = result.outcome == ChunkOutcome::stopped;
    return result.outcome == ChunkOutcome::done && size == glb.plan->textEnd;
}

bool walkGlbWhole(const GlbSource& glb, const GlbGatherJob& job, GlbGather* gather, bool* stopped) {
    const std::uint64_t none[vertexKinds] = {};
    StateLine states[stateKinds] = {};
    std::unique_ptr<GatherRoom> room(new GatherRoom());
    startGather(job, gather, room.get(), none, states);
    if (!seekTo(glb.file, 0)) return false;
    TextSource source = readSource(glb.file, glb.pass);
    gatherLines(job, &source, gather, room.get(), 1);
    job.full(job.context, gather);
    *stopped = source.stopped;
    return readAsPlanned(*glb.plan, source, gather->seen) && !source.stopped;
}

const std::string& meshName(const GlbGather& gather, const GatheredPrimitive& primitive) {
    return gather.meshes[primitive.mesh];
}

const std::string& materialOf(const GlbGather& gather, const GatheredPrimitive& primitive) {
    return gather.materials[primitive.material];
}

void vertexValues(const GlbLayout& layout, const GlbPrimitive& primitive, const GlbCorner& corner, float* out) {
    std::memcpy(out, &layout.positions[std::size_t{corner.position} * 3], 3 * sizeof(float));
    // a line that no walk read (the source changed, and the pass fails) reads as none
    const float* normal = corner.normal != noVertex ? layout.normals.at(corner.normal) : nullptr;
    if (normal != nullptr) {
        std::memcpy(out + 3, normal, 3 * sizeof(float));
    } else {
        out[3] = 0.0f;
        out[4] = 0.0f;
        out[5] = 1.0f;
    }
    float u = 0.0f;
    float v = 0.0f;
    const float* uv = corner.texCoord != noVertex ? layout.texCoords.at(corner.texCoord) : nullptr;
    if (uv != nullptr) {
        // what the unpacked mesh writes of it, read back: both files hold the same values
        std::uint32_t cell = layout.materials[primitive.material].second;
        u = uv[0];
        v = uv[1];
        if (cell != unmovedCell) {
            // moved by its tile's corner, as texLineText moves it
            u -= static_cast<float>(cellU(cell));
            v -= static_cast<float>(cellV(cell));
        }
        u = fixed6Float(u);
        v = fixed6Float(v);
    }
    out[6] = u;
    // glTF measures v from the top; 1 - v is exact in doubles, rounded once
    out[7] = static_cast<float>(1.0 - static_cast<double>(v));
}

}  // namespace varnock
