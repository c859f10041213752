// The layout picture's faces as coverage: which pixels each face's fill and
// each of its outlines cover, counted per row span, so that a face costs the
// rows it spans and never its area.
//
// Faces come in batches of their corners in picture coordinates; each batch
// is rasterized in bands of rows, side by side on the process's cores: every
// span a face or an edge covers in a row is two events (+1 at its start, -1
// after its end) in the band's difference rows, and the band's rows are then
// summed once into the coverage. What a pixel ends with is independent of the
// faces' order: how many fills of its own tile cover it (at most 255), and
// whether an outline of its tile, of the tile above it, or of a face whole in
// no tile covers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tiles/system/crew.h"

namespace varnock {

// What covers a pixel, besides its count of fills.
enum : std::uint8_t {
    ownLine = 1,    // an outline of a face whole in the pixel's tile
    upperLine = 2,  // an outline of a face whole in the tile above, on its bottom edge (v a whole number)
    warnFill = 4,   // the fill of a face whole in no tile
    warnLine = 8,   // an outline of such a face, or a mark of a coordinate outside the grid
};

// Fills after which one more changes no pixel: the blends of a tile's
// colour over any ground settle within ten.
constexpr int settledFills = 32;

struct Coverage {
    int width;
    int height;
    int tilePixels;
    std::vector<std::uint8_t> fills;  // a pixel's fills of its own tile, 255 for 255 or more
    std::vector<std::uint8_t> marks;  // the bits above
    // per band of rows, the blocks of pixels that faces can still change,
    // counted from the left: faces whole in a tile, those of them that reach
    // the tile below, faces whole in no tile
    std::vector<std::uint16_t> openOwn;
    std::vector<std::uint16_t> openBelow;
    std::vector<std::uint16_t> openWarn;
    std::vector<std::uint32_t> openAreas;  // the three summed over bands too

};

// The coverage of a picture of the size, nothing drawn.
Coverage emptyCoverage(int width, int height, int tilePixels);

// A face, a line or a point, as the picture draws it.
struct RasterFace {
    std::uint32_t first;  // its first corner in the batch
    std::uint32_t count;  // corners
    std::int32_t tileRow; // its tile's row of tiles in the picture from the top, -1 where whole in no tile
    bool filled;          // a face of three corners or more
    bool closed;          // a face: its last corner joins its first
    bool reachesBelow;    // a corner on its tile's lower border: its outline may reach the tile below
    int top;              // the rows it may touch, within the picture
    int bottom;
};

struct RasterBatch {
    std::vector<double> xs;  // the corners, in pixels from the picture's top left corner
    std::vector<double> ys;
    std::vector<RasterFace> faces;
};

// Corners a batch holds before it is drawn: its memory stays a few MB.
constexpr std::size_t batchCorners = std::size_t{1} << 18;

struct RasterWorkers;  // layout_raster.cpp

// What the drawing keeps from batch to batch: the call's crew, whose threads
// draw the bands, and each thread's rows of a band (a few hundred KB each,
// fresh pages at every batch where they were made anew).
struct RasterRoom {
    explicit RasterRoom(Crew* on);
    RasterRoom(const RasterRoom&) = delete;
    RasterRoom& operator=(const RasterRoom&) = delete;
    ~RasterRoom();
    Crew* crew;
    std::unique_ptr<RasterWorkers> workers;
};

// Adds the batch's faces to the coverage, on threads of the room's crew; the
// batch is left empty.
void rasterize(RasterBatch* batch, Coverage* coverage, RasterRoom* room);

struct Drawing;

// Waits for the batch being drawn; the coverage is then the caller's.
// Throws std::bad_alloc where the drawing thread ran out of memory.
void finishDrawing(Drawing* drawing);

// Waits for the batch being drawn, whatever became of it: for a walk that ends early.
void joinDrawing(Drawing* drawing) noexcept;

// Batches drawn on a thread of the call's crew while the next one is filled.
struct Drawing {
    Drawing(Coverage* into, Crew* crew) : coverage(into), room(crew) {}
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;
    ~Drawing() { joinDrawing(this); }
    Coverage* coverage;
    RasterRoom room;
    RasterBatch filling;
    RasterBatch drawn;
    CrewTask task;
    bool running = false;
    bool outOfMemory = false;  // the thread's batch: an exception ends no thread but the caller's
};

// Waits for the batch before, then draws the filled one, on the thread (or
// here, where none starts), and hands back an empty batch to fill.
void drawFilled(Drawing* drawing);

}  // namespace varnock
