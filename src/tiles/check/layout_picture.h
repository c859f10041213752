// A picture of a mesh's UV layout: the occupied tiles and their neighbours as
// a grid, each tile's UDIM number in its corner, every face's texture outline
// filled in a colour of the tile that a cut gives it, faces whole in no tile
// in one warning colour over the rest, and texture coordinates outside the
// picture marked at its edge.
//
// Drawn in one read of the mesh, its faces' coverage counted per row span
// (layout_raster.h), each pixel coloured once: memory is the picture's
// (three bytes a pixel, three more for the coverage and the marks), a few MB
// of faces and of rows per core, and twelve bytes per texture coordinate,
// whatever the mesh's size.
#pragma once

#include <cstdint>
#include <vector>

#include "tiles/check/check_sink.h"
#include "tiles/walk/job.h"

namespace varnock {

struct LayoutPicture {
    int width;
    int height;
    std::vector<std::uint8_t> rgb;  // rows from the top, three bytes a pixel
};

// The tiles shown: [firstU, lastU] x [firstV, lastV].
struct LayoutView {
    int firstU;
    int firstV;
    int lastU;
    int lastV;
};

// The occupied tiles of a check and one tile around them, within the grid;
// tile 1001 alone where none is occupied.
LayoutView viewOf(const MeshCheck& check);

// Reads the source once and draws the view of the check made of it, its
// longer side about longSide pixels (at least four a tile). False after
// failed(cannotOpen) or failed(cannotRead), or at a stop.
bool drawLayout(const SplitJob& job, const MeshCheck& check, int longSide, LayoutPicture* picture);

}  // namespace varnock
