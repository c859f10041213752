// The glb's second pass: every primitive's positions, normals, texture
// coordinates and indices streamed to their places in the binary chunk, in
// chunks side by side where the plan has them (each primitive's on one lane,
// in the chunks' order), else in one walk.
#pragma once

#include <cstdint>
#include <vector>

#include "tiles/files/tile_file.h"
#include "tiles/glb/glb_json.h"
#include "tiles/glb/glb_layout.h"

namespace varnock {

// Writes the data of the layout's primitives at base and after in file.
// False when a read failed or the source is not the one the first pass read;
// *stopped at a stop. A write that fails drops the file.
bool writeGlbData(const GlbSource& source, const std::vector<GlbPlacement>& placements, std::uint64_t base,
                  TileFile* file, bool* stopped);

}  // namespace varnock
