// Helpers of the benchmarks: the generated meshes, the floors (plain copies
// and plain writes, in the pieces the plug-in writes), the clock and the peak
// memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace bench {

// A sculpted mesh as a modeller exports it: per vertex one v, about one vt and
// one vn line, and two triangles, in groups of chunk vertices. The texture
// coordinates spread over the given number of UDIM tiles (five per row):
// in runs, one tile per group (UV shells as they are laid out), or with the
// tile changing on every line.
void generateMesh(const std::string& path, std::uint64_t bytes, int tiles, bool crlf, bool everyLine,
                  std::uint32_t chunk);

double seconds(std::chrono::steady_clock::time_point since);

// One plain binary copy of the source: a tile file read and written with the
// least work there is.
void copyFile(const std::string& from, const std::string& to);

// A file of the given size written from a hot buffer: the writes alone.
void writeFile(const std::string& to, std::uint64_t size);

// The process's peak working set or resident size.
double peakMegabytes();

std::string readAll(const std::string& path);
std::uint64_t fileSize(const std::string& path);

extern const char* const buildName;  // native, win64 or win32

std::string tileName(int u, int v);

// The three meshes of the timed runs.
struct Mesh {
    const char* name;
    int tiles;
    bool crlf;
    bool everyLine;
};
extern const Mesh meshes[3];

}  // namespace bench
