// A walk of the glb's passes over a chunk (or a run of the whole source):
// its elements gathered by primitive in the order first met, and its vertex
// lines' values put at their places in the layout.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <vector>

#include "tiles/glb/glb_layout.h"
#include "tiles/text/text_source.h"
#include "tiles/walk/chunk_walk.h"

namespace varnock {

// The elements of one primitive in the walk, in their order. Elements under
// another "o", "g" or "usemtl" line go to another of these, even where the
// names are the same: the passes find the primitive by its names.
struct GatheredPrimitive {
    std::uint32_t mesh;      // in GlbGather::meshes
    std::uint32_t material;  // in GlbGather::materials
    std::uint32_t cell;
    GlbMode mode;
    bool normals;    // a corner names a normal
    bool texCoords;  // a corner names a texture coordinate
    std::uint64_t indices;
    std::vector<GlbCorner> corners;
    std::vector<std::uint32_t> sizes;  // each element's corners
    int lane;               // the lane that numbers its corners
    std::uint32_t number;   // the pass's own: which primitive it is
};

struct GlbGather {
    std::vector<std::string> meshes;     // the names in effect, one for each "o" or "g" line
    std::vector<std::string> materials;  // the same, one for each "usemtl" line
    std::vector<GatheredPrimitive> primitives;  // in the order first met
    std::size_t corners = 0;  // of all its primitives
    std::uint64_t seen[vertexKinds] = {};
    std::uint32_t last = noVertex;  // the last element's primitive
    std::uint64_t lastKey = 0;
};

// What a worker keeps from one gather it walks to the next. A gather is a
// chunk slot's, which sees two or three chunks in a pass, so that room kept
// there never grows to its use; a worker walks dozens. Without it every
// chunk's walk asks the heap, whose lock every thread takes (msvcrt), for
// its map's nodes and its vectors' room.
struct GatherRoom {
    std::pmr::unsynchronized_pool_resource pool;
    // the primitives of the mesh and material in effect, by cell and mode
    std::pmr::unordered_map<std::uint64_t, std::uint32_t> current{&pool};
    std::vector<Corner> parsed;          // an element's corners as read
    std::vector<GlbCorner> corners;      // and as gathered
    std::vector<GatheredPrimitive> spare;  // dropped, their room kept for the next
};

// What a walk reads and where its values go.
struct GlbGatherJob {
    const CutPlan* plan;
    GlbLayout* layout;
    const char* unnamedMesh;
    bool positions;  // the first pass: positions into the layout
    bool others;     // the second: normals and texture coordinates
    // where not null: called once the gather holds fullCorners corners, to
    // take its primitives (a walk of the whole source, in runs)
    void (*full)(void* context, GlbGather* gather);
    void* context;
};

constexpr std::size_t fullCorners = std::size_t{1} << 16;

// A gather at the start of a chunk or of the source: the vertex lines before
// it (seen) and the state lines in effect (mesh, material; number 0: none).
// Its primitives before go to room.
void startGather(const GlbGatherJob& job, GlbGather* gather, GatherRoom* room, const std::uint64_t* seen,
                 const StateLine* states);

// Its primitives dropped into room, the names in effect kept: for the next run.
void restartGather(GlbGather* gather, GatherRoom* room);

// Walks source into gather, on the walking thread's room, its lines numbered from firstLine.
void gatherLines(const GlbGatherJob& job, TextSource* source, GlbGather* gather, GatherRoom* room,
                 std::uint64_t firstLine);

// The lanes of a pass over chunks with workers threads.
int glbLanes(int workers);

// A pass's walk of the source's chunks side by side (work's walk, lanes and
// finish): false when it did not end whole or the source is not the plan's
// (*stopped at a stop).
bool walkGlbChunks(const GlbSource& glb, int workers, const ChunkWork& work, bool* stopped);

// A pass's walk of the whole source from its start into gather, each run
// handed to job.full and the last one too: false when a read fails or the
// source is not the plan's (*stopped at a stop).
bool walkGlbWhole(const GlbSource& glb, const GlbGatherJob& job, GlbGather* gather, bool* stopped);

// The mesh name and material of a gathered primitive, as the layout keys them.
const std::string& meshName(const GlbGather& gather, const GatheredPrimitive& primitive);
const std::string& materialOf(const GlbGather& gather, const GatheredPrimitive& primitive);

}  // namespace varnock
