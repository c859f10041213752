// UV tile splitting: which tiles a mesh's texture coordinates occupy, and one
// copy of the mesh per occupied tile with the other tiles' coordinates
// collapsed to 0 0.
//
// All state is process-wide and of fixed size, zero when the library loads.
// splitUvTiles holds one lock over all of it for the whole split, so that
// calls from several threads wait for each other. Within a call, writer
// threads of its own write the tile files; they end before it returns.
#pragma once

#include <cstdint>

#include "tex_coord.h"

namespace varnock {

constexpr int uvTileCount = 512;  // tiles per axis; both indices run 0..511

// One byte per tile, indexed [u][v] (byte u * 512 + v): 1 occupied, 0 not.
extern std::uint8_t uvTileGrid[uvTileCount * uvTileCount];

// The last texture coordinate parsed or collapsed, by any pass of any call.
extern TexCoord lastTexCoord;

// The mesh that the host saves before it calls processUvTiles.
extern const char sourceObjName[];

// Tiles whose files are written in one pass over the source, at most: fixed
// for the library; tests set fewer, so that a few tiles make several passes.
constexpr int maxUvTileBatch = 16;
extern int uvTileBatch;

// Threads that write a batch's tile files while its pass reads on: -1, one
// a file as far as the processor has cores to spare; tests set a number (0:
// the pass writes them itself).
extern int uvTileWriters;

// Longest path, without its terminator.
constexpr int maxPathLength = 255;

// The split of one call: scanUvTiles, then writeUvTiles, with the split's
// lock held throughout; a call that comes meanwhile waits. Expects the
// default floating-point state (round to nearest, exceptions masked, no
// flush-to-zero), which its threads start from too. Returns whether both
// passes succeeded.
bool splitUvTiles(const char* prefix, bool udimNames);

// The passes alone, for tests: they take no lock.
//
// Clears uvTileGrid, then marks the tile of every texture coordinate of
// prefix + "output.obj". Coordinates outside the grid mark nothing. Prints
// "Opening file:PATH\n", or "\nCannot open the file: PATH" and returns false
// when the source cannot be opened (a path over 255 characters, or anything
// but a regular file, included). A read that fails before the end of the
// file prints "\nCannot read the file: PATH", leaves uvTileGrid empty and
// returns false.
bool scanUvTiles(const char* prefix);

// Writes prefix + "tile_N.obj" (udimNames) or prefix + "tile_uU_vV.obj" for
// every marked tile, u outer and v inner, each a copy of the source with the
// coordinates of other tiles collapsed. The tiles are taken in batches of up
// to uvTileBatch in that order, each batch in one pass over the source whose
// files writer threads write as it reads on; the files, the messages and
// lastTexCoord are those of one pass per tile.
// Prints "writing: PATH\n" for each tile. A tile file is complete or absent:
// - one that cannot be created gets "\nCannot create the file: PATH", one
//   that cannot be written in full (a write or its close fails) is removed
//   and gets "\nCannot write the file: PATH"; the pass goes on with the next
//   tile;
// - when the source cannot be opened ("\nCannot open the file: PATH"), or a
//   read of it fails (the tile file is removed; "\nCannot read the file:
//   PATH"), the pass returns false and visits no further tile.
bool writeUvTiles(const char* prefix, bool udimNames);

}  // namespace varnock
