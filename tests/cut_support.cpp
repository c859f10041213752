// What the cut's, the unpacking's and the check's tests share.
#include "cut_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>

#include "support.h"

namespace cutting {

// Turns a mesh text into results that tests can compare: the mesh goes into a scratch folder, a
// plan is made, the write pass runs from that plan, and the written files are read back with plain
// line ends. The cut and the unpacking each copy this shared tuning into their job when called, so
// a test sets chunk size and workers beforehand and puts the defaults back afterwards. A generator
// supplies meshes that depend on a seed.
varnock::Tuning tuning;

// For u 1 and v 2 the name is 1001 + 1 + 20, "1022.obj". snprintf returns the full length even
// when it truncates, so a name that does not fit with its ending null gives false.
bool nameByUdim(const void*, int u, int v, char* out, std::size_t size) {
    return std::snprintf(out, size, "%d.obj", 1001 + u + 10 * v) < static_cast<int>(size);
}


// Every message is dropped, so only a pass's return value shows a failure. The shared tuning is
// not applied here; the caller sets it on the job.
varnock::SplitJob silentJob(const std::string& source, const std::string& folder) {
    varnock::SplitReceiver receiver{nullptr, [](void*, const char*) {}, [](void*, const char*, const char*) {},
                                    [](void*, const char*, const char*) {},
                                    [](void*, varnock::SplitFailure, int, const char*, const char*) {}, nullptr};
    return varnock::SplitJob{source.c_str(), folder.c_str(), varnock::longestSplitPath,
                             varnock::TileNaming{nullptr, nameByUdim}, receiver};
}

// Drops a CR only directly before an LF; a lone CR stays, so "a\r\r\n" becomes "a\r\n".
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
    // Tiles get a folder of their own, so the listing below finds no mesh.obj among them.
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
    job.tuning = tuning;
    // gtest's ASSERT macros need a void function, so a failed pass is recorded here and the
    // function still returns what it has.
    EXPECT_TRUE(varnock::planCut(job, varnock::PlanFor::cut, &result.plan));
    EXPECT_TRUE(varnock::writeCutTiles(job, result.plan, unit));
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
        std::string bytes = support::readFile(entry.path().string());
        // Undoing takes one byte per CR LF, so adding the LF count restores the size only if each
        // LF had its CR: "a\r\nb\n" gives 4 + 2 against 5. A last line with no LF goes unnoticed.
        EXPECT_EQ(undoCrLf(bytes).size() + static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')),
                  bytes.size())
            << "every line ends in CR LF";
        result.files[entry.path().stem().string()] = undoCrLf(bytes);
    }
    return result;
}

// An empty library text writes no mesh.mtl. A reported failure fails the test at once instead of
// being collected.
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
    job.tuning = tuning;
    varnock::CutPlan plan;
    EXPECT_TRUE(varnock::planCut(job, varnock::PlanFor::unpacking, &plan));
    Unpacked result{};
    varnock::UnpackJob names{"mesh.unpacked.obj", "mesh.unpacked.mtl", dir.c_str(), uvNames};
    EXPECT_TRUE(varnock::writeUnpacked(job, plan, names, &result.warnings));
    result.mesh = undoCrLf(support::readFile(dir + "mesh.unpacked.obj"));
    result.materials = undoCrLf(support::readFile(dir + "mesh.unpacked.mtl"));
    result.noTile = plan.noTile.count;
    return result;
}

std::string randomMesh(unsigned seed) {
    std::mt19937 random(seed);
    std::ostringstream mesh;
    int positions = 0;
    int coords = 0;
    int normals = 0;
    for (int line = 0; line < 3000; ++line) {
        int what = static_cast<int>(random() % 10);
        // Until a position, a coordinate and a normal exist, draws fall through to the missing
        // kind, so pick below never divides by a zero count.
        if (what < 2 || positions == 0) {
            mesh << "v " << positions << " " << random() % 100 << " 0.5\n";
            ++positions;
        } else if (what < 4 || coords == 0) {
            // in 2 x 2 tiles, a few outside the grid, some at a tile's border
            float u = static_cast<float>(random() % 900) / 400.0f - (random() % 50 == 0 ? 3.0f : 0.0f);
            // Quarter steps from 0 to 1.75; a draw of 4 gives exactly 1, on a border.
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
            // The count ignores the kind, so faces of one or two corners occur too.
            int corners = 1 + static_cast<int>(random() % 5);
            for (int c = 0; c < corners; ++c) {
                // Drawn once a corner, so all its indices count from the same end. With 5 lines, k
                // = 0 gives 1 or -5, both the first line; 0 and lines not yet written are never
                // named.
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

}  // namespace cutting
