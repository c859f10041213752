// The glb's first pass: which primitive each element goes to, the distinct
// corners of each primitive (its vertices) and its indices; the second pass
// walks the elements again and finds the same vertices.
//
// An element's primitive: its mesh (the last "o" or "g" line before it, by
// its name), its material (the unpacked mesh's: M of its tile, as
// tileMaterialName names it) and its mode (a face's triangles, a line's
// segments, a point's points). A corner that names no vertex line is left
// out, as the unpacked mesh leaves it out; an element left with too few
// corners for one triangle, segment or point goes to no primitive.
//
// Both passes walk the plan's chunks side by side where it has them: each
// chunk's walk gathers its elements by primitive (glb_elements.h), and each
// primitive's corners are numbered in the chunks' order on one lane of the
// walk, the primitives' lanes side by side.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tiles/cut/cut_plan.h"
#include "tiles/walk/chunk_walk.h"
#include "tiles/walk/mesh_lines.h"
#include "tiles/walk/source_pass.h"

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

// The distinct corners of one primitive, each numbered from 0 in the order
// first met: open addressing, 16 bytes a place, any number of places.
struct VertexTable {
    struct Place {
        GlbCorner corner;
        std::uint32_t number;  // noVertex: an empty place
    };
    std::vector<Place> places;
    std::uint32_t used = 0;
};

// Tables' room given up as they grew, for the tables that grow after them
// (one lane's: a lane numbers its primitives one at a time).
constexpr std::size_t maxVertexSpares = 8;
struct VertexSpares {
    std::vector<std::vector<VertexTable::Place>> tables;
};

// The number of corner in table, added as the next where new (*added).
std::uint32_t addVertex(VertexTable* table, const GlbCorner& corner, bool* added, VertexSpares* spares);

// The number of corner in table, or noVertex.
std::uint32_t findVertex(const VertexTable& table, const GlbCorner& corner);

// Values left unset until read: their pages are taken as the walks write
// them, and given back with the primitives' tables meanwhile.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U>&) {}
    template <typename U>
    void construct(U* at) {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
using GlbValues = std::vector<float, UnsetAllocator<float>>;

// The values of one kind of vertex line, width floats a line, in pages of
// pageLines lines, each page made when a walk first writes in it. The data
// pass writes them as the vertex tables of the primitives it ends give their
// room back: pages of that size take that room again, where one array's
// pages would all be new. A page is made by whichever walk writes first in
// it (lines at a chunk's two ends share one with the chunks beside it).
class PagedValues {
public:
    static constexpr std::size_t pageLines = 1024;

    PagedValues() = default;
    PagedValues(const PagedValues&) = delete;
    PagedValues& operator=(const PagedValues&) = delete;
    ~PagedValues() { drop(); }

    // Room for lines lines, none of it made.
    void start(std::uint64_t lines, int valuesEach) {
        drop();
        count = lines;
        width = static_cast<std::size_t>(valuesEach);
        pageCount = static_cast<std::size_t>((lines + pageLines - 1) / pageLines);
        pages.reset(new std::atomic<float*>[pageCount]);
        for (std::size_t k = 0; k < pageCount; ++k) pages[k].store(nullptr, std::memory_order_relaxed);
    }

    std::uint64_t lines() const { return count; }

    // Where line's values go (line below lines()), its page made where none is yet.
    float* toWrite(std::uint64_t line) {
        std::atomic<float*>& slot = pages[static_cast<std::size_t>(line / pageLines)];
        float* page = slot.load(std::memory_order_acquire);
        if (page == nullptr) {
            std::unique_ptr<float[]> made(new float[pageLines * width]);
            if (slot.compare_exchange_strong(page, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
                page = made.release();
            }
        }
        return page + static_cast<std::size_t>(line % pageLines) * width;
    }

    // line's values, or null where no walk wrote in its page.
    const float* at(std::uint64_t line) const {
        if (line >= count) return nullptr;
        const float* page = pages[static_cast<std::size_t>(line / pageLines)].load(std::memory_order_acquire);
        return page == nullptr ? nullptr : page + static_cast<std::size_t>(line % pageLines) * width;
    }

private:
    void drop() {
        for (std::size_t k = 0; k < pageCount; ++k) delete[] pages[k].load(std::memory_order_relaxed);
        pageCount = 0;
    }

    std::unique_ptr<std::atomic<float*>[]> pages;
    std::size_t pageCount = 0;
    std::size_t width = 0;
    std::uint64_t count = 0;
};

struct GlbLayout {
    std::vector<std::string> meshes;  // names, in the order first met
    std::vector<std::pair<std::string, std::uint32_t>> materials;  // (material, cell) in the order first met
    std::vector<GlbPrimitive> primitives;  // in the order first met
    std::vector<VertexTable> vertices;     // of each primitive
    // the vertex lines' values as glTF stores them: positions (the first
    // pass), unit normals and texture coordinates as read (the second)
    GlbValues positions;
    PagedValues normals;
    PagedValues texCoords;
    // where each primitive, mesh and material goes, found again by the second pass
    std::map<std::string, std::uint32_t> meshOf;
    std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> materialOf;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>, std::uint32_t> primitiveOf;
};

// What both passes are given.
struct GlbSource {
    const CutPlan* plan;
    GlbLayout* layout;
    const char* unnamedMesh;  // the name of the mesh of elements before any "o" or "g"
    bool uvNames;
    std::FILE* file;  // the source, open
    PassProgress* pass;
    ChunkBlocks* blocks;  // the read blocks of both passes: their pages taken once
};

// The mode of an element line ("f", "l", "p").
GlbMode modeOf(const MeshLine& line);

// Indices that an element of corners makes in mode: 3 for each triangle of a
// face's fan, 2 for each segment of a line, 1 for each point.
std::uint64_t indicesOf(GlbMode mode, std::size_t corners);

// The first pass over the whole source: its primitives, their vertices and
// the positions. False when a read fails or the source is not the plan's;
// *stopped at a stop.
bool layOutGlb(const GlbSource& source, bool* stopped);

// The position, normal and texture coordinate that vertex corner of
// primitive holds in the file, texture coordinate moved by its tile as the
// unpacked mesh moves it and v turned (measured from the top).
void vertexValues(const GlbLayout& layout, const GlbPrimitive& primitive, const GlbCorner& corner, float* out);

}  // namespace varnock
