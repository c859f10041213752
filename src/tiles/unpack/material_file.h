// Material files: reading the mesh's own ("newmtl NAME" and the statements
// after it) and writing the unpacked mesh's, a material per tile.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tiles/files/tile_file.h"

namespace varnock {

// Each material's statements, by its name, as its file holds them (lines
// without their line ends).
using Materials = std::map<std::string, std::vector<std::string>>;

// Adds the materials of the file at path (a first definition wins); false
// when it cannot be read (or holds more than 16 MiB: no material file does).
bool readMaterialFile(const char* path, Materials* materials);

// The name of material (empty: "default") in the unpacked mesh for the tile
// of cell: NAME_1001, or NAME_u0_v0 for uvNames.
std::string tileMaterialName(const std::string& material, std::uint32_t cell, bool uvNames);

// A statement of a material of the tile of cell: in a texture map's line
// ("map_Kd", "bump", "disp", "decal", "refl", "norm" and every "map_"), "<UDIM>"
// becomes the tile's number and "<UVTILE>" its "u1_v1" (counted from 1).
std::string tileStatement(const std::string& statement, std::uint32_t cell);

// Writes the material file of the unpacked mesh: each (material, cell) in
// order, named for its tile (cells of no tile keep the material's own name),
// with the statements that materials holds of it; the names it lacks are
// added to missing.
void putMaterials(BufferedTileFile* out, const std::vector<std::pair<std::string, std::uint32_t>>& used,
                  const Materials& materials, bool uvNames, std::vector<std::string>* missing);

}  // namespace varnock
