// The glb's first pass, and what both passes read alike.
#include "tiles/glb/glb_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tiles/cut/cut_tiles.h"
#include "tiles/text/tex_coord.h"

namespace varnock {
namespace {

std::uint64_t mix(std::uint32_t primitive, const GlbCorner& corner) {
    std::uint64_t h = (std::uint64_t{corner.position} << 32 | corner.texCoord) * 0x9E3779B97F4A7C15u;
    h ^= (std::uint64_t{corner.normal} << 32 | primitive) * 0xC2B2AE3D27D4EB4Fu;
    return h ^ (h >> 29);
}

bool same(const VertexTable::Place& place, std::uint32_t primitive, const GlbCorner& corner) {
    return place.primitive == primitive && place.corner.position == corner.position &&
           place.corner.texCoord == corner.texCoord && place.corner.normal == corner.normal;
}

void grow(VertexTable* table) {
    std::vector<VertexTable::Place> old;
    old.swap(table->places);
    std::size_t size = old.empty() ? std::size_t{1} << 12 : old.size() * 2;
    table->places.assign(size, VertexTable::Place{{0, 0, 0}, noVertex, 0});
    for (const VertexTable::Place& place : old) {
        if (place.primitive == noVertex) continue;
        std::size_t at = static_cast<std::size_t>(mix(place.primitive, place.corner)) & (size - 1);
        while (table->places[at].primitive != noVertex) at = (at + 1) & (size - 1);
        table->places[at] = place;
    }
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

struct LayoutHandler {
    GlbWalkState* state;

    void line(const MeshLine& line);

    void texCoord(const TexLine& line) {
        ++state->seen[texCoords];
        TexCoord coord = line.coord;
        // the commonest lines come as their text only
        if (line.singleDigit != nullptr) parseTexCoordLine(line.singleDigit, 20, &coord);
        state->layout->texCoords.push_back(coord.u);
        state->layout->texCoords.push_back(coord.v);
    }
};

void addElement(GlbWalkState* state, const MeshLine& line) {
    if (!readElement(state, line)) return;
    GlbLayout& layout = *state->layout;
    GlbPrimitive& primitive = layout.primitives[state->primitive];
    primitive.indices += indicesOf(primitive.mode, state->corners.size());
    for (const GlbCorner& corner : state->corners) {
        primitive.normals = primitive.normals || corner.normal != noVertex;
        primitive.texCoords = primitive.texCoords || corner.texCoord != noVertex;
        bool added = false;
        std::uint32_t next = primitive.vertices;
        findVertex(&layout.vertices, state->primitive, corner, &next, &added);
        if (!added) continue;
        primitive.vertices = next;
        const float* p = &layout.positions[std::size_t{corner.position} * 3];
        for (int k = 0; k < 3; ++k) {
            bool first = next == 1;
            primitive.min[k] = first || p[k] < primitive.min[k] ? p[k] : primitive.min[k];
            primitive.max[k] = first || p[k] > primitive.max[k] ? p[k] : primitive.max[k];
        }
    }
}

void LayoutHandler::line(const MeshLine& line) {
    GlbLayout& layout = *state->layout;
    float values[3];
    switch (line.kind) {
        case LineKind::vertex:
            ++state->seen[positions];
            readValues(line, values);
            layout.positions.insert(layout.positions.end(), values, values + 3);
            break;
        case LineKind::normal:
            ++state->seen[normals];
            readValues(line, values);
            unitNormal(values);
            layout.normals.insert(layout.normals.end(), values, values + 3);
            break;
        case LineKind::element: addElement(state, line); break;
        case LineKind::state: noteState(state, line); break;
        default: break;
    }
}

}  // namespace

std::uint32_t findVertex(VertexTable* table, std::uint32_t primitive, const GlbCorner& corner, std::uint32_t* next,
                         bool* added) {
    // at most three quarters full: a search ends soon at an empty place
    if (table->places.empty() || (table->used + 1) * 4 > table->places.size() * 3) grow(table);
    std::size_t mask = table->places.size() - 1;
    std::size_t at = static_cast<std::size_t>(mix(primitive, corner)) & mask;
    for (;; at = (at + 1) & mask) {
        VertexTable::Place& place = table->places[at];
        if (same(place, primitive, corner)) {
            *added = false;
            return place.number;
        }
        if (place.primitive != noVertex) continue;
        place = VertexTable::Place{corner, primitive, (*next)++};
        ++table->used;
        *added = true;
        return place.number;
    }
}

void startGlbWalk(GlbWalkState* state, const CutPlan* plan, GlbLayout* layout, const char* unnamedMesh, bool uvNames) {
    *state = GlbWalkState{};
    state->plan = plan;
    state->layout = layout;
    state->unnamedMesh = unnamedMesh;
    state->uvNames = uvNames;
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

void noteState(GlbWalkState* state, const MeshLine& line) {
    if (line.state == StateKind::material) state->material = materialName(line);
    if (line.state == StateKind::object || line.state == StateKind::group) state->mesh = textAfterFirst(line.text, line.length);
}

bool readElement(GlbWalkState* state, const MeshLine& line) {
    readCorners(line, state->seen, &state->parsed);
    const CutPlan& plan = *state->plan;
    std::uint32_t cell = elementCell(state->parsed, [&](std::uint64_t k) { return texCellOf(plan, k); });
    state->cell = cell == noCell ? unmovedCell : cell;
    state->corners.clear();
    for (const Corner& corner : state->parsed) {
        std::uint32_t position = corner32(corner.index[positions], state->seen[positions]);
        if (position == noVertex) continue;  // a corner with no vertex: left out
        state->corners.push_back(GlbCorner{position, corner32(corner.index[texCoords], state->seen[texCoords]),
                                           corner32(corner.index[normals], state->seen[normals])});
    }
    GlbMode mode = modeOf(line);
    if (indicesOf(mode, state->corners.size()) == 0) return false;
    GlbLayout& layout = *state->layout;
    // looked up only where the mesh, the material or the tile changes
    if (state->primitive == noVertex || state->mesh != state->lastMesh) {
        std::string name = state->mesh.empty() ? std::string(state->unnamedMesh) : state->mesh;
        auto found = layout.meshOf.emplace(name, static_cast<std::uint32_t>(layout.meshes.size()));
        if (found.second) layout.meshes.push_back(name);
        state->meshIndex = found.first->second;
        state->lastMesh = state->mesh;
    }
    if (state->primitive == noVertex || state->material != state->lastMaterial || state->cell != state->lastCell) {
        auto key = std::make_pair(state->material, state->cell);
        auto found = layout.materialOf.emplace(key, static_cast<std::uint32_t>(layout.materials.size()));
        if (found.second) layout.materials.push_back(key);
        state->materialIndex = found.first->second;
        state->lastMaterial = state->material;
        state->lastCell = state->cell;
    }
    auto key = std::make_tuple(state->meshIndex, state->materialIndex, static_cast<std::uint8_t>(mode));
    if (state->primitive == noVertex || key != state->lastKey) {
        auto found = layout.primitiveOf.emplace(key, static_cast<std::uint32_t>(layout.primitives.size()));
        if (found.second) {
            layout.primitives.push_back(GlbPrimitive{state->meshIndex, state->materialIndex, mode, false, false, 0, 0,
                                                     {0, 0, 0}, {0, 0, 0}});
        }
        state->primitive = found.first->second;
        state->lastKey = key;
    }
    return true;
}

bool layOutGlb(TextSource* source, GlbWalkState* state, bool* stopped) {
    // the plan counted the vertex lines: their values take no more room than they need
    const std::uint64_t* counts = state->plan->counts;
    state->layout->positions.reserve(static_cast<std::size_t>(3 * counts[positions]));
    state->layout->normals.reserve(static_cast<std::size_t>(3 * counts[normals]));
    state->layout->texCoords.reserve(static_cast<std::size_t>(2 * counts[texCoords]));
    LayoutHandler handler{state};
    walkLines(source, &handler);
    std::copy(std::begin(state->seen), std::end(state->seen), std::begin(state->layout->counts));
    *stopped = source->stopped;
    return readAsPlanned(*state->plan, *source, state->seen) && !source->stopped;
}

void vertexValues(const GlbWalkState& state, const GlbPrimitive& primitive, const GlbCorner& corner, float* out) {
    const GlbLayout& layout = *state.layout;
    std::memcpy(out, &layout.positions[std::size_t{corner.position} * 3], 3 * sizeof(float));
    if (corner.normal != noVertex) {
        std::memcpy(out + 3, &layout.normals[std::size_t{corner.normal} * 3], 3 * sizeof(float));
    } else {
        out[3] = 0.0f;
        out[4] = 0.0f;
        out[5] = 1.0f;
    }
    TexCoord coord{0.0f, 0.0f, 0, 0};
    if (corner.texCoord != noVertex) {
        // the text the unpacked mesh writes of it, read back: both files hold the same values
        std::uint32_t cell = layout.materials[primitive.material].second;
        bool moved = cell != unmovedCell;
        const float* uv = &layout.texCoords[std::size_t{corner.texCoord} * 2];
        TexLine line{TexCoord{uv[0], uv[1], tileIndex(uv[0]), tileIndex(uv[1])}, nullptr, true, 0, false};
        char text[2 * maxFixed6Length + 6];
        std::size_t length = texLineText(line, moved ? cell : 0, moved, text);
        parseTexCoordLine(text, length - 2, &coord);
    }
    out[6] = coord.u;
    // glTF measures v from the top; 1 - v is exact in doubles, rounded once
    out[7] = static_cast<float>(1.0 - static_cast<double>(coord.v));
}

}  // namespace varnock
