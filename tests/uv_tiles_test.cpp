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
#include "tiles/text_source.h"
#include "tiles/tile_writers.h"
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
        varnock::uvTileBatch = varnock::maxUvTileBatch;
        varnock::uvTileWriters = -1;
        varnock::uvTileReaders = -1;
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
                        varnock::uvTileBatch = batch;
                        varnock::uvTileWriters = writers;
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
                varnock::uvTileBatch = batch;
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
        varnock::uvTileBatch = level == varnock::VectorLevel::build ? 2 : varnock::maxUvTileBatch;
        varnock::uvTileWriters = level == varnock::VectorLevel::build ? 1 : 3;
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
    };
    int round = 0;
    for (const auto& r : rounds) {
        varnock::uvTileReaders = r.readers;
        varnock::uvTileWriters = r.writers;
        varnock::lastTexCoord = TexCoord{0.0f, 0.0f, 0, 0};
        std::string prefix = support::scratchDir("." + std::to_string(round++));
        EXPECT_EQ(splitMatchesTheModel(prefix, raw + r.ending, false).size(), r.tiles) << "round " << round;
        EXPECT_EQ(varnock::lastTileWriterCounts().fillers, r.fillers) << "round " << round;
    }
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
        varnock::uvTileBatch = way.batch;
        varnock::uvTileWriters = way.writers;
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

TEST_F(UvTiles, MissingSourceIsReportedAndWritesNothing) {
    std::string prefix = support::scratchDir();
    support::startCapture();
    EXPECT_FALSE(varnock::scanUvTiles(prefix.c_str()));
    EXPECT_TRUE(varnock::writeUvTiles(prefix.c_str(), true));
    EXPECT_EQ(support::endCapture(), "\nCannot open the file: " + prefix + "output.obj");
    EXPECT_EQ(support::listDir(prefix), "");
}

TEST_F(UvTiles, SourceRemovedAfterTheScanStopsTheWritePass) {
    std::string prefix = support::scratchDir();
    support::writeFile(prefix + "output.obj", "vt 0.5 0.5\nvt 1.5 0.5\n");
    support::startCapture();
    EXPECT_TRUE(varnock::scanUvTiles(prefix.c_str()));
    std::filesystem::remove(prefix + "output.obj");
    EXPECT_FALSE(varnock::writeUvTiles(prefix.c_str(), true));
    EXPECT_EQ(support::endCapture(), "Opening file:" + prefix + "output.obj\nwriting: " + prefix +
                                         "tile_1001.obj\n\nCannot open the file: " + prefix +
                                         "output.obj");
    EXPECT_EQ(support::listDir(prefix), "");
}

TEST_F(UvTiles, TileThatCannotBeCreatedIsReportedAndSkipped) {
    std::string prefix = support::scratchDir();
    support::writeFile(prefix + "output.obj", "vt 0.5 0.5\nvt 1.5 0.5\n");
    std::filesystem::create_directory(prefix + "tile_1001.obj");  // a folder takes its name
    EXPECT_EQ(split(prefix, true), "Opening file:" + prefix + "output.obj\nwriting: " + prefix +
                                       "tile_1001.obj\n\nCannot create the file: " + prefix +
                                       "tile_1001.obj" + "writing: " + prefix + "tile_1002.obj\n");
    EXPECT_EQ(support::readFile(prefix + "tile_1002.obj"),
              "vt 0.000000 0.000000\r\nvt 1.500000 0.500000\r\n");
}

TEST_F(UvTiles, PathsOver255CharactersAreNeverOpened) {
    std::string base = support::scratchDir();
    // Prefixes of 245 and 246 characters padded with "./" steps, so that the
    // folder they name stays within the system's own path limit.
    for (std::size_t length : {std::size_t{245}, std::size_t{246}}) {
        std::string folder = base + ((length - base.size()) % 2 == 0 ? "d" : "dd");
        std::filesystem::create_directories(folder);
        std::string prefix = folder + support::separator;
        while (prefix.size() < length) prefix += std::string(".") + support::separator;
        ASSERT_EQ(prefix.size(), length);
        support::writeFile(prefix + "output.obj", "vt 0.5 0.5\n");
        std::string messages = split(prefix, true);
        if (length == 245) {
            // the source path has 255 characters; "tile_1001.obj" makes 258
            EXPECT_EQ(messages, "Opening file:" + prefix + "output.obj\nwriting: " + prefix +
                                    "tile_1001.obj\n\nCannot create the file: " + prefix +
                                    "tile_1001.obj");
        } else {
            EXPECT_EQ(messages, "\nCannot open the file: " + prefix + "output.obj");
        }
        EXPECT_EQ(support::listDir(folder + support::separator), "output.obj ");
    }
}

TEST_F(UvTiles, FailedReadsAndWritesLeaveEachTileCompleteOrAbsent) {
    const std::string raw = tileMesh(3);
    const char* names[] = {"tile_1001.obj", "tile_1002.obj", "tile_1003.obj"};
    const std::vector<std::string> model = tileModels(raw, 3);
    ASSERT_GT(model[0].size(), std::size_t{1} << 19);

    enum class Failing { read, write, close, replace, cut };
    const struct {
        Failing what;
        int stream;        // the source stream or the tile file, from 1
        std::size_t at;
        int failedTile;    // 0-based; -1: the scan
    } cases[] = {
        {Failing::read, 1, 0, -1},          // the scan's first read
        {Failing::read, 1, 1200000, -1},    // the scan, in its second read
        {Failing::read, 2, 0, 0},           // the first tile's pass
        {Failing::read, 2, 1200000, 0},
        {Failing::write, 2, 0, 1},          // the second tile file's first write
        {Failing::write, 2, 700000, 1},     // within its second block
        {Failing::write, 3, model[2].size() - 1, 2},  // its last byte
        {Failing::close, 1, 0, 0},
        {Failing::replace, 0, 0, 1},        // the second, complete, cannot be put in place
        {Failing::cut, 3, 0, 2},            // the third, over a larger file, cannot be cut to its length
    };
    int round = 0;
    for (int writers : writerCounts) {
        for (const auto& c : cases) {
            varnock::uvTileWriters = writers;
            std::string prefix = support::scratchDir("." + std::to_string(round++));
            std::string older = "an older tile file";
            if (c.what == Failing::cut) older.resize(model[c.failedTile].size() + 5000, 'x');
            support::writeFile(prefix + names[c.failedTile < 0 ? 0 : c.failedTile], older);
            Faults given;
            if (c.what == Failing::read) given.readStream = c.stream, given.readAt = c.at;
            if (c.what == Failing::write) given.writeStream = c.stream, given.writeAt = c.at;
            if (c.what == Failing::close) given.closeStream = c.stream;
            if (c.what == Failing::cut) given.cutStream = c.stream;
            if (c.what == Failing::replace) given.replaceTarget = names[c.failedTile];
            std::string messages = splitWithFaults(prefix, raw, given);

            std::string expected = "Opening file:" + prefix + "output.obj\n";
            std::string files = "output.obj ";
            if (c.what == Failing::read && c.failedTile < 0) {
                expected += "\nCannot read the file: " + prefix + "output.obj";
                files += std::string(names[0]) + " ";  // the older file: never opened
                EXPECT_TRUE(std::all_of(std::begin(varnock::uvTileGrid), std::end(varnock::uvTileGrid),
                                        [](std::uint8_t cell) { return cell == 0; }));
            }
            for (int tile = 0; c.failedTile >= 0 && tile < 3; ++tile) {
                expected += "writing: " + prefix + names[tile] + "\n";
                if (tile == c.failedTile && c.what == Failing::read) {
                    expected += "\nCannot read the file: " + prefix + "output.obj";
                    break;
                }
                if (tile == c.failedTile) {
                    expected += "\nCannot write the file: " + prefix + names[tile];
                } else {
                    files += std::string(names[tile]) + " ";
                    EXPECT_TRUE(support::readFile(prefix + names[tile]) == model[tile]) << round << ": " << names[tile];
                }
            }
            EXPECT_EQ(messages, expected) << round;
            EXPECT_EQ(support::listDir(prefix), files) << round;
        }
    }
}

// A read that fails in one of the threads that read a large mesh side by
// side ends the split as one reader's would: in the scan with no tile file
// touched, in the write pass with every file of the batch gone.
TEST_F(UvTiles, FailedReadOfAStretchEndsThePassAsOneReadersWould) {
    std::string raw;
    while (raw.size() < (std::size_t{6} << 20)) raw += tileMesh(3);
    const char* names[] = {"tile_1001.obj", "tile_1002.obj", "tile_1003.obj"};
    const struct {
        int stream;  // streams 2 to 5 read the scan's stretches, 7 to 10 the write pass's
        bool scan;
    } cases[] = {{2, true}, {4, true}, {8, false}};
    int round = 0;
    for (const auto& c : cases) {
        varnock::uvTileReaders = 4;
        varnock::uvTileWriters = 3;
        std::string prefix = support::scratchDir("." + std::to_string(round++));
        support::writeFile(prefix + names[1], "an older tile file");
        Faults given;
        given.readStream = c.stream;
        given.readAt = 300000;
        std::string messages = splitWithFaults(prefix, raw, given);
        std::string expected = "Opening file:" + prefix + "output.obj\n";
        if (!c.scan) expected += "writing: " + prefix + names[0] + "\n";
        expected += "\nCannot read the file: " + prefix + "output.obj";
        EXPECT_EQ(messages, expected) << round;
        EXPECT_EQ(support::listDir(prefix), c.scan ? "output.obj tile_1002.obj " : "output.obj ") << round;
    }
}

// A tile file that another program holds open without allowing its deletion
// (Windows) cannot be replaced: it stands as it was, and the new one is gone.
TEST_F(UvTiles, TileFileThatCannotBeReplacedStandsAsItWas) {
    const std::string raw = tileMesh(2);
    for (int writers : writerCounts) {
        varnock::uvTileWriters = writers;
        std::string prefix = support::scratchDir("." + std::to_string(writers));
        support::writeFile(prefix + "tile_1002.obj", "an older tile file");
        Faults given;
        given.replaceTarget = "tile_1002.obj";
        given.replaceHeld = true;
        EXPECT_EQ(splitWithFaults(prefix, raw, given),
                  "Opening file:" + prefix + "output.obj\nwriting: " + prefix + "tile_1001.obj\nwriting: " + prefix +
                      "tile_1002.obj\n\nCannot create the file: " + prefix + "tile_1002.obj");
        EXPECT_EQ(support::readFile(prefix + "tile_1002.obj"), "an older tile file");
        EXPECT_EQ(support::listDir(prefix), "output.obj tile_1001.obj tile_1002.obj ");
    }
}

// Tile files put in place of older ones take their length up front where the
// system lets them: over a longer file each is cut to its own length, over
// a shorter one it grows past it.
TEST_F(UvTiles, TileFilesOverOlderOnesKeepTheirOwnLength) {
    const std::string raw = tileMesh(3);
    const char* names[] = {"tile_1001.obj", "tile_1002.obj", "tile_1003.obj"};
    const std::vector<std::string> model = tileModels(raw, 3);
    for (int writers : writerCounts) {
        varnock::uvTileWriters = writers;
        std::string prefix = support::scratchDir("." + std::to_string(writers));
        support::writeFile(prefix + names[0], std::string(model[0].size() * 2, 'x'));
        support::writeFile(prefix + names[1], std::string(model[1].size() - 1, 'x'));
        support::writeFile(prefix + names[2], std::string(model[2].size() + 1, 'x'));
        std::string expected = "Opening file:" + prefix + "output.obj\n";
        for (const char* name : names) expected += "writing: " + prefix + name + "\n";
        EXPECT_EQ(splitWithFaults(prefix, raw, Faults{}), expected);
        for (int tile = 0; tile < 3; ++tile) {
            EXPECT_TRUE(support::readFile(prefix + names[tile]) == model[tile]) << writers << ": " << names[tile];
        }
        EXPECT_EQ(support::listDir(prefix), "output.obj tile_1001.obj tile_1002.obj tile_1003.obj ");
    }
}

// A disk with room for two and a half of four tile files, written together:
// each file removed gives its room to the others, so two are kept whole.
TEST_F(UvTiles, FullDiskKeepsTheTileFilesThatFit) {
    const std::string raw = tileMesh(4);
    const char* names[] = {"tile_1001.obj", "tile_1002.obj", "tile_1003.obj", "tile_1004.obj"};
    const std::vector<std::string> model = tileModels(raw, 4);
    int round = 0;
    for (int writers : {0, 4}) {
        varnock::uvTileWriters = writers;
        std::string prefix = support::scratchDir("." + std::to_string(round++));
        Faults given;
        given.diskRoom = model[0].size() * 5 / 2;
        std::string messages = splitWithFaults(prefix, raw, given);
        std::string expected = "Opening file:" + prefix + "output.obj\n";
        std::string files = "output.obj ";
        int kept = 0;
        for (int tile = 0; tile < 4; ++tile) {
            expected += "writing: " + prefix + names[tile] + "\n";
            if (!std::filesystem::exists(prefix + names[tile])) {
                expected += "\nCannot write the file: " + prefix + names[tile];
                continue;
            }
            ++kept;
            files += std::string(names[tile]) + " ";
            EXPECT_TRUE(support::readFile(prefix + names[tile]) == model[tile]) << writers << ": " << names[tile];
        }
        EXPECT_EQ(kept, 2) << writers;
        EXPECT_EQ(messages, expected) << writers;
        EXPECT_EQ(support::listDir(prefix), files) << writers;
    }
}

#if !defined(_WIN32)
// A real fault: the file-size limit stops the larger of two tile files.
TEST_F(UvTiles, TileFileOverTheSizeLimitIsRemovedAndReported) {
    std::string prefix = support::scratchDir();
    std::string raw = "vt 0.5 0.5\n";
    for (int i = 0; i < 10000; ++i) raw += "vt 10.5 0.5\n";  // own lines of 23 bytes, collapsed 22
    support::writeFile(prefix + "output.obj", raw);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limit = old;
    limit.rlim_cur = 225000;  // tile (0, 0) has 220022 bytes, tile (10, 0) 230022
    auto handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int handles = support::openHandleCount();
    std::string messages = split(prefix, false);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, handler);
    EXPECT_EQ(support::openHandleCount(), handles);
    EXPECT_EQ(messages, "Opening file:" + prefix + "output.obj\nwriting: " + prefix + "tile_u0_v0.obj\nwriting: " +
                            prefix + "tile_u10_v0.obj\n\nCannot write the file: " + prefix + "tile_u10_v0.obj");
    EXPECT_EQ(support::listDir(prefix), "output.obj tile_u0_v0.obj ");
    TexCoord last{};
    EXPECT_TRUE(support::readFile(prefix + "tile_u0_v0.obj") == reference::tileFile(raw, 0, 0, &last));
}

// What stands at a tile's path is kept in kind: a symbolic link is followed
// and the file it names replaced, with its permissions; a named pipe is
// written into, for whoever reads it.
TEST_F(UvTiles, LinksAndPipesAtTilePathsAreKept) {
    std::string prefix = support::scratchDir();
    std::string elsewhere = support::scratchDir(".elsewhere");
    support::writeFile(elsewhere + "kept.obj", "an older tile file");
    std::filesystem::permissions(elsewhere + "kept.obj", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write);
    std::filesystem::create_symlink(std::filesystem::absolute(elsewhere + "kept.obj"), prefix + "tile_1001.obj");
    ASSERT_EQ(mkfifo((prefix + "tile_1002.obj").c_str(), 0600), 0);
    // the pipe's reader is there before the split writes, so that what it writes waits in the pipe
    int pipe = open((prefix + "tile_1002.obj").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(pipe, 0);
    support::writeFile(prefix + "output.obj", "vt 0.5 0.5\nvt 1.5 0.5\n");
    EXPECT_EQ(split(prefix, true), "Opening file:" + prefix + "output.obj\nwriting: " + prefix +
                                       "tile_1001.obj\nwriting: " + prefix + "tile_1002.obj\n");
    std::string piped;
    char bytes[256];
    for (ssize_t got = 0; (got = read(pipe, bytes, sizeof bytes)) > 0;) piped.append(bytes, static_cast<std::size_t>(got));
    close(pipe);
    EXPECT_TRUE(std::filesystem::is_symlink(prefix + "tile_1001.obj"));
    EXPECT_EQ(support::readFile(elsewhere + "kept.obj"), "vt 0.500000 0.500000\r\nvt 0.000000 0.000000\r\n");
    EXPECT_EQ(std::filesystem::status(elsewhere + "kept.obj").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(support::listDir(elsewhere), "kept.obj ");
    EXPECT_EQ(piped, "vt 0.000000 0.000000\r\nvt 1.500000 0.500000\r\n");
    EXPECT_EQ(std::filesystem::status(prefix + "tile_1002.obj").type(), std::filesystem::file_type::fifo);
}

TEST_F(UvTiles, OnlyARegularFileIsASource) {
    std::string prefix = support::scratchDir();
    std::filesystem::create_directory(prefix + "output.obj");
    EXPECT_EQ(split(prefix, true), "\nCannot open the file: " + prefix + "output.obj");
    EXPECT_EQ(support::listDir(prefix), "output.obj ");
}
#endif

TEST_F(UvTiles, UnreadableNumbersKeepTheLastCoordinateAcrossCalls) {
    std::string prefix = support::scratchDir();
    support::writeFile(prefix + "output.obj", "vt 2.5 3.5\n");
    split(prefix, true);  // the write pass leaves (2.5, 3.5) in its own tile
    EXPECT_EQ(varnock::lastTexCoord.u, 2.5f);

    support::writeFile(prefix + "output.obj", "vt\nvt 0.25\n");
    // the scan reads the bare vt as (2.5, 3.5) and the second line as (0.25, 3.5)
    EXPECT_EQ(split(prefix, true), "Opening file:" + prefix + "output.obj\nwriting: " + prefix +
                                       "tile_1031.obj\nwriting: " + prefix + "tile_1033.obj\n");
    // tile (0, 3) starts from (0.25, 3.5), the scan's last coordinate
    EXPECT_EQ(support::readFile(prefix + "tile_1031.obj"),
              "vt 0.250000 3.500000\r\nvt 0.250000 3.500000\r\n");
    // tile (2, 3) starts from there too, so neither line is its own
    EXPECT_EQ(support::readFile(prefix + "tile_1033.obj"),
              "vt 0.000000 0.000000\r\nvt 0.000000 0.000000\r\n");
}

TEST_F(UvTiles, SecondCallLeavesEarlierTilesAlone) {
    std::string prefix = support::scratchDir();
    support::writeFile(prefix + "output.obj", "vt 1.5 0.5\n");
    split(prefix, true);
    support::writeFile(prefix + "output.obj", "vt 0.5 0.5\n");
    EXPECT_EQ(split(prefix, true), "Opening file:" + prefix + "output.obj\nwriting: " + prefix +
                                       "tile_1001.obj\n");
    EXPECT_EQ(support::readFile(prefix + "tile_1002.obj"), "vt 1.500000 0.500000\r\n");
}

// A split's own job, as a tool hands it: a stop asked for at any point (before
// a batch, between two reads of one) leaves exactly the tile files reported
// written, each as the split that was not stopped wrote it, and reports every
// file it removed.
struct StopReport {
    int goOnFor;  // progress calls answered with "go on" before the stop
    int calls;
    std::vector<std::string> written;
    std::vector<std::string> removed;
    std::vector<std::string> failures;
};

bool nameByIndex(const void*, int u, int v, char* out, std::size_t size) {
    std::snprintf(out, size, "tile_u%d_v%d.obj", u, v);
    return true;
}

TEST_F(UvTiles, StopLeavesOnlyTheTileFilesReportedWritten) {
    std::string raw;
    for (int i = 0; raw.size() < (std::size_t{3} << 20); ++i) {
        raw += "v 1.0 2.0 3.0\nvt " + std::to_string(i % 5) + ".250000 " + std::to_string(i / 5 % 4) + ".750000\n";
    }
    varnock::uvTileBatch = 4;  // 20 tiles, five batches
    bool stoppedInABatch = false;
    std::map<std::string, std::string> whole;  // the files of the split that was not stopped
    for (int stopAfter : {1000, 0, 1, 3, 5, 7, 10, 13}) {
        SCOPED_TRACE(stopAfter);
        std::string prefix = support::scratchDir("." + std::to_string(stopAfter));
        support::writeFile(prefix + "output.obj", raw);
        std::string source = prefix + "output.obj";
        StopReport report{stopAfter, 0, {}, {}, {}};
        varnock::SplitReceiver receiver{
            &report, [](void*, const char*) {}, [](void*, const char*, const char*) {},
            [](void* r, const char*, const char* name) { static_cast<StopReport*>(r)->written.push_back(name); },
            [](void* r, varnock::SplitFailure failure, int, const char*, const char* name) {
                auto* seen = static_cast<StopReport*>(r);
                (failure == varnock::SplitFailure::interrupted ? seen->removed : seen->failures).push_back(name);
            },
            [](void* r, const varnock::SplitProgress&) {
                auto* seen = static_cast<StopReport*>(r);
                return seen->calls++ < seen->goOnFor;
            }};
        varnock::SplitJob job{source.c_str(), prefix.c_str(), varnock::longestSplitPath,
                              varnock::TileNaming{nullptr, nameByIndex}, receiver};
        bool scanned = varnock::scanUvTiles(job);
        bool complete = scanned && varnock::writeUvTiles(job);
        EXPECT_TRUE(report.failures.empty());
        EXPECT_EQ(complete, stopAfter == 1000);
        std::string list = "output.obj ";
        std::vector<std::string> names = report.written;
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            list += name + " ";
            std::string bytes = support::readFile(prefix + name);
            if (stopAfter == 1000) whole[name] = bytes;
            EXPECT_TRUE(bytes == whole[name]) << name;
        }
        EXPECT_EQ(support::listDir(prefix), list);
        // a stop within a batch removes all four of its files, one before it none
        EXPECT_TRUE(report.removed.empty() || report.removed.size() == 4u) << report.removed.size();
        EXPECT_EQ(report.written.size() % 4, 0u);
        stoppedInABatch = stoppedInABatch || !report.removed.empty();
        if (stopAfter == 1000) {
            EXPECT_EQ(report.written.size(), 20u);
            TexCoord start{0.0f, 0.0f, 0, 0};
            EXPECT_TRUE(whole["tile_u3_v2.obj"] == reference::tileFile(raw, 3, 2, &start));
        }
    }
    EXPECT_TRUE(stoppedInABatch);
}

}  // namespace
