// What the cut's, the unpacking's and the check's tests share: a job over a
// mesh in a scratch folder, its cut files or unpacked mesh, and random meshes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "tiles/cut/cut_tiles.h"
#include "tiles/unpack/unpack_mesh.h"

namespace cutting {

// The threads and chunks of every job the tests make.
extern varnock::Tuning tuning;

// Tiles named "1001.obj" ...
bool nameByUdim(const void*, int u, int v, char* out, std::size_t size);

// A job over the mesh at source, its tiles named by udim in folder, whose
// receiver hears nothing; both strings outlive it.
varnock::SplitJob silentJob(const std::string& source, const std::string& folder);

struct Cut {
    std::map<std::string, std::string> files;  // by tile, the CR LF undone
    std::vector<std::string> failures;
    varnock::CutPlan plan;
};

std::string undoCrLf(const std::string& text);

// The cut of mesh, written in a scratch folder of the test's.
Cut cut(const std::string& mesh, bool unit);

struct Unpacked {
    std::string mesh;
    std::string materials;
    varnock::UnpackWarnings warnings;
    std::uint64_t noTile;
};

// The unpacked mesh of mesh, with library as its material file where not empty.
Unpacked unpack(const std::string& mesh, const std::string& library, bool uvNames);

// A random mesh of 3000 lines: vertex lines, texture coordinates in 2 x 2 tiles
// (a few outside the grid), state lines, faces, lines and points with every
// kind of corner and of reference.
std::string randomMesh(unsigned seed);

}  // namespace cutting
