// The glb's first pass: which primitive each element goes to, the distinct
// corners of each primitive (its vertices) and its indices, and the mesh's
// vertex values as glTF stores them; the second pass walks the elements
// again in the same order and finds the same vertices.
//
// An element's primitive: its mesh (the last "o" or "g" line before it, by
// its name), its material (the unpacked mesh's: M of its tile, as
// tileMaterialName names it) and its mode (a face's triangles, a line's
// segments, a point's points). A corner that names no vertex line is left
// out, as the unpacked mesh leaves it out; an element left with too few
// corners for one triangle, segment or point goes to no primitive.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tiles/cut/cut_plan.h"
#include "tiles/walk/mesh_lines.h"

namespace varnock {

// glTF's primitive modes.
enum class GlbMode : std::uint8_t { points = 0, lines = 1, triangles = 4 };

// A corner as a vertex: the indices of its vertex lines (noVertex where it
// names none).
constexpr std::uint32_t noVertex = 0xFFFFFFFFu;
struct GlbCorner {
    std::uint32_t position;
    std::uint32_t texCoord;
    std::uint32_t normal;
};

struct GlbPrimitive {
    std::uint32_t mesh;
    std::uint32_t material;  // index in GlbLayout::materials
    GlbMode mode;
    bool normals;    // a corner of it names a normal
    bool texCoords;  // a corner of it names a texture coordinate
    std::uint32_t vertices;
    std::uint64_t indices;
    float min[3];
    float max[3];
};

// The distinct corners of every primitive, each numbered in its primitive
// from 0 in the order first met: open addressing, 20 bytes a place.
struct VertexTable {
    struct Place {
        GlbCorner corner;
        std::uint32_t primitive;  // noVertex: an empty place
        std::uint32_t number;
    };
    std::vector<Place> places;
    std::size_t used = 0;
};

// The number of corner in primitive, and whether it is new (then numbered
// next, as *next says, which grows by one).
std::uint32_t findVertex(VertexTable* table, std::uint32_t primitive, const GlbCorner& corner, std::uint32_t* next,
                         bool* added);

struct GlbLayout {
    std::vector<std::string> meshes;  // names, in the order first met
    std::vector<std::pair<std::string, std::uint32_t>> materials;  // (material, cell) in the order first met
    std::vector<GlbPrimitive> primitives;  // in the order first met
    VertexTable vertices;
    // the vertex lines' values as glTF stores them: positions, unit normals
    // and texture coordinates as read (moved for each vertex by its tile)
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<float> texCoords;
    std::uint64_t counts[vertexKinds];
    // where each primitive, mesh and material goes, found again by the second pass
    std::map<std::string, std::uint32_t> meshOf;
    std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> materialOf;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>, std::uint32_t> primitiveOf;
};

// What both passes keep of the lines before an element: the vertex lines of
// each kind, the mesh and the material in effect, and the element's corners.
struct GlbWalkState {
    const CutPlan* plan = nullptr;
    GlbLayout* layout = nullptr;
    const char* unnamedMesh = "";  // the name of the mesh of elements before any "o" or "g"
    bool uvNames = false;
    std::uint64_t seen[vertexKinds] = {};
    std::string mesh;
    std::string material;
    std::vector<Corner> parsed;
    std::vector<GlbCorner> corners;  // the element's, those that name a vertex line
    std::uint32_t cell = noCell;     // the element's
    // the last element's primitive, kept while the mesh, material, tile and mode stay
    std::uint32_t primitive = noVertex;
    std::tuple<std::uint32_t, std::uint32_t, std::uint8_t> lastKey{};
    std::string lastMesh;
    std::string lastMaterial;
    std::uint32_t lastCell = noCell;
    std::uint32_t meshIndex = 0;
    std::uint32_t materialIndex = 0;
};

// A walk's state at the source's start.
void startGlbWalk(GlbWalkState* state, const CutPlan* plan, GlbLayout* layout, const char* unnamedMesh, bool uvNames);

// The mode of an element line ("f", "l", "p").
GlbMode modeOf(const MeshLine& line);

// Indices that an element of corners makes in mode: 3 for each triangle of a
// face's fan, 2 for each segment of a line, 1 for each point.
std::uint64_t indicesOf(GlbMode mode, std::size_t corners);

// Reads the element's corners and finds its primitive (made where new);
// false when it makes no index.
bool readElement(GlbWalkState* state, const MeshLine& line);

// A state line: the mesh ("o", "g") or material ("usemtl") in effect after it.
void noteState(GlbWalkState* state, const MeshLine& line);

// The first pass over the whole source: its values, primitives and vertices.
// False when a read fails or the source is not the plan's; *stopped at a stop.
bool layOutGlb(TextSource* source, GlbWalkState* state, bool* stopped);

// The position, normal and texture coordinate that vertex corner of
// primitive holds in the file, texture coordinate moved by its tile as the
// unpacked mesh moves it and v turned (measured from the top).
void vertexValues(const GlbWalkState& state, const GlbPrimitive& primitive, const GlbCorner& corner, float* out);

}  // namespace varnock
