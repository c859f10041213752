// The layout picture, which counts each face's coverage per row span, against
// the plain per-pixel renderer (reference/layout_picture_reference.h): every
// pixel within a few levels of it, on small meshes of every case and on
// larger generated layouts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "cut_support.h"
#include "reference/layout_picture_reference.h"
#include "support.h"
#include "tiles/check/layout_picture.h"

namespace {

using namespace cutting;

// The most a channel of a pixel may differ from the model's.
constexpr int tolerance = 8;

struct Drawn {
    varnock::LayoutPicture fast{};
    varnock::LayoutPicture plain{};
};

void ignoreText(void*, const char*) {}
void ignoreNamed(void*, const char*, const char*) {}
void ignoreFailure(void*, varnock::SplitFailure, int, const char*, const char*) {}

// Both pictures of the mesh, its longer side about longSide pixels.
Drawn drawBoth(const std::string& mesh, int longSide) {
    std::string dir = support::scratchDir();
    support::writeFile(dir + "mesh.obj", mesh);
    std::string source = dir + "mesh.obj";
    varnock::SplitReceiver receiver{nullptr, ignoreText, ignoreNamed, ignoreNamed, ignoreFailure, nullptr};
    varnock::SplitJob job{source.c_str(), dir.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, nameByUdim}, receiver};
    job.tuning = tuning;
    varnock::MeshCheck check;
    Drawn drawn;
    EXPECT_TRUE(varnock::checkUvTiles(job, &check));
    EXPECT_TRUE(varnock::drawLayout(job, check, longSide, &drawn.fast));
    EXPECT_TRUE(reference::drawLayoutPlainly(job, check, longSide, &drawn.plain));
    return drawn;
}

// The largest difference of a channel between the two; -1 where their sizes differ.
int largestDifference(const Drawn& drawn) {
    if (drawn.fast.width != drawn.plain.width || drawn.fast.height != drawn.plain.height ||
        drawn.fast.rgb.size() != drawn.plain.rgb.size()) {
        return -1;
    }
    int largest = 0;
    for (std::size_t k = 0; k < drawn.fast.rgb.size(); ++k) {
        largest = std::max(largest, std::abs(int{drawn.fast.rgb[k]} - int{drawn.plain.rgb[k]}));
    }
    return largest;
}

struct PictureCase {
    const char* what;
    std::string mesh;
    int longSide;
};

std::string repeated(const std::string& line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += line;
    return out;
}

const PictureCase pictureCases[] = {
    {"faces in their tile: triangles, a quad, a concave and a self-crossing polygon",
     "v 0 0 0\nvt 0.1 0.1\nvt 0.4 0.1\nvt 0.2 0.45\nvt 0.6 0.6\nvt 0.9 0.6\nvt 0.9 0.9\nvt 0.6 0.9\nvt 0.75 0.7\n"
     "vt 1.2 0.2\nvt 1.8 0.8\nvt 1.2 0.8\nvt 1.8 0.2\nf 1/1 1/2 1/3\nf 1/4 1/5 1/6 1/7\nf 1/4 1/5 1/8 1/6 1/7\n"
     "f 1/9 1/10 1/11 1/12\n",
     2048},
    {"overlapping faces of one tile: a face twice, five times, three hundred times",
     "v 0 0 0\nvt 0.1 0.1\nvt 0.9 0.1\nvt 0.5 0.9\nvt 0.3 0.2\nvt 0.7 0.2\nvt 0.5 0.5\nvt 0.05 0.6\nvt 0.3 0.95\n"
     "vt 0.2 0.3\n" + repeated("f 1/1 1/2 1/3\n", 2) + repeated("f 1/4 1/5 1/6\n", 5) +
         repeated("f 1/7 1/8 1/9\n", 300),
     2048},
    {"faces across tiles in the warning colour, over faces of their tiles and over one another",
     "v 0 0 0\nvt 0.2 0.2\nvt 0.8 0.2\nvt 0.5 0.8\nvt 1.4 0.5\nvt 0.6 1.5\nvt 1.5 1.5\nf 1/1 1/2 1/3\n"
     "f 1/3 1/4 1/2\nf 1/3 1/4 1/5\nf 1/5 1/6 1/4\nf 1/1 1/6 1/5\n",
     2048},
    {"coordinates outside the grid: marks at the edges, faces reaching out to them",
     "v 0 0 0\nvt 0.5 0.5\nvt -2.0 0.5\nvt 0.5 -3.0\nvt 15.0 0.25\nvt 0.3 150.0\nvt 0.7 0.2\nf 1/1 1/2 1/6\n"
     "f 1/1 1/3 1/6\nf 1/4 1/1 1/6\nf 1/1 1/5 1/6\n",
     2048},
    {"lines and points, of one corner and of many, in their tile and across tiles",
     "v 0 0 0\nvt 0.1 0.1\nvt 0.9 0.3\nvt 0.4 0.8\nvt 1.5 0.5\nvt 0.25 0.25\nl 1/1 1/2 1/3\nl 1/3 1/4\nl 1/5\n"
     "p 1/1 1/2 1/3\np 1/4\nl 1/2 1/2\n",
     2048},
    {"a face much larger than a tile, its edges shortened to the longest outline",
     "v 0 0 0\nvt 0.5 0.5\nvt -1.5 -0.7\nvt 2.6 0.1\nvt -900.0 0.5\nvt 900.0 0.6\nvt 0.5 -900.0\nvt 0.2 0.3\n"
     "f 1/2 1/3 1/1\nf 1/4 1/5 1/1\nf 1/6 1/7 1/5\nf 1/4 1/6 1/7\nl 1/4 1/5\n",
     256},
    {"degenerate faces: one point, two corners, collinear corners, no texture corner, bad references",
     "v 0 0 0\nv 1 0 0\nvt 0.3 0.3\nvt 0.6 0.6\nvt 0.9 0.9\nvt 0.5 0.2\nf 1/1 1/1 1/1\nf 1/1 1/2\n"
     "f 1/1 1/2 1/3\nf 1/4 1/4 1/2 1/2\nf 1 2 1\nf 1/9 1/1 1/4\nf 1/1 1/-9 1/3\n",
     2048},
    {"whole numbers: edges on the tiles' borders and the grid, alone on them",
     "v 0 0 0\nvt 0.0 0.0\nvt 1.0 0.0\nvt 0.0 1.0\nvt 0.5 1.0\nvt 0.9 1.0\nvt 0.7 1.6\nvt 1.0 1.0\nvt 1.5 1.0\n"
     "vt 1.2 1.9\nf 1/1 1/2 1/3\nf 1/4 1/5 1/6\nf 1/7 1/8 1/9\n",
     2048},
    {"a small picture, four pixels a tile, and a tile of 24, the least that shows its number",
     "v 0 0 0\nvt 0.1 0.1\nvt 0.9 0.1\nvt 0.5 0.9\nvt 9.5 9.5\nvt 9.9 9.1\nvt 9.1 9.9\nf 1/1 1/2 1/3\n"
     "f 1/4 1/5 1/6\n",
     40},
    {"the tile of 24 pixels", "v 0 0 0\nvt 0.1 0.1\nvt 0.9 0.1\nvt 0.5 0.9\nf 1/1 1/2 1/3\n", 48},
};

TEST(LayoutPictureModel, EveryCaseWithinAFewLevelsOfThePlainRenderer) {
    for (const PictureCase& c : pictureCases) {
        Drawn drawn = drawBoth(c.mesh, c.longSide);
        int largest = largestDifference(drawn);
        EXPECT_GE(largest, 0) << c.what << ": the sizes differ";
        EXPECT_LE(largest, tolerance) << c.what;
        std::printf("  %-100.100s largest difference %d\n", c.what, largest);
    }
}

// A generated layout of four tiles: faces near a point of their tile (a laid
// out mesh) or with their corners anywhere in it (one before unwrapping),
// and a few across tiles; no v a whole number (the order of two tiles'
// outlines on a border is the next test's).
std::string generatedLayout(int faces, bool spanning, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string mesh = "v 0 0 0\n";
    char line[96];
    for (int f = 0; f < faces; ++f) {
        int tile = f % 7 == 6 ? -1 : (f / 16) % 4;
        double cu = unit(random), cv = unit(random);
        for (int k = 0; k < 3; ++k) {
            int t = tile < 0 ? k % 4 : tile;
            double u = spanning ? 0.001 + 0.998 * unit(random) : std::min(0.999, std::max(0.001, cu + 0.03 * (unit(random) - 0.5)));
            double v = spanning ? 0.001 + 0.998 * unit(random) : std::min(0.999, std::max(0.001, cv + 0.03 * (unit(random) - 0.5)));
            std::snprintf(line, sizeof line, "vt %.6f %.6f\n", t % 2 + u, t / 2 + v);
            mesh += line;
        }
        mesh += "f 1/-3 1/-2 1/-1\n";
    }
    return mesh;
}

TEST(LayoutPictureModel, GeneratedLayoutsWithinAFewLevels) {
    const char* scale = std::getenv("VARNOCK_PICTURE_FACES");
    int faces = scale != nullptr ? std::atoi(scale) : 3000;
    for (bool spanning : {false, true}) {
        for (int longSide : {512, 2048}) {
            Drawn drawn = drawBoth(generatedLayout(spanning && longSide == 2048 ? faces / 10 : faces, spanning, 7),
                                   longSide);
            int largest = largestDifference(drawn);
            EXPECT_GE(largest, 0);
            EXPECT_LE(largest, tolerance) << (spanning ? "faces spanning their tile" : "faces inside their tile")
                                          << " at " << longSide;
            std::printf("  %s, %d pixels: largest difference %d\n",
                        spanning ? "faces spanning their tile" : "faces inside their tile", longSide, largest);
        }
    }
}

TEST(LayoutPictureModel, RandomMeshesAndTheExample) {
    for (unsigned seed : {1u, 2u, 3u}) {
        Drawn drawn = drawBoth(randomMesh(seed), 1024);
        int largest = largestDifference(drawn);
        EXPECT_GE(largest, 0) << seed;
        EXPECT_LE(largest, tolerance) << "random mesh " << seed;
    }
    Drawn example = drawBoth(support::readFile(VARNOCK_EXAMPLE_MESH), 2048);
    int largest = largestDifference(example);
    EXPECT_GE(largest, 0);
    EXPECT_LE(largest, tolerance) << "the example mesh";
    std::printf("  the example mesh: largest difference %d\n", largest);
}

// Where a face of a tile has an edge on the tile's lower border (v a whole
// number), its outline lies on the top row of the tile below; there it lies
// over that tile's faces, whichever comes first in the mesh.
TEST(LayoutPictureModel, AnOutlineOnTheBorderLiesOverTheTileBelow) {
    const std::string coords = "v 0 0 0\nvt 0.2 1.0\nvt 0.8 1.0\nvt 0.5 1.5\nvt 0.1 0.5\nvt 0.9 0.5\nvt 0.9 0.9999\n"
                               "vt 0.1 0.9999\n";
    const std::string upper = "f 1/1 1/2 1/3\n";
    const std::string lower = "f 1/4 1/5 1/6 1/7\n";
    Drawn upperLast = drawBoth(coords + lower + upper, 2048);
    Drawn upperFirst = drawBoth(coords + upper + lower, 2048);
    EXPECT_LE(largestDifference(upperLast), tolerance) << "the mesh's order is the picture's";
    EXPECT_EQ(upperFirst.fast.rgb, upperLast.fast.rgb) << "the order makes no difference";
    // tiles 1001 and 1011 and their neighbours: u 0 to 1, v 0 to 2, 682 pixels a tile
    std::size_t border = 3 * (static_cast<std::size_t>(2 * 682) * static_cast<std::size_t>(upperLast.fast.width) + 341);
    const int upperColour[3] = {23, 190, 207};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(upperLast.fast.rgb[border + k], upperColour[k], 1) << "tile 1011's colour";
}

// A progress that says stop ends the picture at its next read of the mesh,
// with no picture; one that lets it go on sees every read.
TEST(LayoutPictureModel, AProgressThatSaysStopEndsThePicture) {
    std::string dir = support::scratchDir();
    support::writeFile(dir + "mesh.obj", generatedLayout(40000, true, 3));
    std::string source = dir + "mesh.obj";
    struct Reads {
        int seen = 0;
        int stopAt = 0;
    };
    auto progress = [](void* context, const varnock::SplitProgress&) {
        auto* reads = static_cast<Reads*>(context);
        return ++reads->seen != reads->stopAt;
    };
    for (int stopAt : {0, 1, 2}) {
        Reads reads{0, stopAt};
        varnock::SplitReceiver receiver{&reads, ignoreText, ignoreNamed, ignoreNamed, ignoreFailure, progress};
        varnock::SplitJob job{source.c_str(), dir.c_str(), varnock::longestSplitPath,
                              varnock::TileNaming{nullptr, nameByUdim}, receiver};
        varnock::MeshCheck check;
        Reads checkReads{0, 0};
        varnock::SplitJob checkJob = job;
        checkJob.receiver.context = &checkReads;
        ASSERT_TRUE(varnock::checkUvTiles(checkJob, &check));
        varnock::LayoutPicture picture{};
        bool drawn = varnock::drawLayout(job, check, 512, &picture);
        EXPECT_EQ(drawn, stopAt == 0) << "stopped at read " << stopAt;
        if (stopAt == 0) {
            EXPECT_GT(reads.seen, 1) << "a mesh of more than one read";
        } else {
            EXPECT_EQ(reads.seen, stopAt) << "no read after the stop";
        }
    }
}

}  // namespace
