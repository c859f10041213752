// Calls of the core on two threads at once, each with its own call: each
// gives the files it gives alone, and a stop in one ends that one only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "file_faults.h"
#include "support.h"
#include "tiles/uv_tiles.h"

namespace {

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
        run->heard.complete = varnock::planCut(job, false, &plan) && varnock::writeCutTiles(job, plan, false);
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
        runCall(base + "together.0" + support::separator, &runs[0]);
        other.join();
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
