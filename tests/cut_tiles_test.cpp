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

#include "file_faults.h"
#include "obj_reader.h"
#include "support.h"
#include "tiles/chunk_walk.h"
#include "tiles/cut_tiles.h"
#include "tiles/layout_picture.h"
#include "tiles/unpack_mesh.h"

namespace {

bool nameByUdim(const void*, int u, int v, char* out, std::size_t size) {
    return std::snprintf(out, size, "%d.obj", 1001 + u + 10 * v) < static_cast<int>(size);
}

struct Cut {
    std::map<std::string, std::string> files;  // by tile, the CR LF undone
    std::vector<std::string> failures;
    varnock::CutPlan plan;
};

std::string undoCrLf(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

Cut cut(const std::string& mesh, bool unit) {
    std::string dir = support::scratchDir();
    support::writeFile(dir + "mesh.obj", mesh);
    std::string source = dir + "mesh.obj";
    std::string out = dir + "out/";
    std::filesystem::create_directories(out);
    Cut result;
    varnock::SplitReceiver receiver{
        &result, [](void*, const char*) {}, [](void*, const char*, const char*) {},
        [](void*, const char*, const char*) {},
        [](void* c, varnock::SplitFailure failure, int, const char*, const char* name) {
            static_cast<Cut*>(c)->failures.push_back(std::to_string(static_cast<int>(failure)) + " " + name);
        },
        nullptr};
    varnock::SplitJob job{source.c_str(), out.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, nameByUdim}, receiver};
    EXPECT_TRUE(varnock::planCut(job, false, &result.plan));
    EXPECT_TRUE(varnock::writeCutTiles(job, result.plan, unit));
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
        std::string bytes = support::readFile(entry.path().string());
        EXPECT_EQ(undoCrLf(bytes).size() + static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')),
                  bytes.size())
            << "every line ends in CR LF";
        result.files[entry.path().stem().string()] = undoCrLf(bytes);
    }
    return result;
}

struct KnownCut {
    const char* what;
    const char* mesh;
    bool unit;
    std::map<std::string, std::string> files;
    std::uint64_t noTile;
};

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
    auto index = [](const std::string& field, std::size_t count) {
        long n = std::stol(field);
        return static_cast<std::size_t>(n < 0 ? static_cast<long>(count) + n : n - 1);
    };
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
            std::snprintf(moved, sizeof moved, "%.4f %.4f", a + cornerU, b + cornerV);
            vt.push_back(moved);
        }
        if (kind != "f" && kind != "l" && kind != "p") continue;
        std::string element = kind;
        std::istringstream corners(rest);
        std::string corner;
        while (corners >> corner) {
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

// A random mesh of 3000 lines: vertex lines, texture coordinates in 2 x 2 tiles
// (a few outside the grid), state lines, faces, lines and points with every
// kind of corner and of reference.
std::string randomMesh(unsigned seed) {
    std::mt19937 random(seed);
    std::ostringstream mesh;
    int positions = 0;
    int coords = 0;
    int normals = 0;
    for (int line = 0; line < 3000; ++line) {
        int what = static_cast<int>(random() % 10);
        if (what < 2 || positions == 0) {
            mesh << "v " << positions << " " << random() % 100 << " 0.5\n";
            ++positions;
        } else if (what < 4 || coords == 0) {
            // in 2 x 2 tiles, a few outside the grid, some at a tile's border
            float u = static_cast<float>(random() % 900) / 400.0f - (random() % 50 == 0 ? 3.0f : 0.0f);
            float v = static_cast<float>(random() % 8) / 4.0f;
            mesh << "vt " << u << " " << v << "\n";
            ++coords;
        } else if (what < 5 || normals == 0) {
            mesh << "vn 0 " << normals << " 1\n";
            ++normals;
        } else if (what < 6) {
            const char* states[] = {"g part", "usemtl m", "o thing", "s "};
            mesh << states[random() % 4] << random() % 3 << "\n";
        } else {
            const char* kinds[] = {"f", "f", "f", "l", "p"};
            mesh << kinds[random() % 5];
            int corners = 1 + static_cast<int>(random() % 5);
            for (int c = 0; c < corners; ++c) {
                bool back = random() % 3 == 0;
                auto pick = [&](int count) {
                    int k = static_cast<int>(random() % static_cast<unsigned>(count));
                    return back ? k - count : k + 1;
                };
                mesh << " " << pick(positions);
                int form = static_cast<int>(random() % 4);
                if (form == 1) mesh << "/" << pick(coords);
                if (form == 2) mesh << "/" << pick(coords) << "/" << pick(normals);
                if (form == 3) mesh << "//" << pick(normals);
            }
            mesh << "\n";
        }
    }
    return mesh.str();
}

TEST(CutTiles, EveryElementOfARandomMeshIsInOneFileAsTheSourceHasIt) {
    for (bool unit : {false, true}) {
        std::ostringstream mesh;
        mesh << randomMesh(unit ? 7 : 3);
        Cut result = cut(mesh.str(), unit);
        std::vector<std::string> source = resolvedElements(mesh.str(), 0, 0);
        std::multiset<std::string> expected(source.begin(), source.end());
        std::multiset<std::string> found;
        for (const auto& [name, text] : result.files) {
            int udim = std::stoi(name) - 1001;
            float cornerU = unit ? static_cast<float>(udim % 10) : 0.0f;
            float cornerV = unit ? static_cast<float>(udim / 10) : 0.0f;
            for (const std::string& element : resolvedElements(text, cornerU, cornerV)) found.insert(element);
        }
        EXPECT_EQ(found.size() + result.plan.noTile.count, expected.size());
        for (const std::string& element : found) EXPECT_EQ(found.count(element), expected.count(element)) << element;
    }
}

}  // namespace

namespace {

struct Unpacked {
    std::string mesh;
    std::string materials;
    varnock::UnpackWarnings warnings;
    std::uint64_t noTile;
};

Unpacked unpack(const std::string& mesh, const std::string& library, bool uvNames) {
    std::string dir = support::scratchDir();
    support::writeFile(dir + "mesh.obj", mesh);
    if (!library.empty()) support::writeFile(dir + "mesh.mtl", library);
    std::string source = dir + "mesh.obj";
    varnock::SplitReceiver receiver{
        nullptr, [](void*, const char*) {}, [](void*, const char*, const char*) {},
        [](void*, const char*, const char*) {},
        [](void*, varnock::SplitFailure, int, const char*, const char* name) { ADD_FAILURE() << "failed " << name; },
        nullptr};
    varnock::SplitJob job{source.c_str(), dir.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, nameByUdim}, receiver};
    varnock::CutPlan plan;
    EXPECT_TRUE(varnock::planCut(job, true, &plan));
    Unpacked result{};
    varnock::UnpackJob names{"mesh.unpacked.obj", "mesh.unpacked.mtl", dir.c_str(), uvNames};
    EXPECT_TRUE(varnock::writeUnpacked(job, plan, names, &result.warnings));
    result.mesh = undoCrLf(support::readFile(dir + "mesh.unpacked.obj"));
    result.materials = undoCrLf(support::readFile(dir + "mesh.unpacked.mtl"));
    result.noTile = plan.noTile.count;
    return result;
}

TEST(UnpackMesh, CoordinatesMoveByTileAndMaterialsGetOnePerTile) {
    const std::string mesh =
        "# hand made\nmtllib mesh.mtl\no a\nv 0 0 0\nvn 0 0 1\nvt 0.5 0.5\nvt 1.0 0.5\nvt 1.5 1.5\n"
        "usemtl skin\nf 1/1/1 1/2/1 1/1/1\nf 1/2 1/3 1/3\nusemtl cloth\nf -1/-1 1/3 1/3\nf 1//1 1//1 1//1\n"
        "curv 0 1 1\n";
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
    EXPECT_EQ(result.warnings.missingMaterials, std::vector<std::string>{"cloth"});
    EXPECT_TRUE(result.warnings.unreadLibraries.empty());
    EXPECT_EQ(result.noTile, 1u);
}

TEST(UnpackMesh, NoLibraryNamesOnlyTheNewOneAndWarns) {
    Unpacked result = unpack("mtllib gone.mtl\nv 0 0 0\nvt 2.25 0.5\nf 1/1 1/1 1/1\n", "", true);
    EXPECT_EQ(result.mesh, "mtllib mesh.unpacked.mtl\nv 0 0 0\nvt 0.250000 0.500000\nusemtl default_u2_v0\nf 1/1 1/1 1/1\n");
    EXPECT_EQ(result.materials, "newmtl default_u2_v0\n\n");
    ASSERT_EQ(result.warnings.unreadLibraries.size(), 1u);
    EXPECT_NE(result.warnings.unreadLibraries[0].find("gone.mtl"), std::string::npos);
}

}  // namespace

namespace {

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
        for (float value : loaded.texCoords) EXPECT_TRUE(value >= 0.0f && value < 1.0f) << name << ": " << value;
    }
    EXPECT_EQ(faces, 12u);

    Unpacked unpacked = unpack(mesh, "newmtl skin\nKd 1 1 1\nmap_Kd skin.<UDIM>.png\n", false);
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

// The layout picture: a face of a tile in its tile's colour, a face across two in the warning colour
// over it, a coordinate outside the grid marked at the edge, the longer side about 2048 pixels.
TEST(LayoutPicture, FacesInTheirTilesColourAndBrokenOnesInTheWarningColour) {
    std::string dir = support::scratchDir();
    support::writeFile(dir + "mesh.obj",
                       "v 0 0 0\nvt 0.1 0.1\nvt 0.9 0.1\nvt 0.5 0.6\nvt 1.5 0.9\nvt -2.0 0.5\nf 1/1 1/2 1/3\n"
                       "f 1/3 1/4 1/2\nf 1/5 1/5 1/5\n");
    std::string source = dir + "mesh.obj";
    varnock::SplitReceiver receiver{nullptr, [](void*, const char*) {}, [](void*, const char*, const char*) {},
                                    [](void*, const char*, const char*) {},
                                    [](void*, varnock::SplitFailure, int, const char*, const char*) {}, nullptr};
    varnock::SplitJob job{source.c_str(), dir.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, nameByUdim}, receiver};
    varnock::MeshCheck check;
    ASSERT_TRUE(varnock::checkUvTiles(job, &check));
    varnock::LayoutPicture picture{};
    ASSERT_TRUE(varnock::drawLayout(job, check, 2048, &picture));
    // tiles 1001 and 1002 and one around them within the grid: u 0 to 2, v 0 to 1
    EXPECT_EQ(picture.width, 3 * 682);
    EXPECT_EQ(picture.height, 2 * 682);
    auto pixel = [&](double u, double v) {
        auto x = static_cast<std::size_t>(u * 682);
        auto y = static_cast<std::size_t>((2.0 - v) * 682);
        const std::uint8_t* p = &picture.rgb[3 * (y * static_cast<std::size_t>(picture.width) + x)];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    auto reddish = [](const std::vector<int>& c) { return c[0] > 180 && c[1] < 150 && c[2] < 150; };
    EXPECT_FALSE(reddish(pixel(0.5, 0.3))) << "the face of tile 1001";
    EXPECT_LT(pixel(0.5, 0.3)[0], 200) << "the face of tile 1001 is filled";
    EXPECT_TRUE(reddish(pixel(0.967, 0.533))) << "the face across 1001 and 1002";
    EXPECT_EQ(pixel(1.5, 0.3), (std::vector<int>{236, 236, 236})) << "an occupied tile's ground";
    EXPECT_EQ(pixel(2.5, 1.5), (std::vector<int>{252, 252, 252})) << "a neighbour's ground";
    EXPECT_TRUE(reddish(pixel(12.0 / 682, 0.5))) << "the coordinate at u = -2, at the left edge";
}

}  // namespace

namespace {

// Chunks of a kilobyte, walked by four workers, while it lives: small meshes then make many chunks.
struct SmallChunks {
    std::size_t before = varnock::chunkBytes;
    SmallChunks() {
        varnock::chunkBytes = 1024;
        varnock::cutWorkers = 4;
    }
    ~SmallChunks() {
        varnock::chunkBytes = before;
        varnock::cutWorkers = -1;
    }
    SmallChunks(const SmallChunks&) = delete;
    SmallChunks& operator=(const SmallChunks&) = delete;
};

// Each field of an element's corners: counted from the first line of its kind or back from the last,
// none where empty, bad where it names no line so far or is no whole number. The line is copied into
// a buffer of its own length, so that a read past its end shows under the address sanitizer.
TEST(MeshLines, CornersTakeEachFieldAsItNamesALine) {
    constexpr std::uint64_t none = varnock::noReference;
    constexpr std::uint64_t bad = varnock::badReference;
    using Corners = std::vector<std::array<std::uint64_t, 3>>;
    const std::uint64_t counts[3] = {20, 30, 100000000000000000u};  // eighteen digits
    struct Case {
        const char* text;
        Corners corners;
    } cases[] = {
        {"f 1/2/3 4/5/6 20/30/7", {{0, 1, 2}, {3, 4, 5}, {19, 29, 6}}},
        {"f 1 2 3", {{0, none, none}, {1, none, none}, {2, none, none}}},
        {"f 1//3 2//4", {{0, none, 2}, {1, none, 3}}},
        {"f -1/-2/-3 +2/+3/+4", {{19, 28, counts[2] - 3}, {1, 2, 3}}},
        {"f 21/1/1 0/1/1 1/31/1", {{bad, 0, 0}, {bad, 0, 0}, {0, bad, 0}}},
        {"f 1x/1/1 -/1/1 1/ 2/", {{bad, 0, 0}, {bad, 0, 0}, {0, none, none}, {1, none, none}}},
        {"f 1/1/100000000000000000 1/1/100000000000000001 1/1/0000000000000000001",
         {{0, 0, counts[2] - 1}, {0, 0, bad}, {0, 0, bad}}},
        {"f 1/1/99999999999999999999", {{0, 0, bad}}},
        {"f\t1/1/1 \t2/2/2 # 3/3/3", {{0, 0, 0}, {1, 1, 1}}},
        {"f 1/1/1/9 2", {{0, 0, 0}, {1, none, none}}},
        {"f", {}},
        {"f 7", {{6, none, none}}},
        {"f 1/", {{0, none, none}}},
    };
    for (const Case& c : cases) {
        std::size_t length = std::strlen(c.text);
        std::unique_ptr<char[]> text(new char[length]);
        std::memcpy(text.get(), c.text, length);
        varnock::MeshLine line{varnock::LineKind::element, varnock::StateKind::object, text.get(), length, false, 1};
        std::vector<varnock::Corner> corners;
        varnock::readCorners(line, counts, &corners);
        Corners read;
        for (const varnock::Corner& corner : corners) read.push_back({corner.index[0], corner.index[1], corner.index[2]});
        EXPECT_EQ(read, c.corners) << c.text;
    }
}

// Uses of vertex lines noted by three threads: each line's number in each file is the count of the
// lines up to it that the file holds (enough uses that stretches of lines are merged and numbered
// side by side), and in one file for all cells the count of the line's copies up to it. Few
// repeats among the uses are numbered where they were merged, many into a list of their own.
TEST(TileNumbering, NumbersCountEachFilesLinesUpToIt) {
    constexpr std::uint64_t lines = 60003;
    const std::vector<std::uint32_t> cells{0, 513, 1026, 1539, 2052, 2565};  // (0, 0) to (5, 5)
    struct Case {
        bool oneFile;
        int uses;
    };
    for (Case c : {Case{false, 400000}, Case{true, 400000}, Case{false, 1600000}}) {
        bool oneFile = c.oneFile;
        SCOPED_TRACE(std::string(oneFile ? "one file, " : "a file a cell, ") + std::to_string(c.uses) + " uses");
        static varnock::VertexUses uses;
        varnock::reserveVertices(&uses, lines);
        varnock::addVertices(&uses, lines);
        static varnock::OtherUses threads[3];
        std::set<std::pair<std::uint64_t, std::uint32_t>> used;
        std::mt19937 random(5);
        for (auto& thread : threads) varnock::clearOtherUses(&thread);
        for (int k = 0; k < c.uses; ++k) {
            std::uint64_t index = random() % (lines - 1);  // the last line used by none
            std::uint32_t cell = cells[random() % cells.size()];
            varnock::useVertex(&uses, &threads[random() % 3], index, cell);
            used.emplace(index, cell);
        }
        std::uint32_t unused = oneFile ? varnock::unmovedCell : varnock::noCell;
        varnock::KindNumbering kind{&uses, {&threads[0], &threads[1], &threads[2]}, oneFile, unused};
        ASSERT_TRUE(varnock::numberVertices(&kind, 1, cells));
        EXPECT_GT(uses.others.count, 100000u) << "a merge of several stretches";
        std::map<std::uint32_t, std::uint32_t> counted;
        for (std::uint64_t index = 0; index < lines; ++index) {
            auto next = used.lower_bound({index, 0});
            bool usedByNone = next == used.end() || next->first != index;
            // in one file for all a line used by none is written once, in the unused cell's place
            std::uint32_t expected = usedByNone && oneFile ? ++counted[0] : 0;
            ASSERT_EQ(varnock::numberIn(uses, index, unused), expected) << "line " << index << ", used by none";
            for (std::uint32_t cell : cells) {
                bool holds = used.count({index, cell}) != 0;
                expected = holds ? ++counted[oneFile ? 0 : cell] : 0;
                ASSERT_EQ(varnock::numberIn(uses, index, cell), expected) << "line " << index << ", cell " << cell;
            }
        }
    }
}

// Chunks walked side by side (a kilobyte each, four workers) give the files of one walk, for the cut
// and the unpacked mesh, and a stop in the middle of either leaves no file.
TEST(CutTiles, ChunksSideBySideGiveTheFilesOfOneWalk) {
    SmallChunks small;
    for (unsigned seed : {11u, 12u, 13u}) {
        std::string mesh = randomMesh(seed);
        if (seed == 13) mesh = "mtllib mesh.mtl\r\n# CR LF\r\n" + mesh;
        SCOPED_TRACE(seed);
        varnock::cutWorkers = 0;
        Cut alone = cut(mesh, seed == 12);
        Unpacked unpackedAlone = unpack(mesh, "newmtl m1\nKd 1 1 1\n", seed == 13);
        varnock::cutWorkers = 4;
        Cut chunked = cut(mesh, seed == 12);
        Unpacked unpackedChunked = unpack(mesh, "newmtl m1\nKd 1 1 1\n", seed == 13);
        EXPECT_FALSE(chunked.plan.chunks.empty()) << "the mesh was walked in chunks";
        EXPECT_EQ(chunked.files, alone.files);
        EXPECT_EQ(chunked.plan.noTile.lines, alone.plan.noTile.lines);
        EXPECT_EQ(chunked.plan.noTile.count, alone.plan.noTile.count);
        EXPECT_EQ(chunked.plan.badReferences.lines, alone.plan.badReferences.lines);
        EXPECT_EQ(unpackedChunked.mesh, unpackedAlone.mesh);
        EXPECT_EQ(unpackedChunked.materials, unpackedAlone.materials);
    }
}

// Files are written side by side from the chunks' texts: a write that fails drops its own file only,
// and the others are the files of one walk, whatever the order their writes come in.
TEST(CutTiles, AFailedWriteWhileChunksAreWrittenDropsItsFileOnly) {
    SmallChunks small;
    std::string mesh = randomMesh(41);
    varnock::cutWorkers = 0;
    Cut alone = cut(mesh, false);
    ASSERT_GE(alone.files.size(), 3u);
    varnock::cutWorkers = 4;
    faulty::Faults faults;
    faults.writeStream = 2;
    faults.writeAt = 1500;
    faults.writeDelay = 300;
    faulty::useFaults(faults);
    std::string dir = support::scratchDir();
    support::writeFile(dir + "mesh.obj", mesh);
    std::string source = dir + "mesh.obj";
    std::vector<std::string> failures;
    varnock::SplitReceiver receiver{
        &failures, [](void*, const char*) {}, [](void*, const char*, const char*) {},
        [](void*, const char*, const char*) {},
        [](void* c, varnock::SplitFailure failure, int, const char*, const char* name) {
            static_cast<std::vector<std::string>*>(c)->push_back(std::to_string(static_cast<int>(failure)) + " " + name);
        },
        nullptr};
    varnock::SplitJob job{source.c_str(), dir.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, nameByUdim}, receiver};
    varnock::CutPlan plan;
    bool planned = varnock::planCut(job, false, &plan);
    bool written = planned && varnock::writeCutTiles(job, plan, false);
    faulty::useSystemCalls();
    ASSERT_TRUE(written);
    ASSERT_FALSE(plan.chunks.empty());
    // the second file opened: the plan's second cell, u outer and v inner
    std::uint32_t cell = plan.cells[1];
    std::string second = std::to_string(1001 + cell / varnock::uvTileCount + 10 * (cell % varnock::uvTileCount));
    EXPECT_EQ(failures, std::vector<std::string>{std::to_string(static_cast<int>(varnock::SplitFailure::cannotWrite)) +
                                                 " " + second + ".obj"});
    for (const auto& [tile, text] : alone.files) {
        std::string path = dir + tile + ".obj";
        if (tile == second) {
            EXPECT_FALSE(std::filesystem::exists(path)) << "the file whose write failed is gone";
        } else {
            EXPECT_TRUE(undoCrLf(support::readFile(path)) == text) << tile << ": not the file of one walk";
        }
    }
}

TEST(CutTiles, AStopWhileChunksAreWalkedLeavesNoFile) {
    SmallChunks small;
    std::string dir = support::scratchDir();
    support::writeFile(dir + "mesh.obj", randomMesh(21));
    std::string source = dir + "mesh.obj";
    struct Stop {
        int calls;
        int stopAt;
        std::vector<std::string> failures;
    } stop{0, 0, {}};
    varnock::SplitReceiver receiver{
        &stop, [](void*, const char*) {}, [](void*, const char*, const char*) {},
        [](void*, const char*, const char*) {},
        [](void* c, varnock::SplitFailure failure, int, const char*, const char* name) {
            static_cast<Stop*>(c)->failures.push_back(std::to_string(static_cast<int>(failure)) + " " + name);
        },
        [](void* c, const varnock::SplitProgress&) {
            auto* s = static_cast<Stop*>(c);
            return s->stopAt == 0 || ++s->calls < s->stopAt;
        }};
    varnock::SplitJob job{source.c_str(), dir.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, nameByUdim}, receiver};
    varnock::CutPlan plan;
    stop.stopAt = 5;
    EXPECT_FALSE(varnock::planCut(job, false, &plan)) << "a stop in the plan";
    stop = Stop{0, 0, {}};
    ASSERT_TRUE(varnock::planCut(job, false, &plan));
    ASSERT_FALSE(plan.chunks.empty());
    stop.stopAt = 8;
    EXPECT_FALSE(varnock::writeCutTiles(job, plan, false)) << "a stop in the write pass";
    EXPECT_EQ(support::listDir(dir), "mesh.obj ") << "no tile file, whole or half";
    EXPECT_FALSE(stop.failures.empty());
    // the mesh cut short between the passes: a failed read, no file
    stop = Stop{0, 0, {}};
    std::string text = support::readFile(source);
    support::writeFile(source, text.substr(0, text.size() / 2));
    EXPECT_FALSE(varnock::writeCutTiles(job, plan, false));
    EXPECT_EQ(support::listDir(dir), "mesh.obj ");
}

}  // namespace

namespace {

// A failed open of any chunk's worker, a failed read or a chunk cut short, in the plan and in the write
// pass: the pass ends within seconds, says the mesh could not be read and leaves no file. (A worker
// that claims no chunk reads nothing: a read fault of its stream may then meet no read.)
TEST(CutTiles, FaultsInAnyChunksWorkerEndThePass) {
    SmallChunks small;
    std::string dir = support::scratchDir();
    support::writeFile(dir + "mesh.obj", randomMesh(31));
    std::string source = dir + "mesh.obj";
    std::vector<std::string> failures;
    varnock::SplitReceiver receiver{
        &failures, [](void*, const char*) {}, [](void*, const char*, const char*) {},
        [](void*, const char*, const char*) {},
        [](void* c, varnock::SplitFailure failure, int, const char*, const char*) {
            static_cast<std::vector<std::string>*>(c)->push_back(std::to_string(static_cast<int>(failure)));
        },
        nullptr};
    varnock::SplitJob job{source.c_str(), dir.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, nameByUdim}, receiver};
    varnock::CutPlan plan;
    ASSERT_TRUE(varnock::planCut(job, false, &plan));
    // streams: the pass's own, then one a worker
    for (int stream : {2, 3, 5}) {
        for (int fault = 0; fault < 3; ++fault) {
            for (bool writePass : {false, true}) {
                SCOPED_TRACE("stream " + std::to_string(stream) + ", fault " + std::to_string(fault) +
                             (writePass ? ", write pass" : ", plan"));
                faulty::Faults faults;
                if (fault == 0) faults.openStream = stream;
                if (fault == 1) {
                    faults.readStream = stream;
                    faults.readAt = 700;
                }
                if (fault == 2) {
                    faults.shortStream = stream;
                    faults.shortAt = 900;
                }
                failures.clear();
                for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                    if (entry.path().filename() != "mesh.obj") std::filesystem::remove(entry.path());
                }
                faulty::useFaults(faults);
                bool done = true;
                faulty::returnsWithin(20, "a cut with a fault", [&] {
                    varnock::CutPlan again;
                    done = writePass ? varnock::writeCutTiles(job, plan, false) : varnock::planCut(job, false, &again);
                });
                faulty::useSystemCalls();
                if (fault == 0 || stream == 2) {
                    EXPECT_FALSE(done) << "every worker opens the mesh, and the first reads the first chunk";
                }
                if (done) continue;
                EXPECT_NE(std::find(failures.begin(), failures.end(),
                                    std::to_string(static_cast<int>(varnock::SplitFailure::cannotRead))),
                          failures.end());
                EXPECT_EQ(support::listDir(dir), "mesh.obj ");
            }
        }
    }
}

}  // namespace
