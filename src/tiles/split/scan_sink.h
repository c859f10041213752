// The scan's sink: which UV tiles a mesh's texture coordinates occupy.
#pragma once

#include <cstdint>

#include "tiles/text/tex_coord.h"
#include "tiles/text/text_source.h"

namespace varnock {

// What a scan found besides the tiles.
struct ScanResult {
    TexCoord last;      // the coordinate the scan ends with, as a pass per tile would leave it
    bool partialFirst;  // a line that set fewer than both values came before any that set both
    bool partialLines;  // any line set fewer than both values
    bool fullLines;     // any line set both values
};

// Walks the whole source and sets grid[u * tilesPerAxis + v] to 1 for the
// tile of every texture coordinate inside the grid; cells are only ever set.
// start is the coordinate that lines setting fewer than both values read
// first. A failed read sets source->failed and ends the walk there.
ScanResult scanSourceTiles(TextSource* source, std::uint8_t* grid, int tilesPerAxis, const TexCoord& start);

}  // namespace varnock
