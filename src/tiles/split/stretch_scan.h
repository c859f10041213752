// The scan read side by side: the tiles of a source's texture coordinates
// marked from its stretches (stretch_read.h), each thread into a grid of its
// own, and the grids joined.
//
// A stretch's marks stand alone only where no line keeps a value of the one
// before it and no Ctrl-Z ends the text early; where a stretch holds either,
// the scan is left to one reader, from the start.
#pragma once

#include <cstdint>

#include "tiles/walk/stretch_read.h"
#include "tiles/text/tex_coord.h"

namespace varnock {

struct StretchScan {
    bool done;     // grid and last hold the scan's result; else grid is untouched
    bool failed;   // a read failed, or the source could not be opened again
    bool stopped;  // goOn asked to stop
    TexCoord last;  // the last texture-coordinate line's values, or start where there is none
};

// Marks the tiles of the source's texture coordinates in grid
// (tilesPerAxis squared cells, as scanSourceTiles sets them), reading its
// stretches side by side. laneGrids: one zeroed grid of the same size for
// each of source.threads, which the call leaves marked.
StretchScan scanStretches(const StretchSource& source, std::uint8_t* grid, int tilesPerAxis,
                          std::uint8_t* const* laneGrids, const TexCoord& start);

}  // namespace varnock
