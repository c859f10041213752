#include "tiles/uv_tiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file_faults.h"
#include "reference/reference_split.h"
#include "tiles/text/text_source.h"
#include "tiles/files/tile_writers.h"
#include "support.h"

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using varnock::TexCoord;
using namespace std::string_literals;

namespace {

using faulty::Faults;
using faulty::split;
using faulty::splitWithFaults;
using faulty::tileMesh;
using faulty::tileModels;

unsigned draw(std::mt19937& random) { return static_cast<unsigned>(random()); }

// A mesh in the manner of an exported OBJ, with the awkward lines a real one
// may hold: coordinates on tile edges, lines that only look like coordinates,
// long lines, NUL bytes, odd line ends.
std::string makeMesh(unsigned seed, const char* lineEnd, bool odd) {
    std::mt19937 random(seed);
    const char* values[] = {"0.25", "0.5", "1.0", "0.99999999", "0.9999999", "-0.0", "1.5",
                            "2.75", "0", "3.0078125", "1e-3", "0.0078125", "12.5", "-0.5",
                            "0.250000", "1.999999", "0.000000", "15.999999", "16.000000", "2.500000e1"};
    std::string mesh = "# mesh " + std::to_string(seed) + lineEnd + "mtllib output.mtl" + lineEnd;
    for (int i = 0; i < 40; ++i) {
        mesh += "v " + std::to_string(i) + ".5 -1.25 3" + lineEnd;
    }
    for (int i = 0; i < 60; ++i) {
        mesh += std::string("vt ") + values[draw(random) % 20] + " " + values[draw(random) % 20];
        if (draw(random) % 5 == 0) mesh += " 0.0";
        mesh += lineEnd;
        if (odd && draw(random) % 8 == 0) {
            const char* extras[] = {"  vt 1 1", "VT 2 2", "vt", "vt x", "vt 0.5", "vtx 3 3",
                                    "\tvt 4 4", "vt 0.5 0.5\r", "v\0t 1 1", "vt nan 0.5"};
            std::size_t pick = draw(random) % 10;
            mesh += std::string(extras[pick], pick == 8 ? 8 : std::strlen(extras[pick]));
            mesh += lineEnd;
        }
    }
    mesh += std::string("vn 0 0 1") + lineEnd + "g part" + lineEnd + "usemtl skin" + lineEnd;
    for (int i = 0; i < 30; ++i) {
        mesh += "f " + std::to_string(i + 1) + "/" + std::to_string(i + 1) + "/1 2/2/1 3/3/1" + lineEnd;
    }
    if (odd) {
        mesh += std::string(700, 'c') + "vt 0.25 0.25" + std::string(400, 'd') + lineEnd;
        mesh += std::string(511, 'e') + "vt 0.5 0.75" + lineEnd;
        mesh += "nul\0byte"s + lineEnd + "\r" + lineEnd + "lone\rcr" + lineEnd;
        mesh += "vt 0.125 0.875";  // last line without a line end
    }
    return mesh;
}

struct Expected {
    std::string messages;
    std::map<std::string, std::string> files;  // name to bytes; a later tile of the same name wins
    TexCoord last;
};

std::string tileName(int u, int v, bool udim) {
    return udim ? "tile_" + std::to_string(1001 + u + 10 * v) + ".obj"
                : "tile_u" + std::to_string(u) + "_v" + std::to_string(v) + ".obj";
}

Expected expectedSplit(const std::string& raw, const std::string& prefix, bool udim, TexCoord last) {
    Expected e;
    e.messages = "Opening file:" + prefix + "output.obj\n";
    for (auto [u, v] : reference::occupiedTiles(raw, &last)) {
        std::string name = tileName(u, v, udim);
        e.messages += "writing: " + prefix + name + "\n";
        e.files[name] = reference::tileFile(raw, u, v, &last);
    }
    e.last = last;
    return e;
}

// Writes raw as the source in prefix, splits it, and checks the messages, the
// folder's files, their bytes and lastTexCoord against the model's expected
// split of it (from the current lastTexCoord, unless given). Returns the
// model's tile files.
std::map<std::string, std::string> splitMatchesTheModel(const std::string& prefix, const std::string& raw, bool udim,
                                                         const Expected* given = nullptr) {
    support::writeFile(prefix + "output.obj", raw);
    Expected expected = given != nullptr ? *given : expectedSplit(raw, prefix, udim, varnock::lastTexCoord);
    EXPECT_EQ(split(prefix, udim), expected.messages);
    std::string list = "output.obj ";
    for (const auto& file : expected.files) list += file.first + " ";
    EXPECT_EQ(support::listDir(prefix), list);
    for (const auto& [name, bytes] : expected.files) {
        std::string written = support::readFile(prefix + name);
        auto difference = std::mismatch(written.begin(), written.end(), bytes.begin(), bytes.end());
        EXPECT_TRUE(written == bytes) << prefix + name << " differs at byte " << (difference.first - written.begin());
    }
    EXPECT_EQ(std::memcmp(&varnock::lastTexCoord, &expected.last, sizeof(TexCoord)), 0);
    return expected.files;
}

class UvTiles : public testing::Test {
protected:
    void SetUp() override { varnock::lastTexCoord = TexCoord{0.0f, 0.0f, 0, 0}; }
    void TearDown() override {
        varnock::hostTuning.batch = varnock::maxUvTileBatch;
        varnock::hostTuning.writers = -1;
        varnock::hostTuning.readers = -1;
    }
};

// Batches of one tile, of a few and of the most there are: each gives the
// files of one pass per tile.
const int batchSizes[] = {1, 3, varnock::maxUvTileBatch};

// The pass writing the tile files itself, and writer threads fewer than the
// files, so that one writes several.
const int writerCounts[] = {0, 2};

TEST_F(UvTiles, SplitMatchesTheModel) {
    int round = 0;
    for (const char* lineEnd : {"\n", "\r\n"}) {
        for (bool odd : {false, true}) {
            for (bool udim : {true, false}) {
                for (int batch : batchSizes) {
                    for (int writers : writerCounts) {
                        varnock::hostTuning.batch = batch;
                        varnock::hostTuning.writers = writers;
                        std::string prefix = support::scratchDir("." + std::to_string(round));
                        std::string raw = makeMesh(static_cast<unsigned>(round++ / 6), lineEnd, odd);
                        EXPECT_GT(splitMatchesTheModel(prefix, raw, udim).size(), 4u);
                    }
                }
            }
        }
    }
}

// Lines that keep values of the line before, in a batch: each tile reads
// them from its own coordinate, which its own lines and the collapsed ones
// before left. Where such a line comes first, every tile starts from where
// the one before ended.
TEST_F(UvTiles, LinesThatKeepValuesReadEachTilesOwnCoordinate) {
    const std::string meshes[] = {
        "vt 0.5 0.5\nvt 1.5\nvt 0.25 1.5\nvt 1.5\nvt\nvt x\nvt 0.5 1.5\nvt 2.5\nvt 1.25 0.5\n",
        "vt 1.5\nvt 0.5 0.5\nvt 0.5 1.5\nvt 1.5\n",
        "vt\nvt 0.5\nvt 1.5\n",
    };
    int round = 0;
    for (const std::string& raw : meshes) {
        for (int batch : batchSizes) {
            for (TexCoord start : {TexCoord{0.0f, 0.0f, 0, 0}, TexCoord{1.5f, 1.5f, 1, 1}}) {
                varnock::hostTuning.batch = batch;
                varnock::lastTexCoord = start;
                std::string prefix = support::scratchDir("." + std::to_string(round++));
                EXPECT_GE(splitMatchesTheModel(prefix, raw, false).size(), 2u) << raw;
            }
        }
    }
}

// Megabytes of a mesh as exporters write it, six decimals a value, with lines
// that keep part of the last coordinate among them, so that such lines fall
// at every distance from the ends of the reader's blocks; at each vector level.
// Each line end a test of its own, so that the runs can share the cores.
class UvTilesLarge : public UvTiles, public testing::WithParamInterface<const char*> {};

TEST_P(UvTilesLarge, LargeMeshMatchesTheModelAcrossBlocks) {
    const char* partial[] = {"vt", "vt 0.5", "vt 0.250000", "vt 1.500000 x", "vt 0.250000 0.750000 0.5",
                             "vt 16.000000 0.500000", "vt 0.9999999 0.500000", "vt 1.250000\t0.500000"};
    int round = 0;
    const char* lineEnd = GetParam();
    std::mt19937 random(77);
    std::string raw;
    while (raw.size() < (std::size_t{5} << 19)) {
        for (int i = 0; i < 300; ++i) raw += "v 1.000000 -2.500000 0.125000" + std::string(lineEnd);
        int tile = static_cast<int>(draw(random) % 3);
        for (int i = 0; i < 400; ++i) {
            char line[64];
            if (draw(random) % 29 == 0) {
                std::snprintf(line, sizeof line, "%s", partial[draw(random) % 8]);
            } else {
                std::snprintf(line, sizeof line, "vt %d.%06u %d.%06u", tile == 1 ? 1 : 0, draw(random) % 1000000,
                              tile == 2 ? 1 : 0, draw(random) % 1000000);
            }
            raw += line + std::string(lineEnd);
        }
        for (int i = 0; i < 300; ++i) raw += "f 1/1/1 2/2/2 3/3/3" + std::string(lineEnd);
    }
    for (varnock::VectorLevel level : {varnock::VectorLevel::build, varnock::bestVectorLevel()}) {
        varnock::useVectorLevel(level);
        varnock::hostTuning.batch = level == varnock::VectorLevel::build ? 2 : varnock::maxUvTileBatch;
        varnock::hostTuning.writers = level == varnock::VectorLevel::build ? 1 : 3;
        std::string prefix = support::scratchDir(".large" + std::to_string(round++));
        EXPECT_GE(splitMatchesTheModel(prefix, raw, true).size(), 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(LineEnds, UvTilesLarge, testing::Values("\n", "\r\n"));

// A mesh of some stretches whose lines all set both values, read by several
// threads side by side: own lines longer and shorter than their collapsed
// text, lines of over 511 characters across the stretches' ends, CR LF, LF
// and bare CRs mixed, and the text ended by a Ctrl-Z or by a last line with
// no line end; each as one reader writes it.
std::atomic<int> tileNamesRemoved{0};

// Counts the removals of a tile file's own name (not of a temporary one).
bool countingRemove(const char* path) {
    std::string name = std::filesystem::path(path).filename().string();
    if (name.rfind("tile_", 0) == 0 && name.find(".varnock-") == std::string::npos) ++tileNamesRemoved;
    return varnock::systemFileCalls.remove(path);
}

TEST_F(UvTiles, StretchesReadSideBySideMatchTheModel) {
    std::mt19937 random(2026);
    const char* values[] = {"0.250000", "-0.0", "10.5", "1e-3"};
    std::string raw;
    while (raw.size() < (std::size_t{17} << 19)) {
        unsigned kind = draw(random) % 40;
        const char* end = draw(random) % 3 == 0 ? "\n" : "\r\n";
        if (kind == 0) {
            raw += "g " + std::string(400 + draw(random) % 1800, 'x') + end;  // pieces of 511
        } else if (kind == 1) {
            raw += "# a bare\rCR" + std::string(end);
        } else if (kind < 20) {
            raw += std::string("vt ") + values[draw(random) % 4] + " " + values[draw(random) % 4] +
                   (draw(random) % 7 == 0 ? " 0.5" : "") + end;
        } else {
            raw += "f 1/1/1 2/2/2 3/3/3" + std::string(end);
        }
    }
    // the scan too reads in stretches, but leaves a text with a Ctrl-Z or a
    // line that keeps a value to one reader; so does the write pass with the latter
    std::string faces;
    std::string afterTextEnd;
    while (faces.size() < (std::size_t{5} << 19)) faces += "f 1/1/1 2/2/2 3/3/3\r\n";
    while (afterTextEnd.size() < (std::size_t{5} << 19)) afterTextEnd += "vt 3.5 3.5\n";
    const struct {
        std::string ending;
        int readers;
        int writers;
        int fillers;
        std::size_t tiles;
    } rounds[] = {
        // the last coordinate, in the tile written last, is what the split ends with
        {"vt 10.5 10.5", 2, 1, 2, 4},
        {"vt 10.5 0.5\n\x1a" + afterTextEnd, 4, 3, 4, 4},  // stretches past the text's end
        {faces + "vt 1.5\n" + faces, 3, 2, 0, 5},         // u 1.5 keeps the v before it
        {"vt 10.5 10.5\n" + faces, 4, 3, 4, 4},           // no coordinate in the last stretches
        // a line longer than a stretch's read past its end: the batch begun side by side is written again by one reader
        {"# " + std::string(std::size_t{11} << 17, 'x') + "\nvt 10.5 0.5\n\x1a" + afterTextEnd, 4, 3, 4, 4},
    };
    int round = 0;
    std::string prefix;
    for (const auto& r : rounds) {
        varnock::hostTuning.readers = r.readers;
        varnock::hostTuning.writers = r.writers;
        varnock::lastTexCoord = TexCoord{0.0f, 0.0f, 0, 0};
        prefix = support::scratchDir("." + std::to_string(round++));
        EXPECT_EQ(splitMatchesTheModel(prefix, raw + r.ending, false).size(), r.tiles) << "round " << round;
        EXPECT_EQ(varnock::hostWriterCounts().fillers, r.fillers) << "round " << round;
    }
    // the batch written again keeps each older tile file until its new one is
    // complete: the folder's tile names are only ever traded, never removed
    tileNamesRemoved = 0;
    varnock::fileCalls.remove = countingRemove;
    varnock::lastTexCoord = TexCoord{0.0f, 0.0f, 0, 0};
    splitMatchesTheModel(prefix, raw + rounds[4].ending, false);
    varnock::fileCalls = varnock::systemFileCalls;
    EXPECT_EQ(tileNamesRemoved.load(), 0);
}

// Tiles whose own lines are longer than their collapsed text (u or v of 10
// and more, negative zero) next to tiles whose lines are not, over many
// blocks: own lines of either kind fall across the ends of the blocks that
// the tile files share, in files written straight from the shared block and
// in files put together apart from it.
struct LengthsMesh {
    const char* lineEnd;
    unsigned seed;
};

// Each mesh a test of its own, so that the runs can share the cores.
class UvTilesLengths : public UvTiles, public testing::WithParamInterface<LengthsMesh> {};

TEST_P(UvTilesLengths, OwnLinesOfOtherLengthsMatchTheModelAcrossBlocks) {
    // the first two of each length, the others longer or keeping a value
    const char* lines[] = {"vt 0.250000 0.500000", "vt 1.750000 0.125000", "vt -0.0 0.5", "vt 10.500000 0.250000",
                           "vt 0.500000 12.000000", "vt 1.5", "vt 123.25 0.5e1"};
    const char* lineEnd = GetParam().lineEnd;
    unsigned seed = GetParam().seed;
    std::mt19937 random(seed);
    std::string raw = "vt 0.250000 0.500000" + std::string(lineEnd);  // batches of many tiles
    // stretches of about a block with lines of one length only, and short ones with all kinds,
    // so that a tile's file changes from one way of writing to the other at some block ends
    for (bool oneLength = true; raw.size() < (std::size_t{3} << 20); oneLength = !oneLength) {
        std::size_t kinds = oneLength ? 2 : 7;
        std::size_t stretchEnd = raw.size() + (oneLength ? 300000 + draw(random) % 400000 : 5000 + draw(random) % 50000);
        while (raw.size() < stretchEnd) {
            raw += "v " + std::string(draw(random) % 40, '1') + lineEnd;
            for (int i = 0, n = static_cast<int>(draw(random) % 30); i < n; ++i) {
                raw += lines[draw(random) % kinds] + std::string(lineEnd);
            }
        }
    }
    const struct {
        int batch;
        int writers;
    } ways[] = {{1, 0}, {varnock::maxUvTileBatch, 0}, {varnock::maxUvTileBatch, 3}};
    std::string prefix = support::scratchDir(".lengths");
    const Expected expected = expectedSplit(raw, prefix, false, TexCoord{0.0f, 0.0f, 0, 0});
    for (auto way : ways) {
        varnock::hostTuning.batch = way.batch;
        varnock::hostTuning.writers = way.writers;
        for (const auto& entry : std::filesystem::directory_iterator(prefix)) std::filesystem::remove(entry);
        EXPECT_GE(splitMatchesTheModel(prefix, raw, false, &expected).size(), 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(Meshes, UvTilesLengths,
                         testing::Values(LengthsMesh{"\n", 5u}, LengthsMesh{"\n", 6u}, LengthsMesh{"\r\n", 5u},
                                         LengthsMesh{"\r\n", 6u}));

// A line that keeps the last coordinate, right after a coordinate whose
// parse was put off, where the reader moves on to its next block: the put-off
// parse must read the coordinate, not what the block holds there by then.
TEST_F(UvTiles, PutOffParseSurvivesTheEndOfABlock) {
    int round = 0;
    for (std::string lineEnd : {"\n", "\r\n"}) {
        // what takes the old place of the coordinates in the block: text that
        // would parse into tiles of its own
        std::string filler = "v 7.000000 7.000000 7.000000" + lineEnd;
        std::string raw;
        while (raw.size() < (std::size_t{1} << 20) - 3000) raw += filler;
        for (int i = 0; i < 200; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "vt 0.%06d 0.%06d", 100000 + i * 3217, 900000 - i * 1999);
            raw += line + lineEnd + "vt" + lineEnd;
        }
        while (raw.size() < (std::size_t{5} << 19)) raw += filler;
        raw += "vt 1.500000 0.500000" + lineEnd;

        std::string prefix = support::scratchDir(".putoff" + std::to_string(round++));
        splitMatchesTheModel(prefix, raw, true);
        EXPECT_EQ(support::listDir(prefix), "output.obj tile_1001.obj tile_1002.obj ");
    }
}

// Lines that keep part of the last coordinate, right after one that a pass
// took in a run of coordinates of the commonest form: they must see that
// coordinate, in the scan (where a stale one marks another tile) and in the
// file of its tile (where the line stays with the values it inherits).
TEST_F(UvTiles, LinesThatKeepTheLastValueSeeTheRunBeforeThem) {
    int round = 0;
    for (std::string lineEnd : {"\n", "\r\n"}) {
        std::string filler;
        while (filler.size() < 2000) filler += "v 0.100000 0.200000 0.300000" + lineEnd;
        std::string raw = filler + "vt 2.500000 3.500000" + lineEnd + "vt 2.75" + lineEnd + "vt 0.5" + lineEnd + filler;
        std::string prefix = support::scratchDir(".keep" + std::to_string(round++));
        splitMatchesTheModel(prefix, raw, false);
        EXPECT_EQ(support::listDir(prefix), "output.obj tile_u0_v3.obj tile_u2_v3.obj ");
        EXPECT_NE(support::readFile(prefix + "tile_u2_v3.obj").find("vt 2.750000 3.500000\r\n"), std::string::npos);
    }
}

TEST_F(UvTiles, WritesTheExampleTilesExactly) {
    std::string prefix = support::scratchDir();
    support::writeFile(prefix + "output.obj",
                       "v 0 0 0\nvt 0.25 0.75\nvt 1.0 0.5\r\nvt -0.0 0.9999999 7\n"
                       "  vt 3 3\nf 1/1 1/2 1/3\n");
    EXPECT_EQ(split(prefix, true), "Opening file:" + prefix + "output.obj\nwriting: " + prefix +
                                       "tile_1001.obj\nwriting: " + prefix + "tile_1002.obj\n");
    EXPECT_EQ(support::readFile(prefix + "tile_1001.obj"),
              "v 0 0 0\r\nvt 0.250000 0.750000\r\nvt 0.000000 0.000000\r\n"
              "vt -0.000000 1.000000\r\n  vt 3 3\r\nf 1/1 1/2 1/3\r\n");
    EXPECT_EQ(support::readFile(prefix + "tile_1002.obj"),
              "v 0 0 0\r\nvt 0.000000 0.000000\r\nvt 1.000000 0.500000\r\n"
              "vt 0.000000 0.000000\r\n  vt 3 3\r\nf 1/1 1/2 1/3\r\n");
}

TEST_F(UvTiles, VisitsUOuterAndVInner) {
    std::string prefix = support::scratchDir();
    support::writeFile(prefix + "output.obj", "vt 1.5 0.5\nvt 0.5 1.5\nvt 0.5 0.5\n");
    EXPECT_EQ(split(prefix, true), "Opening file:" + prefix + "output.obj\n" + "writing: " + prefix +
                                       "tile_1001.obj\nwriting: " + prefix + "tile_1011.obj\n" +
                                       "writing: " + prefix + "tile_1002.obj\n");
}

TEST_F(UvTiles, LaterTileReplacesTheFileOfACollidingUdimNumber) {
    std::string prefix = support::scratchDir();
    support::writeFile(prefix + "output.obj", "vt 0.5 1.5\nvt 10.5 0.5\n");
    std::string path = prefix + "tile_1011.obj";
    EXPECT_EQ(split(prefix, true), "Opening file:" + prefix + "output.obj\nwriting: " + path +
                                       "\nwriting: " + path + "\n");
    EXPECT_EQ(support::readFile(path), "vt 0.000000 0.000000\r\nvt 10.500000 0.500000\r\n");
}

TEST_F(UvTiles, CoordinatesOutsideTheGridMarkNothing) {
    std::string prefix = support::scratchDir();
    support::writeFile(prefix + "output.obj",
                       "vt 512 0\nvt 0 512\nvt -0.0000001 0\nvt 1e39 0\nvt -1e39 0\nvt nan 0\n"
                       "vt inf 0\nvt 0 -inf\nvt 3e9 0\nvt 511.999 511.5\n");
    EXPECT_EQ(split(prefix, false), "Opening file:" + prefix + "output.obj\nwriting: " + prefix +
                                        "tile_u511_v511.obj\n");
    std::string collapsed = "vt 0.000000 0.000000\r\n";
    std::string expected;
    for (int i = 0; i < 9; ++i) expected += collapsed;
    expected += "vt 511.998993 511.500000\r\n";
    EXPECT_EQ(support::readFile(prefix + "tile_u511_v511.obj"), expected);
}

TEST_F(UvTiles, EmptySourceOrOneWithoutCoordinatesWritesNoTile) {
    for (const char* raw : {"", "v 1 2 3\nf 1 1 1\n", "\x1avt 0.5 0.5\n"}) {
        std::string prefix = support::scratchDir(std::to_string(std::strlen(raw)));
        support::writeFile(prefix + "output.obj", raw);
        EXPECT_EQ(split(prefix, true), "Opening file:" + prefix + "output.obj\n");
        EXPECT_EQ(support::listDir(prefix), "output.obj ");
    }
}

}  // namespace
