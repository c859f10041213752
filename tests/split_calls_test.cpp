// Calls of the split: what one host call leaves the next, a stop that keeps
// only the files reported written, and calls of the core on two threads at
// once, each with its own call, which give the files each gives alone (a
// stop in one ends that one only).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "file_faults.h"
#include "reference/reference_split.h"
#include "support.h"
#include "tiles/uv_tiles.h"

using varnock::TexCoord;

namespace {

using faulty::split;

bool nameByIndex(const void*, int u, int v, char* out, std::size_t size) {
    std::snprintf(out, size, "tile_u%d_v%d.obj", u, v);
    return true;
}

class SplitCalls : public testing::Test {
protected:
    void SetUp() override { varnock::lastTexCoord = TexCoord{0.0f, 0.0f, 0, 0}; }
    void TearDown() override { varnock::hostTuning = varnock::Tuning{}; }
};

TEST_F(SplitCalls, UnreadableNumbersKeepTheLastCoordinateAcrossCalls) {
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

TEST_F(SplitCalls, SecondCallLeavesEarlierTilesAlone) {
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


TEST_F(SplitCalls, StopLeavesOnlyTheTileFilesReportedWritten) {
    std::string raw;
    for (int i = 0; raw.size() < (std::size_t{3} << 20); ++i) {
        raw += "v 1.0 2.0 3.0\nvt " + std::to_string(i % 5) + ".250000 " + std::to_string(i / 5 % 4) + ".750000\n";
    }
    varnock::hostTuning.batch = 4;  // 20 tiles, five batches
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
        job.tuning = varnock::hostTuning;
        varnock::SplitCall split(job);
        bool scanned = varnock::scanUvTiles(&split);
        bool complete = scanned && varnock::writeUvTiles(&split);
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

enum class Product { split, cut };

// A mesh of four tiles and about megabytes MB: large enough to be read side
// by side in stretches (the split) and in chunks (the cut), or small.
std::string meshOf(int megabytes, int seed) {
    std::string raw = "# mesh " + std::to_string(seed) + "\n";
    std::size_t size = megabytes == 0 ? 20000 : static_cast<std::size_t>(megabytes) << 20;
    for (int i = 0; raw.size() < size; ++i) {
        raw += "v " + std::to_string(i % 7) + ".5 1.25 " + std::to_string(seed) + ".75\n";
        raw += "vt " + std::to_string(i % 2) + "." + std::to_string(100000 + (i * 7919 + seed) % 900000) + " " +
               std::to_string(i / 2 % 2) + ".500000\r\n";
        if (i % 3 == 2) raw += "f " + std::to_string(i - 1) + "/" + std::to_string(i - 1) + " " + std::to_string(i) + "/" +
                               std::to_string(i) + " " + std::to_string(i + 1) + "/" + std::to_string(i + 1) + "\n";
    }
    return raw;
}

bool nameByUdim(const void*, int u, int v, char* out, std::size_t size) {
    return std::snprintf(out, size, "tile_%d.obj", varnock::udimOf(u, v)) < static_cast<int>(size);
}

// Both calls of a case get going before either may end: each waits at its
// first progress report, for a while at most, until the other has started.
struct Meeting {
    std::atomic<int> arrived{0};
    int expected = 1;
    void meet() {
        ++arrived;
        for (int i = 0; i < 500 && arrived.load() < expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

// What one call heard and left in its folder.
struct Outcome {
    bool complete = false;
    std::vector<std::string> written;
    int failures = 0;
    int interrupted = 0;
    std::map<std::string, std::string> files;  // the folder's, output.obj aside
};

struct CallRun {
    Product product;
    int megabytes;
    int goOnFor;  // progress reports of its write pass before it asks to stop; -1: never
    Outcome heard;
    int reports = 0;
    bool met = false;
    Meeting* meeting = nullptr;
};

varnock::SplitReceiver receiverOf(CallRun* given) {
    return varnock::SplitReceiver{
        given, [](void*, const char*) {}, [](void*, const char*, const char*) {},
        [](void* r, const char*, const char* name) { static_cast<CallRun*>(r)->heard.written.push_back(name); },
        [](void* r, varnock::SplitFailure failure, int, const char*, const char*) {
            auto* seen = static_cast<CallRun*>(r);
            (failure == varnock::SplitFailure::interrupted ? seen->heard.interrupted : seen->heard.failures)++;
        },
        [](void* r, const varnock::SplitProgress& progress) {
            auto* seen = static_cast<CallRun*>(r);
            if (!seen->met && seen->meeting != nullptr) seen->meeting->meet();
            seen->met = true;
            // a stop in the write pass, where the writers are at work
            return seen->goOnFor < 0 || progress.scanning || seen->reports++ < seen->goOnFor;
        }};
}

// Runs the call in dir, its mesh written there already, with threads side by
// side in every pass of it.
void runCall(const std::string& dir, CallRun* run) {
    std::string source = dir + "output.obj";
    varnock::SplitJob job{source.c_str(), dir.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, nameByUdim}, receiverOf(run)};
    // a split to be stopped is read by one thread, whose reports come before
    // every MiB it reads: the stop comes while its writers are at work
    job.tuning.readers = run->goOnFor < 0 ? 4 : 0;
    job.tuning.writers = 3;
    job.tuning.cutWorkers = 4;
    job.tuning.chunkBytes = std::size_t{64} << 10;
    if (run->product == Product::split) {
        varnock::SplitCall split(job);
        run->heard.complete = varnock::scanUvTiles(&split) && varnock::writeUvTiles(&split);
    } else {
        varnock::CutPlan plan;
        run->heard.complete = varnock::planCut(job, varnock::PlanFor::cut, &plan) && varnock::writeCutTiles(job, plan, false);
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name != "output.obj") run->heard.files[name] = support::readFile(entry.path().string());
    }
}

struct Case {
    const char* what;
    CallRun first;
    CallRun second;
};

class SideBySide : public testing::TestWithParam<int> {};

TEST_P(SideBySide, EachCallGivesTheFilesItGivesAlone) {
    const Case cases[] = {
        {"a large split stopped, a small split whole", {Product::split, 5, 3, {}}, {Product::split, 0, -1, {}}},
        {"a large cut stopped, a small split whole", {Product::cut, 5, 3, {}}, {Product::split, 0, -1, {}}},
        {"a large split and a large cut, both whole", {Product::split, 5, -1, {}}, {Product::cut, 5, -1, {}}},
    };
    const Case& c = cases[GetParam()];
    SCOPED_TRACE(c.what);
    std::string base = support::scratchDir();
    CallRun runs[2] = {c.first, c.second};
    CallRun alone[2] = {c.first, c.second};
    for (int k = 0; k < 2; ++k) {
        alone[k].goOnFor = -1;
        std::string mesh = meshOf(runs[k].megabytes, k);
        for (const char* where : {"alone.", "together."}) {
            std::filesystem::create_directories(base + where + std::to_string(k));
            support::writeFile(base + where + std::to_string(k) + support::separator + "output.obj", mesh);
        }
        runCall(base + "alone." + std::to_string(k) + support::separator, &alone[k]);
        ASSERT_TRUE(alone[k].heard.complete);
    }

    Meeting meeting;
    meeting.expected = 2;
    for (CallRun& run : runs) run.meeting = &meeting;
    faulty::returnsWithin(60, c.what, [&] {
        std::thread other([&] { runCall(base + "together.1" + support::separator, &runs[1]); });
        struct Joined {  // however this thread's call ends
            std::thread& other;
            ~Joined() { other.join(); }
        } joined{other};
        runCall(base + "together.0" + support::separator, &runs[0]);
    });

    for (int k = 0; k < 2; ++k) {
        const Outcome& heard = runs[k].heard;
        SCOPED_TRACE(k);
        EXPECT_EQ(heard.failures, 0);
        if (runs[k].goOnFor < 0) {
            EXPECT_TRUE(heard.complete);
            EXPECT_EQ(heard.written, alone[k].heard.written);
            EXPECT_TRUE(heard.files == alone[k].heard.files) << "the files differ from those of the call alone";
            continue;
        }
        // stopped: the files reported written are there, whole, and nothing else is
        EXPECT_FALSE(heard.complete);
        EXPECT_EQ(heard.files.size(), heard.written.size());
        for (const std::string& name : heard.written) {
            EXPECT_TRUE(heard.files.count(name) != 0 && heard.files.at(name) == alone[k].heard.files.at(name)) << name;
        }
        EXPECT_LT(heard.written.size(), alone[k].heard.written.size()) << "the stop came before the end";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SideBySide, testing::Values(0, 1, 2));

}  // namespace
