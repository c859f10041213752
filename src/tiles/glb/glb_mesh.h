// The unpacked mesh as one binary glTF 2.0 file (.glb), from a plan made
// with unpacking (cut_plan.h): for engines that take glTF, which has no
// tiles.
//
// A mesh per object or group (glb_layout.h), a node for each under one
// scene; in each mesh a primitive per material of the unpacked mesh and
// mode, with POSITION, NORMAL (where its corners name normals; each made
// unit length, one of no length (0, 0, 1)), TEXCOORD_0 (where they name
// texture coordinates: moved into [0, 1) as the unpacked mesh moves them,
// v measured from the top; a corner that names none takes (0, 0) before
// the turn) and indices; faces as fans of triangles. Every value a float
// correctly rounded from the OBJ's text (one that cannot be read, or is not
// finite, is 0). Materials as glb_json.h makes them.
#pragma once

#include "tiles/cut/cut_plan.h"
#include "tiles/unpack/unpack_mesh.h"
#include "tiles/walk/job.h"

namespace varnock {

struct GlbJob {
    const char* fileName;       // the glb's, after the job's output prefix
    const char* libraryFolder;  // the prefix of the mesh's own material files: the mesh's folder
    const char* unnamedMesh;    // the name of the mesh of elements before any "o" or "g": the mesh's stem
    bool uvNames;
};

// Writes the glb, whole or absent, with the reports of writeUvTiles; the
// binary chunk streamed to its place, each primitive's data in order. False
// when the source cannot be read as the plan found it, or at a stop.
// warnings: as the unpacked mesh's material file would lack them.
bool writeGlb(const SplitJob& job, const CutPlan& plan, const GlbJob& glb, UnpackWarnings* warnings);

}  // namespace varnock
