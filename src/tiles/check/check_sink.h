// The check: what a split will do to a mesh's faces, found in one walk over
// its lines (mesh_lines.h), before any tile file is written.
//
// A face is an "f" line. Each of its corners "v/vt" or "v/vt/vn" has a
// texture corner: a positive index counts from the first texture coordinate,
// a negative one back from the last so far; "v//vn" and "v" have none, and a
// comment ("#") ends the corners. A
// face whose texture corners all lie in one tile stays whole in that tile's
// file; one whose corners lie in several tiles, or outside the grid, has its
// other corners collapsed to 0 0 in every tile file.
#pragma once

#include <cstdint>
#include <vector>

#include "tiles/text/tex_coord.h"
#include "tiles/walk/elements.h"
#include "tiles/walk/job.h"
#include "tiles/text/text_source.h"

namespace varnock {

struct CheckedTile {
    int u;
    int v;
    std::uint64_t coordinates;  // texture coordinates in the tile
    std::uint64_t faces;        // faces whose texture corners all lie in it
    std::uint64_t elements;     // faces, lines and points that a cut gives it: most of their texture corners lie in it
};

struct MeshCheck {
    std::vector<CheckedTile> tiles;  // the occupied ones, u outer and v inner
    CheckFinding crossingFaces;      // faces whole in no tile
    CheckFinding outsideGrid;        // texture coordinates outside the grid
    CheckFinding badReferences;      // face corners whose texture index names no texture coordinate
    CheckFinding noTile;             // elements with no texture corner in the grid: a cut writes them nowhere
};

// Walks the whole source with a grid of tilesPerAxis tiles a side. The
// tile of each coordinate is the scan's, from 0 0 where a line sets fewer
// than both values. Each element's corners are read once. Memory: four
// bytes per texture coordinate, besides three counters per tile. A failed
// read sets source->failed and ends the walk.
MeshCheck checkSourceFaces(TextSource* source, int tilesPerAxis);

// What a split of the job's source will do to its faces, from one read of
// it that starts from the coordinate 0 0. False after failed(cannotOpen) or
// failed(cannotRead), or at a stop.
bool checkUvTiles(const SplitJob& job, MeshCheck* check);

}  // namespace varnock
