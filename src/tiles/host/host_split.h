// The host's face of the split: the job that processUvTiles runs (the
// folder's output.obj, its two namings, paths of up to 255 characters),
// its console messages on standard output, and what the host's scripts
// have always seen carried from one call to the next.
//
// This is the one place with state of the process's own: the host calls
// one split at a time (a call that comes meanwhile waits), each from the
// coordinate the last one ended with, and a write pass called alone
// writes the tiles of the last scan. Every other caller makes a SplitCall
// of its own (split/split.h).
#pragma once

#include <string>

#include "tiles/files/tile_writers.h"
#include "tiles/text/tex_coord.h"
#include "tiles/walk/job.h"

namespace varnock {

// The mesh that the host saves before it calls processUvTiles.
extern const char sourceObjName[];

// The last texture coordinate parsed or collapsed, by any pass of any
// host call: where a texture-coordinate line with fewer than two values
// takes the others from. Tests set it between calls.
extern TexCoord lastTexCoord;

// The threads and batches of the host's splits: tests set smaller ones
// between calls.
extern Tuning hostTuning;

// The host's passes of one call: prefix + "output.obj" into prefix + the
// tile names "tile_N.obj" (udimNames) or "tile_uU_vV.obj", paths of up to
// maxPathLength, with the console messages on standard output:
//   "Opening file:PATH\n"               the scan opened the source
//   "writing: PATH\n"                   each tile in turn
//   "\nCannot open the file: PATH"      and "Cannot read", "Cannot create",
//                                       "Cannot write", each with no line end
// Messages name a path in full, even one too long to be opened.
bool scanUvTiles(const char* prefix);
bool writeUvTiles(const char* prefix, bool udimNames);

// Both passes of the host's split, with the host's lock held throughout.
// Expects the default floating-point state (round to nearest, exceptions
// masked, no flush-to-zero), which its threads start from too. Returns
// whether both passes succeeded.
bool splitUvTiles(const char* prefix, bool udimNames);

// What the writers of the host's last write pass did, for the bench, and
// the tiles its last scan marked.
TileWriterCounts hostWriterCounts();
int hostMarkedTiles();

// Whether the host's pass under way has been abandoned (a failed open or
// read in any of its threads), and what each of its threads waits for: for
// the report of a split that does not end.
bool hostSplitAbandoned();
std::string describeHostWaits();

}  // namespace varnock
