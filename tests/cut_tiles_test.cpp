// The cut: small meshes with known files, and a random mesh whose every
// element each file gives back as the source has it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cut_support.h"
#include "file_faults.h"
#include "obj_reader.h"
#include "support.h"
#include "tiles/walk/chunk_walk.h"
#include "tiles/cut/cut_tiles.h"
#include "tiles/check/layout_picture.h"
#include "tiles/unpack/unpack_mesh.h"

namespace {

using namespace cutting;

// One mesh and what its cut must give. The files are keyed by tile name without the .obj, and
// their text has plain LF line ends, since cut() undoes the CR LF before the comparison.
struct KnownCut {
    const char* what;
    const char* mesh;
    bool unit;
    std::map<std::string, std::string> files;
    // How many elements no file takes, either because they name no texture coordinate or because
    // every coordinate they name lies outside the grid.
    std::uint64_t noTile;
};

// A tile is named 1001 + column + 10 * row, so (1.5, 0.5) lies in 1002 and (1.5, 1.5) in 1012. In
// the first mesh two corners lie in column 0 and one in column 1, so 1001 takes the face. In the
// second the first quad has one corner in each of 1002, 1012, 1011 and 1001, and its first corner
// decides for 1002; the other quad ties two to two and goes to 1001. Each file holds just the
// vertices and coordinates its own elements use, renumbered from 1, with coordinates printed to
// six decimals.
const KnownCut knownCuts[] = {
    {"a triangle across a border goes whole to the tile of two of its corners",
     "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0.2 0.5\nvt 0.8 0.5\nvt 1.3 0.5\nf 1/1 2/2 3/3\n", false,
     {{"1001", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0.200000 0.500000\nvt 0.800000 0.500000\nvt 1.300000 0.500000\n"
               "f 1/1 2/2 3/3\n"}},
     0},
    {"a quad across four tiles, and a tie of two: the tile of the first corner among the tied",
     "v 0 0 0\nvt 0.5 0.5\nvt 1.5 0.5\nvt 1.5 1.5\nvt 0.5 1.5\nf 1/2 1/3 1/4 1/1\nf 1/1 1/2 1/2 1/1\n", false,
     {{"1002", "v 0 0 0\nvt 0.500000 0.500000\nvt 1.500000 0.500000\nvt 1.500000 1.500000\nvt 0.500000 1.500000\n"
               "f 1/2 1/3 1/4 1/1\n"},
      {"1001", "v 0 0 0\nvt 0.500000 0.500000\nvt 1.500000 0.500000\nf 1/1 1/2 1/2 1/1\n"}},
     0},
    {"lines, points, negative references and v//vn corners; a face with no texture index goes nowhere",
     "v 1 0 0\nv 2 0 0\nv 3 0 0\nvn 0 0 1\nvt 0.1 0.1\nvt 1.1 0.1\nf -3//-1 -2//-1 -1//-1\nl 1/-2 2/-2\n"
     "p 3/2\nf 1 2 3\n",
     false,
     {{"1001", "v 1 0 0\nv 2 0 0\nvt 0.100000 0.100000\nl 1/1 2/1\n"},
      {"1002", "v 3 0 0\nvt 1.100000 0.100000\np 1/1\n"}},
     2},
    {"a coordinate outside the grid counts for no tile; one shared by faces of two tiles is in both files",
     "v 0 0 0\nvt -0.5 0.5\nvt 0.5 0.5\nvt 1.5 0.5\nf 1/1 1/2 1/2\nf 1/2 1/3 1/3\nf 1/1 1/1 1/1\n", false,
     {{"1001", "v 0 0 0\nvt -0.500000 0.500000\nvt 0.500000 0.500000\nf 1/1 1/2 1/2\n"},
      {"1002", "v 0 0 0\nvt 0.500000 0.500000\nvt 1.500000 0.500000\nf 1/1 1/2 1/2\n"}},
     1},
    {"the head in every file; objects, groups and materials only ahead of their file's elements",
     "# made by hand\nmtllib m.mtl\no a\ng left\nusemtl red\nv 0 0 0\nvt 0.5 0.5\nvt 1.5 0.5\nf 1/1 1/1 1/1\n"
     "g right\nusemtl blue\nf 1/2 1/2 1/2\no b\ns 1\nf 1/2 1/2 1/2\nusemtl red\nf 1/1 1/1 1/1\ncstype bspline\n"
     "deg 3\ncurv 0 1 1 1\nend\nvp 0.5\n",
     false,
     {{"1001", "# made by hand\nmtllib m.mtl\nv 0 0 0\nvt 0.500000 0.500000\no a\ng left\nusemtl red\nf 1/1 1/1 1/1\n"
               "g right\no b\ns 1\nusemtl red\nf 1/1 1/1 1/1\n"},
      {"1002", "# made by hand\nmtllib m.mtl\nv 0 0 0\nvt 1.500000 0.500000\no a\ng right\nusemtl blue\n"
               "f 1/1 1/1 1/1\no b\ns 1\nf 1/1 1/1 1/1\n"}},
     0},
    {"CR LF and a Ctrl-Z: the text ends there",
     "v 0 0 0\r\nvt 0.25 0.75\r\nf 1/1 1/1 1/1\r\n\x1a" "f 1/1 1/1\r\n", false,
     {{"1001", "v 0 0 0\nvt 0.250000 0.750000\nf 1/1 1/1 1/1\n"}},
     0},
    {"unit: each file's coordinates moved by its corner; a corner of a crossing face at 1.0 stays 1.000000",
     "v 0 0 0\nvt 0.5 0.5\nvt 1.0 0.5\nvt 1.25 1.75\nvt 1.75 1.25\nf 1/1 1/1 1/2\nf 1/3 1/4 1/4\n", true,
     {{"1001", "v 0 0 0\nvt 0.500000 0.500000\nvt 1.000000 0.500000\nf 1/1 1/1 1/2\n"},
      {"1012", "v 0 0 0\nvt 0.250000 0.750000\nvt 0.750000 0.250000\nf 1/1 1/2 1/2\n"}},
     0},
    {"vertex lines between elements keep the mesh's order, numbered from 1 in each file",
     "v 1 1 1\nvt 0.5 0.5\nf 1/1 1/1 1/1\nv 2 2 2\nvt 1.5 0.5\nf 2/2 2/2 2/2\nv 3 3 3\nf 3/1 1/1 3/1\n", false,
     {{"1001", "v 1 1 1\nvt 0.500000 0.500000\nf 1/1 1/1 1/1\nv 3 3 3\nf 2/1 1/1 2/1\n"},
      {"1002", "v 2 2 2\nvt 1.500000 0.500000\nf 1/1 1/1 1/1\n"}},
     0},
};

// The maps are compared whole, so a file too many fails a case just as a missing or different one
// does.
TEST(CutTiles, KnownMeshesGiveKnownFiles) {
    for (const KnownCut& known : knownCuts) {
        SCOPED_TRACE(known.what);
        Cut result = cut(known.mesh, known.unit);
        EXPECT_EQ(result.files, known.files);
        EXPECT_EQ(result.plan.noTile.count, known.noTile);
        EXPECT_TRUE(result.failures.empty());
    }
}

TEST(CutTiles, FreeFormAndReportsAreCounted) {
    Cut result = cut("v 0 0 0\nvt 0.5 0.5\nf 1/1 1/1 1/9\nf 1 1 1\ncurv 0 1 1\nvp 0.2\nf 1/1 1/1 1/1\n", false);
    EXPECT_EQ(result.plan.freeForm, 2u);
    EXPECT_EQ(result.plan.noTile.count, 1u);
    EXPECT_EQ(result.plan.noTile.lines, std::vector<std::uint64_t>{4});
    EXPECT_EQ(result.plan.badReferences.lines, std::vector<std::uint64_t>{3});
    EXPECT_EQ(result.files["1001"], "v 0 0 0\nvt 0.500000 0.500000\nf 1/1 1/1 1\nf 1/1 1/1 1/1\n");
}

// The values of every corner of every element of an OBJ text, resolved:
// "f x y z/u v/nx ny nz ..." a line each, coordinates moved by the file's
// tile corner where given.
std::vector<std::string> resolvedElements(const std::string& text, float cornerU, float cornerV) {
    std::vector<std::string> v, vt, vn, out;
    std::istringstream lines(text);
    std::string line;
    // Turns an OBJ reference into a place in the list: with three values read, both 3 and -1 give
    // place 2. A negative one counts back from the values read so far, so it must be resolved at
    // its own line, before later values are added. A reference of 0 wraps to a huge place, which
    // at() answers with an exception.
    auto index = [](const std::string& field, std::size_t count) {
        long n = std::stol(field);
        return static_cast<std::size_t>(n < 0 ? static_cast<long>(count) + n : n - 1);
    };
    // Vertices and normals are kept as text, so an element matches only if the cut copied those
    // values character for character. Other kinds of line, such as usemtl or g, leave no trace in
    // the result: this comparison says nothing of them.
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        std::string rest;
        std::getline(words, rest);
        if (kind == "v") v.push_back(rest);
        if (kind == "vn") vn.push_back(rest);
        if (kind == "vt") {
            float a = 0;
            float b = 0;
            std::sscanf(rest.c_str(), "%f %f", &a, &b);
            char moved[64];
            // Adding the corner back in float to a value printed with six decimals may not restore
            // the last digits, so both sides are rounded to four: 0.250000 in tile 1002 becomes
            // 1.2500, as in the source.
            std::snprintf(moved, sizeof moved, "%.4f %.4f", a + cornerU, b + cornerV);
            vt.push_back(moved);
        }
        if (kind != "f" && kind != "l" && kind != "p") continue;
        std::string element = kind;
        std::istringstream corners(rest);
        std::string corner;
        while (corners >> corner) {
            // The vertex, texture and normal fields, split at the slashes: "3//1" gives "3", ""
            // and "1", and the empty middle field adds nothing to the element. A corner may hold
            // two slashes at most, as there are three places.
            std::string fields[3];
            std::size_t k = 0;
            for (char c : corner) {
                if (c == '/') {
                    ++k;
                } else {
                    fields[k] += c;
                }
            }
            element += " [" + v.at(index(fields[0], v.size()));
            if (!fields[1].empty()) element += " | " + vt.at(index(fields[1], vt.size()));
            if (!fields[2].empty()) element += " | " + vn.at(index(fields[2], vn.size()));
            element += "]";
        }
        out.push_back(element);
    }
    return out;
}

// Numbers differ between the source and the cut files, so the elements are compared by the values
// they refer to. The order within a file isn't checked here.
TEST(CutTiles, EveryElementOfARandomMeshIsInOneFileAsTheSourceHasIt) {
    for (bool unit : {false, true}) {
        std::ostringstream mesh;
        mesh << randomMesh(unit ? 7 : 3);
        Cut result = cut(mesh.str(), unit);
        std::vector<std::string> source = resolvedElements(mesh.str(), 0, 0);
        // Multisets, because a random mesh may hold the same element more than once, and each copy
        // has to turn up again.
        std::multiset<std::string> expected(source.begin(), source.end());
        std::multiset<std::string> found;
        for (const auto& [name, text] : result.files) {
            // The file's name gives its tile: 1012 - 1001 = 11, so column 11 % 10 = 1 and row 11 /
            // 10 = 1. Only a unit cut has moved the coordinates, so otherwise nothing is added
            // back.
            int udim = std::stoi(name) - 1001;
            float cornerU = unit ? static_cast<float>(udim % 10) : 0.0f;
            float cornerV = unit ? static_cast<float>(udim / 10) : 0.0f;
            for (const std::string& element : resolvedElements(text, cornerU, cornerV)) found.insert(element);
        }
        // The total catches an element that is lost or written twice; the loop below catches one
        // that was altered, whose text the source doesn't have.
        EXPECT_EQ(found.size() + result.plan.noTile.count, expected.size());
        for (const std::string& element : found) EXPECT_EQ(found.count(element), expected.count(element)) << element;
    }
}

}  // namespace

namespace {

using namespace cutting;

// The source's second coordinate, (1.0, 0.5), is used by a face of 1001 and by one of 1012, so it
// is written twice: as 1.0 0.5 for the first, and moved by (1, 1) to 0.0 -0.5 for the second.
// Later references shift with it, which is why 1/3 becomes 1/4. The face without texture indices
// keeps the plain material name, and the curv line is left out.
TEST(UnpackMesh, CoordinatesMoveByTileAndMaterialsGetOnePerTile) {
    const std::string mesh =
        "# hand made\nmtllib mesh.mtl\no a\nv 0 0 0\nvn 0 0 1\nvt 0.5 0.5\nvt 1.0 0.5\nvt 1.5 1.5\n"
        "usemtl skin\nf 1/1/1 1/2/1 1/1/1\nf 1/2 1/3 1/3\nusemtl cloth\nf -1/-1 1/3 1/3\nf 1//1 1//1 1//1\n"
        "curv 0 1 1\n";
    // The two placeholders count differently: for tile 1012 <UDIM> becomes 1012 and <UVTILE>
    // becomes u2_v2, counted from 1. Material names made with uvNames count from 0 instead, as the
    // next test's u2_v0 shows.
    const std::string library =
        "# skin\nnewmtl skin\nKd 1 0.5 0.5\nmap_Kd skin.<UDIM>.png\r\nmap_Bump -bm 0.5 skin_bump.<UVTILE>.exr\n";
    Unpacked result = unpack(mesh, library, false);
    EXPECT_EQ(result.mesh,
              "# hand made\nmtllib mesh.unpacked.mtl\no a\nv 0 0 0\nvn 0 0 1\n"
              "vt 0.500000 0.500000\nvt 1.000000 0.500000\nvt 0.000000 -0.500000\nvt 0.500000 0.500000\n"
              "usemtl skin_1001\nf 1/1/1 1/2/1 1/1/1\nusemtl skin_1012\nf 1/3 1/4 1/4\n"
              "usemtl cloth_1012\nf 1/4 1/4 1/4\nusemtl cloth\nf 1//1 1//1 1//1\n");
    EXPECT_EQ(result.materials,
              "newmtl skin_1001\nKd 1 0.5 0.5\nmap_Kd skin.1001.png\nmap_Bump -bm 0.5 skin_bump.u1_v1.exr\n\n"
              "newmtl skin_1012\nKd 1 0.5 0.5\nmap_Kd skin.1012.png\nmap_Bump -bm 0.5 skin_bump.u2_v2.exr\n\n"
              "newmtl cloth_1012\n\nnewmtl cloth\n\n");
    // The mesh uses cloth but the library doesn't define it, so its copies are written as empty
    // materials and the name is reported once, not per tile.
    EXPECT_EQ(result.warnings.missingMaterials, std::vector<std::string>{"cloth"});
    EXPECT_TRUE(result.warnings.unreadLibraries.empty());
    EXPECT_EQ(result.noTile, 1u);
}

// A face ahead of any usemtl line gets a material named default, with its tile added. The
// coordinate 2.25 lies in column 2, row 0, and becomes 0.25. The library that can't be read is
// dropped from the mesh and named in the warning.
TEST(UnpackMesh, NoLibraryNamesOnlyTheNewOneAndWarns) {
    Unpacked result = unpack("mtllib gone.mtl\nv 0 0 0\nvt 2.25 0.5\nf 1/1 1/1 1/1\n", "", true);
    EXPECT_EQ(result.mesh, "mtllib mesh.unpacked.mtl\nv 0 0 0\nvt 0.250000 0.500000\nusemtl default_u2_v0\nf 1/1 1/1 1/1\n");
    EXPECT_EQ(result.materials, "newmtl default_u2_v0\n\n");
    ASSERT_EQ(result.warnings.unreadLibraries.size(), 1u);
    EXPECT_NE(result.warnings.unreadLibraries[0].find("gone.mtl"), std::string::npos);
}

}  // namespace

namespace {

using namespace cutting;

// Every cut file and the unpacked mesh with its materials, as a real OBJ reader loads them.
TEST(ObjReader, LoadsEveryCutFileAndTheUnpackedMeshWithItsMaterials) {
    std::string mesh = support::readFile(VARNOCK_EXAMPLE_MESH);
    Cut result = cut(mesh, true);
    ASSERT_EQ(result.files.size(), 4u);
    std::size_t faces = 0;
    std::string dir = support::scratchDir("files");
    for (const auto& [name, text] : result.files) {
        support::writeFile(dir + name + ".obj", text);
        objreader::Loaded loaded = objreader::load(dir + name + ".obj", dir);
        EXPECT_TRUE(loaded.ok) << name << ": " << loaded.errors;
        faces += loaded.faces;
        // A unit cut must bring the example's coordinates into the unit square, with 1.0 itself
        // excluded.
        for (float value : loaded.texCoords) EXPECT_TRUE(value >= 0.0f && value < 1.0f) << name << ": " << value;
    }
    // The unpacked mesh below has 12 faces too, so the four files together neither lose nor repeat
    // one.
    EXPECT_EQ(faces, 12u);

    Unpacked unpacked = unpack(mesh, "newmtl skin\nKd 1 1 1\nmap_Kd skin.<UDIM>.png\n", false);
    // Both files must be in dir before the load, since the mesh names its material file,
    // mesh.unpacked.mtl, and the reader looks for it there.
    support::writeFile(dir + "unpacked.obj", unpacked.mesh);
    support::writeFile(dir + "mesh.unpacked.mtl", unpacked.materials);
    objreader::Loaded loaded = objreader::load(dir + "unpacked.obj", dir);
    EXPECT_TRUE(loaded.ok) << loaded.errors;
    EXPECT_EQ(loaded.errors, "");
    EXPECT_EQ(loaded.faces, 12u);
    EXPECT_EQ(loaded.materials, (std::vector<std::string>{"skin_1001", "skin_1002", "skin_1011", "skin_1012"}));
    for (int id : loaded.faceMaterials) EXPECT_GE(id, 0);
    for (float value : loaded.texCoords) EXPECT_TRUE(value >= 0.0f && value < 1.0f) << value;
}

}  // namespace

namespace {

using namespace cutting;

// The check reads each face's corners as the cut does, up to a comment, and
// counts a texture field that is no number, or names no coordinate, as a bad
// reference.
TEST(Check, FaceCornersEndAtACommentAndTextNamesNoCoordinate) {
    struct Case {
        const char* face;
        std::uint64_t whole;     // faces whole in tile 1001
        std::uint64_t crossing;  // faces whole in no tile
        std::uint64_t bad;       // corners naming no texture coordinate
    };
    // Coordinates 1 to 3 lie in tile 1001 and 4 in 1002, so a corner on 4 makes the face crossing
    // unless a comment hides it. A bad corner is counted but doesn't make a face crossing: in the
    // last case 9 and -9 both miss the four coordinates, and the one good corner still places the
    // face in 1001.
    const Case cases[] = {
        {"f 1/1 1/2 1/3", 1, 0, 0},
        {"f 1/1 1/2 1/3 # 1/4", 1, 0, 0},  // 4 lies in 1002: after the comment, no corner
        {"f 1/1 1/2 1/3#", 1, 0, 0},
        {"f 1/1 1/2#1/4", 1, 0, 0},
        {"f 1/1 1/2 1/4", 0, 1, 0},
        {"f 1/1 1/x 1/3", 1, 0, 1},
        {"f 1/1 1/9 1/-9", 1, 0, 2},
    };
    for (const Case& c : cases) {
        std::string dir = support::scratchDir();
        support::writeFile(dir + "mesh.obj", std::string("v 0 0 0\nvt 0.1 0.1\nvt 0.9 0.1\nvt 0.5 0.6\nvt 1.5 0.9\n") +
                                                 c.face + "\n");
        // The path is a named string because the job refers to it rather than owning it, so it has
        // to live as long as the job does.
        std::string source = dir + "mesh.obj";
        varnock::SplitJob job = silentJob(source, dir);
        varnock::MeshCheck check;
        ASSERT_TRUE(varnock::checkUvTiles(job, &check));
        // Stops the test before tiles[0] is read from an empty list. The first entry is expected
        // to be tile 1001.
        ASSERT_FALSE(check.tiles.empty());
        EXPECT_EQ(check.tiles[0].faces, c.whole) << c.face;
        EXPECT_EQ(check.crossingFaces.count, c.crossing) << c.face;
        EXPECT_EQ(check.badReferences.count, c.bad) << c.face;
    }
}

// The layout picture: a face of a tile in its tile's colour, a face across two in the warning colour
// over it, a coordinate outside the grid marked at the edge, the longer side about 2048 pixels.
TEST(LayoutPicture, FacesInTheirTilesColourAndBrokenOnesInTheWarningColour) {
    std::string dir = support::scratchDir();
    support::writeFile(dir + "mesh.obj",
                       "v 0 0 0\nvt 0.1 0.1\nvt 0.9 0.1\nvt 0.5 0.6\nvt 1.5 0.9\nvt -2.0 0.5\nf 1/1 1/2 1/3\n"
                       "f 1/3 1/4 1/2\nf 1/5 1/5 1/5\n");
    std::string source = dir + "mesh.obj";
    varnock::SplitJob job = silentJob(source, dir);
    job.tuning = tuning;
    varnock::MeshCheck check;
    ASSERT_TRUE(varnock::checkUvTiles(job, &check));
    varnock::LayoutPicture picture{};
    ASSERT_TRUE(varnock::drawLayout(job, check, 2048, &picture));
    // tiles 1001 and 1002 and one around them within the grid: u 0 to 2, v 0 to 1
    EXPECT_EQ(picture.width, 3 * 682);
    // Three columns share 2048 pixels, and 2048 / 3 rounds down to 682 a tile, which makes the
    // picture 2046 wide and 1364 high.
    EXPECT_EQ(picture.height, 2 * 682);
    // The first row of the picture is its top, at v = 2, so v is turned over: (0.5, 0.3) is read
    // at column 341, row 1159. Pixels are three bytes each, with no padding between rows.
    auto pixel = [&](double u, double v) {
        auto x = static_cast<std::size_t>(u * 682);
        auto y = static_cast<std::size_t>((2.0 - v) * 682);
        const std::uint8_t* p = &picture.rgb[3 * (y * static_cast<std::size_t>(picture.width) + x)];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    auto reddish = [](const std::vector<int>& c) { return c[0] > 180 && c[1] < 150 && c[2] < 150; };
    EXPECT_FALSE(reddish(pixel(0.5, 0.3))) << "the face of tile 1001";
    // The ground of an occupied tile is 236, so a red value below 200 shows that the face was
    // filled and not just outlined.
    EXPECT_LT(pixel(0.5, 0.3)[0], 200) << "the face of tile 1001 is filled";
    // The middle of the crossing face: its corners' u values 0.5, 1.5 and 0.9 average 0.967, and
    // their v values 0.6, 0.9 and 0.1 average 0.533.
    EXPECT_TRUE(reddish(pixel(0.967, 0.533))) << "the face across 1001 and 1002";
    EXPECT_EQ(pixel(1.5, 0.3), (std::vector<int>{236, 236, 236})) << "an occupied tile's ground";
    EXPECT_EQ(pixel(2.5, 1.5), (std::vector<int>{252, 252, 252})) << "a neighbour's ground";
    EXPECT_TRUE(reddish(pixel(12.0 / 682, 0.5))) << "the coordinate at u = -2, at the left edge";
}

}  // namespace
