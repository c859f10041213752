// UV tile splitting: the chief header of the core, for the plug-in, the
// command-line tool and the C interface; nothing of the core includes it.
//
// The core's stages, each a folder that includes only those before it:
//   system/  the file system's calls, threads, waits and a call's stop sign
//   text/    the source as text mode reads it, and the coordinates' numbers
//   walk/    a call and its job, opening and reading the source with its
//            progress, the walk over its lines, the mesh's elements, and
//            reading it side by side (chunks: the split's stretches, the
//            cut's and the unpacking's chunks)
//   files/   a tile file written whole, the writer threads, a batch's report
//   split/   the full split: the scan and the write pass
//   cut/     each file only its tile's elements: the plan and the write pass
//   unpack/  one mesh with a material per tile, on the cut's plan
//   check/   what a split will do to the faces, and the picture of the layout
//   host/    the host's face: its job, its messages, one call at a time
//
// Every product takes a job (walk/job.h) and makes its own call of the core;
// calls on other threads run side by side, each on its own.
#pragma once

#include "tiles/check/check_sink.h"
#include "tiles/check/layout_picture.h"
#include "tiles/cut/cut_tiles.h"
#include "tiles/host/host_split.h"
#include "tiles/split/split.h"
#include "tiles/unpack/unpack_mesh.h"
#include "tiles/walk/job.h"
