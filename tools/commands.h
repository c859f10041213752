// The tool's commands, each over the meshes of its command line. Each
// returns the exit status: 0 done, 1 a mesh or a tile file failed, 2 names
// that would clash or overwrite a mesh (nothing written), 3 a check found
// faces that a split breaks or a cut found elements in no tile, 130
// interrupted; over many meshes, the worst.
#pragma once

#include <string>
#include <vector>

#include "console.h"

namespace tool {

constexpr int exitFailed = 1;
constexpr int exitUsage = 2;
constexpr int exitFindings = 3;
constexpr int exitInterrupted = 130;

// The worse of two exit statuses.
int worse(int a, int b);

// The meshes that the arguments name, with their patterns expanded; each
// pattern that matches nothing is reported, and *status made worse.
std::vector<std::string> meshesOf(const Session& session, const std::vector<std::string>& arguments, int* status);

struct SplitOptions {
    std::string out;     // the folder of every mesh's tile files; empty: each mesh's own folder
    std::string format;  // the tile names, with {udim}, {u}, {v} and {stem}
    bool quiet;          // no progress line
    bool cut;            // each file only its tile's elements and the vertex lines they use
    bool unit;           // each file's texture coordinates moved by its tile's corner into [0, 1)
};

// Each command runs in the session given: its news goes to the session's
// voice, and it stops when the session's stop is set.
int runSplit(const Session& session, const std::vector<std::string>& meshes, const SplitOptions& options);
// One unpacked mesh for each mesh: STEM.unpacked.obj and STEM.unpacked.mtl,
// or where glb STEM.unpacked.glb.
int runUnpack(const Session& session, const std::vector<std::string>& meshes, const std::string& out, bool uvNames,
              bool quiet, bool glb = false);
int runTiles(const Session& session, const std::string& mesh, bool json);
// picture: a PNG of the layout of the one mesh, where not empty.
int runCheck(const Session& session, const std::vector<std::string>& meshes, bool json, const std::string& picture);

}  // namespace tool
