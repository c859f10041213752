// A whole split, scan and write pass on a source file, against the reference
// model of one pass per tile: the tile files and the last coordinate must
// match it, at every vector level, in batches of two tiles and of all.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reference/reference_split.h"
#include "tiles/text/text_source.h"
#include "tiles/uv_tiles.h"

namespace {

std::string folder() {
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() / ("varnock-fuzz-" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(p);
        std::freopen("/dev/null", "w", stdout);  // the passes' messages
        return p + "/";
    }();
    return path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string raw(reinterpret_cast<const char*>(data), size);
    varnock::TexCoord start{0.5f, 0.5f, 0, 0};
    varnock::TexCoord last = start;
    auto tiles = reference::occupiedTiles(raw, &last);
    if (tiles.size() > 8) return 0;  // bound the files written per input

    std::vector<std::string> expected;
    for (auto [u, v] : tiles) expected.push_back(reference::tileFile(raw, u, v, &last));

    std::string prefix = folder();
    for (varnock::VectorLevel level : {varnock::VectorLevel::build, varnock::bestVectorLevel()}) {
        varnock::useVectorLevel(level);
        // batches of fewer tiles than there are, written by the pass itself;
        // all in one, by fewer writer threads than files
        varnock::hostTuning.batch = level == varnock::VectorLevel::build ? 2 : varnock::maxUvTileBatch;
        varnock::hostTuning.writers = level == varnock::VectorLevel::build ? 0 : 3;
        for (const auto& entry : std::filesystem::directory_iterator(prefix)) std::filesystem::remove(entry.path());
        { std::ofstream(prefix + "output.obj", std::ios::binary) << raw; }
        varnock::lastTexCoord = start;
        varnock::scanUvTiles(prefix.c_str());
        varnock::writeUvTiles(prefix.c_str(), false);
        if (std::memcmp(&varnock::lastTexCoord, &last, sizeof last) != 0) std::abort();
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            auto [u, v] = tiles[i];
            std::string name = prefix + "tile_u" + std::to_string(u) + "_v" + std::to_string(v) + ".obj";
            if (readFile(name) != expected[i]) std::abort();
        }
    }
    return 0;
}
