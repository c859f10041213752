// The unpacked mesh: one mesh in place of a mesh of tiles, for formats and
// engines without them, from a plan made with unpacking (cut_plan.h).
//
// Every line stays where it is, but: each element's texture corners are
// moved into [0, 1) by its tile's corner (a coordinate used by elements of
// several tiles written once for each, right after one another); its
// material M becomes M_1001 (uvNames: M_u0_v0), "default_1001" where it has
// none; the mesh names only its new material file, at its first "mtllib"
// (or ahead of its first element); free-form statements are left out. An
// element of no tile keeps its material and its coordinates. Lines end in
// CR LF. The material file holds each such material with the statements of
// M from the mesh's material files (read beside the mesh).
#pragma once

#include <string>
#include <vector>

#include "tiles/cut/cut_plan.h"
#include "tiles/unpack/material_file.h"
#include "tiles/files/batch_report.h"
#include "tiles/files/tile_file.h"
#include "tiles/walk/job.h"
#include "tiles/walk/source_pass.h"

namespace varnock {

struct UnpackJob {
    const char* meshName;       // the unpacked mesh's file name, after the job's output prefix
    const char* materialsName;  // its material file's
    const char* libraryFolder;  // the prefix of the mesh's own material files: the mesh's folder
    bool uvNames;
};

// What the material file lacks: the mesh's material files that could not be
// read, and the materials that none of them holds.
struct UnpackWarnings {
    std::vector<std::string> unreadLibraries;
    std::vector<std::string> missingMaterials;
};

// Writes both files, each whole or absent, with the reports of writeUvTiles
// (the mesh, then its material file). False when the source cannot be read
// as the plan found it, or at a stop.
bool writeUnpacked(const SplitJob& job, const CutPlan& plan, const UnpackJob& unpack, UnpackWarnings* warnings);

// How the first file of an unpacking is written from the open source: false
// where the source cannot be read as the plan found it (*failed: the file
// whose read failed, the source with EIO unless the walk says otherwise);
// *stopped at a stop.
struct UnpackWalk {
    void* context;
    bool (*walk)(void* context, std::FILE* source, PassProgress* pass, TileFile* file, bool* stopped,
                 FailedRead* failed);
};

enum class UnpackedFile {
    failed,      // the source could not be opened or read, or the call was stopped
    notWritten,  // the file could not be made or written (reported)
    written,
};

// Writes the file name of an unpacking (the unpacked mesh, or its glb): the
// source opened, the file made at *path (which outlives it) through out, the
// walk run, and the file put in place whole or removed, with the reports of
// writeUvTiles.
UnpackedFile writeUnpackedFile(const SplitJob& job, const char* name, BufferedTileFile* out, Path* path,
                               const UnpackWalk& walk);

// Opens one of the unpacking's files at *path, which outlives it; reports
// writing, and cannotCreate where it cannot be opened.
bool openUnpackOutput(const SplitJob& job, const char* name, Path* path, BufferedTileFile* out);

// Closes a complete file and reports it; whether it was written.
bool closeUnpackOutput(const SplitJob& job, const char* name, BufferedTileFile* out);

// Reads the mesh's material files (libraries, after folder) into materials;
// those that cannot be read go to warnings.
void readMaterialFiles(const std::vector<std::string>& libraries, const char* folder, Materials* materials,
                       UnpackWarnings* warnings);

}  // namespace varnock
