// The cut and the unpacking walked in chunks side by side: the chunks' corners
// and numbers, the files of one walk, and faults and stops in any worker.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cut_support.h"
#include "file_faults.h"
#include "obj_reader.h"
#include "support.h"
#include "tiles/walk/chunk_walk.h"
#include "tiles/cut/cut_tiles.h"
#include "tiles/check/layout_picture.h"
#include "tiles/unpack/unpack_mesh.h"
#include "tiles/glb/glb_layout.h"

namespace {

using namespace cutting;

// Chunks of a kilobyte, walked by four workers, while it lives: small meshes then make many chunks.
struct SmallChunks {
    SmallChunks() {
        tuning.chunkBytes = 1024;
        tuning.cutWorkers = 4;
    }
    ~SmallChunks() { tuning = varnock::Tuning{}; }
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
        varnock::StopSign stop;
        varnock::Crew crew;
        ASSERT_TRUE(varnock::numberVertices(&kind, 1, cells, &stop, &crew));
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
    for (unsigned seed : {11u, 12u, 13u, 14u}) {
        std::string mesh = randomMesh(seed);
        if (seed == 13) mesh = "mtllib mesh.mtl\r\n# CR LF\r\n" + mesh;
        // a coordinate that keeps a value of the line before, at the end: the
        // walk in chunks is given up once chunks before it are done
        if (seed == 14) mesh += "vt 0.5\nf 1/1 2/2 3/3\n";
        SCOPED_TRACE(seed);
        tuning.cutWorkers = 0;
        Cut alone = cut(mesh, seed == 12);
        Unpacked unpackedAlone = unpack(mesh, "newmtl m1\nKd 1 1 1\n", seed == 13);
        tuning.cutWorkers = 4;
        Cut chunked = cut(mesh, seed == 12);
        Unpacked unpackedChunked = unpack(mesh, "newmtl m1\nKd 1 1 1\n", seed == 13);
        EXPECT_EQ(chunked.plan.chunks.empty(), seed == 14) << "the mesh was walked in chunks";
        EXPECT_EQ(chunked.files, alone.files);
        EXPECT_EQ(chunked.plan.cells, alone.plan.cells);
        EXPECT_EQ(chunked.plan.elements, alone.plan.elements);
        EXPECT_EQ(chunked.plan.noTile.lines, alone.plan.noTile.lines);
        EXPECT_EQ(chunked.plan.noTile.count, alone.plan.noTile.count);
        EXPECT_EQ(chunked.plan.badReferences.lines, alone.plan.badReferences.lines);
        EXPECT_EQ(unpackedChunked.mesh, unpackedAlone.mesh);
        EXPECT_EQ(unpackedChunked.materials, unpackedAlone.materials);
    }
}

// The glb's plan finds what the unpacking's finds, walked whole and in chunks, and keeps no element
// and no vertex line's files: the glb reads each element again.
TEST(CutTiles, TheGlbsPlanFindsTheUnpackingsAndKeepsNoElement) {
    SmallChunks small;
    std::string dir = support::scratchDir();
    support::writeFile(dir + "mesh.obj", "mtllib mesh.mtl\nusemtl m1\n" + randomMesh(15));
    std::string source = dir + "mesh.obj";
    varnock::SplitJob job = silentJob(source, dir);
    for (int workers : {0, 4}) {
        SCOPED_TRACE(workers);
        tuning.cutWorkers = workers;
        job.tuning = tuning;
        varnock::CutPlan unpacking;
        varnock::CutPlan glb;
        ASSERT_TRUE(varnock::planCut(job, varnock::PlanFor::unpacking, &unpacking));
        ASSERT_TRUE(varnock::planCut(job, varnock::PlanFor::glb, &glb));
        EXPECT_EQ(glb.chunks.empty(), workers == 0);
        EXPECT_TRUE(glb.unpacking);
        EXPECT_FALSE(glb.keepsElements);
        EXPECT_TRUE(std::equal(std::begin(glb.counts), std::end(glb.counts), std::begin(unpacking.counts)));
        ASSERT_EQ(glb.texCells.size, unpacking.texCells.size);
        for (std::uint64_t k = 0; k < glb.texCells.size; ++k) ASSERT_EQ(glb.texCells[k], unpacking.texCells[k]) << k;
        EXPECT_EQ(glb.cells, unpacking.cells);
        EXPECT_EQ(glb.elements, unpacking.elements);
        EXPECT_EQ(glb.materials, unpacking.materials);
        EXPECT_EQ(glb.libraries, unpacking.libraries);
        EXPECT_EQ(glb.noTile.lines, unpacking.noTile.lines);
        EXPECT_EQ(glb.badReferences.lines, unpacking.badReferences.lines);
        EXPECT_EQ(glb.textEnd, unpacking.textEnd);
        ASSERT_EQ(glb.chunks.size(), unpacking.chunks.size());
        for (std::size_t k = 0; k < glb.chunks.size(); ++k) {
            EXPECT_EQ(glb.chunks[k].firstLine, unpacking.chunks[k].firstLine) << k;
            EXPECT_TRUE(std::equal(std::begin(glb.chunks[k].first), std::end(glb.chunks[k].first),
                                   std::begin(unpacking.chunks[k].first)))
                << k;
        }
        EXPECT_EQ(glb.faces.inMemory, 0u);
        EXPECT_EQ(glb.faces.spill, nullptr);
        for (const varnock::FacePiece& piece : glb.faces.pieces) EXPECT_EQ(piece.size, 0u);
        EXPECT_GT(unpacking.faces.inMemory, 0u) << "the unpacking's plan keeps its elements";
    }
}

// The glb's normals and texture coordinates, written by the chunks' walks side by side: a page is
// made by whichever walk writes in it first, runs of lines from several threads meet inside a
// page as chunks' lines do, and a page that no walk wrote in reads as none.
TEST(CutTiles, TheGlbsPagedValuesHoldEveryLineWrittenSideBySide) {
    constexpr std::uint64_t page = varnock::PagedValues::pageLines;
    const std::uint64_t lines = 6 * page + 7;
    const std::uint64_t written = 5 * page;  // the last page and a bit: never written
    varnock::PagedValues values;
    values.start(lines, 3);
    EXPECT_EQ(values.lines(), lines);
    EXPECT_EQ(values.at(0), nullptr);
    constexpr int threads = 8;
    constexpr std::uint64_t run = 100;
    std::vector<std::thread> walks;
    for (int t = 0; t < threads; ++t) {
        walks.emplace_back([&values, t, written] {
            for (std::uint64_t start = static_cast<std::uint64_t>(t) * run; start < written; start += threads * run) {
                for (std::uint64_t line = start; line < std::min(start + run, written); ++line) {
                    float* at = values.toWrite(line);
                    for (int k = 0; k < 3; ++k) at[k] = static_cast<float>(line * 3 + static_cast<std::uint64_t>(k));
                }
            }
        });
    }
    for (std::thread& walk : walks) walk.join();
    for (std::uint64_t line = 0; line < written; ++line) {
        const float* at = values.at(line);
        ASSERT_NE(at, nullptr) << line;
        for (int k = 0; k < 3; ++k) ASSERT_EQ(at[k], static_cast<float>(line * 3 + static_cast<std::uint64_t>(k))) << line;
    }
    EXPECT_EQ(values.at(written + page), nullptr);
    EXPECT_EQ(values.at(lines), nullptr);
}

// Files are written side by side from the chunks' texts: a write that fails drops its own file only,
// and the others are the files of one walk, whatever the order their writes come in.
TEST(CutTiles, AFailedWriteWhileChunksAreWrittenDropsItsFileOnly) {
    SmallChunks small;
    std::string mesh = randomMesh(41);
    tuning.cutWorkers = 0;
    Cut alone = cut(mesh, false);
    ASSERT_GE(alone.files.size(), 3u);
    tuning.cutWorkers = 4;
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
    job.tuning = tuning;
    varnock::CutPlan plan;
    bool planned = varnock::planCut(job, varnock::PlanFor::cut, &plan);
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
    job.tuning = tuning;
    varnock::CutPlan plan;
    stop.stopAt = 5;
    EXPECT_FALSE(varnock::planCut(job, varnock::PlanFor::cut, &plan)) << "a stop in the plan";
    stop = Stop{0, 0, {}};
    ASSERT_TRUE(varnock::planCut(job, varnock::PlanFor::cut, &plan));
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

using namespace cutting;

// A failed open of any chunk's worker, a failed read or a chunk cut short, in the plan and in the write
// pass: the pass ends within seconds, says the mesh could not be read and leaves no file. (A worker
// that claims no chunk reads nothing, whichever stream it opened: a read fault of its stream then
// meets no read, and the pass is whole.)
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
    job.tuning = tuning;
    varnock::CutPlan plan;
    ASSERT_TRUE(varnock::planCut(job, varnock::PlanFor::cut, &plan));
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
                    done = writePass ? varnock::writeCutTiles(job, plan, false) : varnock::planCut(job, varnock::PlanFor::cut, &again);
                });
                bool met = faulty::readFaultMet;
                faulty::useSystemCalls();
                if (fault == 0) {
                    EXPECT_FALSE(done) << "every worker opens the mesh";
                } else {
                    EXPECT_EQ(done, !met) << "a read that failed or came short ends the pass";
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


// Where a pass's callback throws (out of memory), on a worker or on the calling thread.
enum class Throws { count, settle, walk, finishLane, finish, givesUp, workerDone, begin, progress };

struct Thrower {
    Throws where;
    std::uint64_t atChunk;
};

void throwAt(const Thrower* thrower, Throws where, std::uint64_t chunk) {
    if (thrower->where == where && chunk == thrower->atChunk) throw std::bad_alloc();
}

// A callback that throws fails the walk, every thread ends, and the exception comes out of the walk
// on the calling thread: thrown on a worker, it would end the process; on the calling thread, leave
// the workers on a walk that is gone. With workers in turn and with a lane of their own each.
TEST(ChunkWalk, ACallbackThatThrowsEndsTheWalkAndComesOutOfIt) {
    SmallChunks small;
    std::string dir = support::scratchDir();
    std::string mesh;
    for (int k = 0; k < 20000; ++k) mesh += "v " + std::to_string(k) + " 0 0\n";
    support::writeFile(dir + "lines.obj", mesh);
    std::string source = dir + "lines.obj";
    const std::vector<std::pair<Throws, bool>> cases = {
        {Throws::count, false},      {Throws::settle, false}, {Throws::walk, false},
        {Throws::finishLane, false}, {Throws::finish, false}, {Throws::givesUp, false},
        {Throws::workerDone, false}, {Throws::progress, false}, {Throws::count, true},
        {Throws::walk, true},        {Throws::givesUp, true}, {Throws::workerDone, true},
        {Throws::begin, true},       {Throws::progress, true}};
    for (const auto& [where, ownLanes] : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(where)) + (ownLanes ? ", own lanes" : ", in turn"));
        Thrower thrower{where, 5};
        varnock::SplitReceiver receiver{&thrower, nullptr, [](void*, const char*, const char*) {},
                                        [](void*, const char*, const char*) {},
                                        [](void*, varnock::SplitFailure, int, const char*, const char*) {},
                                        [](void* c, const varnock::SplitProgress& progress) {
                                            throwAt(static_cast<Thrower*>(c), Throws::progress,
                                                    progress.bytesRead == 0 ? 0 : 5);
                                            return true;
                                        }};
        varnock::SplitJob job{source.c_str(), dir.c_str(), varnock::longestSplitPath,
                              varnock::TileNaming{nullptr, nameByUdim}, receiver};
        job.tuning = tuning;
        varnock::Call call(job);
        varnock::PassProgress pass{&call, varnock::SplitProgress{false, 0, 0, 0, 1}};
        varnock::ChunkWork work;
        work.context = &thrower;
        work.count = [](void* c, const varnock::Chunk& chunk, int) {
            throwAt(static_cast<Thrower*>(c), Throws::count, chunk.index);
        };
        work.walk = [](void* c, const varnock::Chunk& chunk, int) {
            throwAt(static_cast<Thrower*>(c), Throws::walk, chunk.index);
        };
        work.givesUp = [](void* c) {
            throwAt(static_cast<Thrower*>(c), Throws::givesUp, 5);
            return false;
        };
        work.workerDone = [](void* c, int worker) {
            throwAt(static_cast<Thrower*>(c), Throws::workerDone, static_cast<std::uint64_t>(worker) + 5);
        };
        work.ownLanes = ownLanes;
        if (ownLanes) {
            work.begin = [](void* c, int) {
                throwAt(static_cast<Thrower*>(c), Throws::begin, 5);
                return true;
            };
        } else {
            work.settle = [](void* c, const varnock::Chunk& chunk) {
                throwAt(static_cast<Thrower*>(c), Throws::settle, chunk.index);
            };
            work.finish = [](void* c, const varnock::Chunk& chunk) {
                throwAt(static_cast<Thrower*>(c), Throws::finish, chunk.index);
            };
            work.lanes = 2;
            work.finishLane = [](void* c, const varnock::Chunk& chunk, int lane) {
                throwAt(static_cast<Thrower*>(c), Throws::finishLane, chunk.index + static_cast<std::uint64_t>(lane));
            };
        }
        bool thrown = false;
        faulty::returnsWithin(20, "a walk whose callback throws", [&] {
            try {
                varnock::walkChunks(source.c_str(), mesh.size(), &pass, 4, work);
            } catch (const std::bad_alloc&) {
                thrown = true;
            }
        });
        EXPECT_TRUE(thrown);
    }
}

}  // namespace
