// The elements that the cut's and the unpacking's plan keeps for the write
// pass: in memory, in the temporary file beside the output or both, the same
// files; a failed write or read of that file, or a stop, fails the call with
// its errno and leaves no file of it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cut_support.h"
#include "file_faults.h"
#include "support.h"
#include "tiles/cut/cut_tiles.h"
#include "tiles/unpack/unpack_mesh.h"

namespace {

using namespace cutting;

struct Outcome {
    bool planned = false;
    bool written = false;
    std::map<std::string, std::string> files;  // what the output's folder held after the write pass, by name
    bool spilled = false;                      // a temporary file of the elements was among them
    std::string leftAfter;                     // the folder's files once the plan is gone
    std::vector<std::string> failures;         // "failure errno path"
};

struct CutRun {
    bool unpacking = false;
    varnock::Tuning tuning;
    faulty::Faults faults;
    bool faultsInPlan = false;  // else from the write pass on
    bool withFaults = false;
    int stopAt = 0;  // the write pass's progress call that stops it, from 1; 0: none
    std::size_t pathRoom = 0;  // characters a path may have beyond the output's folder; 0: any
};

// The temporary file's names: .varnock-PID-N.faces.tmp, or ~vfPIDN.tmp where that is too long.
bool isSpill(const std::string& name) {
    return name.find(".faces.tmp") != std::string::npos || name.find("~vf") != std::string::npos;
}

Outcome runCut(const std::string& mesh, const CutRun& run) {
    std::string dir = support::scratchDir();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "out");
    support::writeFile(dir + "mesh.obj", mesh);
    std::string source = dir + "mesh.obj";
    std::string out = dir + "out/";
    struct Heard {
        Outcome outcome;
        int stopAt;
        int calls = 0;
        bool writing = false;
    } heard{{}, run.stopAt};
    varnock::SplitReceiver receiver{
        &heard, [](void*, const char*) {}, [](void*, const char*, const char*) {},
        [](void*, const char*, const char*) {},
        [](void* c, varnock::SplitFailure failure, int error, const char* prefix, const char* name) {
            std::string line = std::to_string(static_cast<int>(failure)) + " " + std::to_string(error) + " " + prefix + name;
            static_cast<Heard*>(c)->outcome.failures.push_back(line);
        },
        [](void* c, const varnock::SplitProgress&) {
            auto* h = static_cast<Heard*>(c);
            return !h->writing || h->stopAt == 0 || ++h->calls < h->stopAt;
        }};
    varnock::SplitJob job{source.c_str(), out.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, nameByUdim}, receiver};
    job.tuning = run.tuning;
    if (run.pathRoom != 0) job.maxPath = static_cast<int>(out.size() + run.pathRoom);
    Outcome& outcome = heard.outcome;
    {
        std::unique_ptr<varnock::CutPlan> plan(new varnock::CutPlan);
        if (run.withFaults && run.faultsInPlan) faulty::useFaults(run.faults);
        outcome.planned = varnock::planCut(job, run.unpacking ? varnock::PlanFor::unpacking : varnock::PlanFor::cut, plan.get());
        if (!outcome.planned) {
            EXPECT_EQ(support::listDir(out), "") << "a plan not made leaves no file";
        }
        if (run.withFaults && !run.faultsInPlan) faulty::useFaults(run.faults);
        heard.writing = true;
        if (outcome.planned && run.unpacking) {
            varnock::UnpackJob names{"mesh.unpacked.obj", "mesh.unpacked.mtl", dir.c_str(), false};
            varnock::UnpackWarnings warnings;
            outcome.written = varnock::writeUnpacked(job, *plan, names, &warnings);
        } else if (outcome.planned) {
            outcome.written = varnock::writeCutTiles(job, *plan, false);
        }
        faulty::useSystemCalls();
        for (const auto& entry : std::filesystem::directory_iterator(out)) {
            std::string name = entry.path().filename().string();
            outcome.spilled = outcome.spilled || isSpill(name);
            if (!isSpill(name)) outcome.files[name] = support::readFile(entry.path().string());
        }
    }
    outcome.leftAfter = support::listDir(out);
    return outcome;
}

// Every element in memory, none, or some (a few kilobytes' worth), read whole or in chunks of a
// kilobyte by four workers: the cut's files and the unpacked mesh are the same.
TEST(KeptFaces, InMemoryOrInTheTemporaryFileTheFilesAreTheSame) {
    for (unsigned seed : {11u, 12u}) {
        std::string mesh = randomMesh(seed);
        for (bool unpacking : {false, true}) {
            for (int workers : {0, 4}) {
                CutRun run;
                run.unpacking = unpacking;
                run.tuning.cutWorkers = workers;
                run.tuning.chunkBytes = 1024;
                Outcome inMemory = runCut(mesh, run);
                ASSERT_TRUE(inMemory.written);
                EXPECT_FALSE(inMemory.spilled);
                ASSERT_FALSE(inMemory.files.empty());
                for (std::int64_t kept : {0, 3000}) {
                    SCOPED_TRACE("seed " + std::to_string(seed) + (unpacking ? ", unpacking" : ", cut") + ", workers " +
                                 std::to_string(workers) + ", kept " + std::to_string(kept));
                    run.tuning.keptFaces = kept;
                    Outcome spilled = runCut(mesh, run);
                    EXPECT_TRUE(spilled.written);
                    EXPECT_TRUE(spilled.spilled) << "the elements went to the temporary file";
                    EXPECT_TRUE(spilled.files == inMemory.files) << "not the files of the elements in memory";
                    EXPECT_EQ(spilled.leftAfter.find(".tmp"), std::string::npos) << "the temporary file outlived the plan";
                    EXPECT_TRUE(spilled.failures.empty()) << (spilled.failures.empty() ? "" : spilled.failures[0]);
                }
            }
        }
    }
}

// A write of the temporary file that fails fails the plan, a read that fails the write pass, each
// with the file's errno; a stop in the write pass fails it too; none leaves a file of the call's
// behind once the plan is gone (nor one of the plan's where it was not made).
TEST(KeptFaces, AFailedWriteOrReadOfTheTemporaryFileOrAStopLeavesNoFile) {
    std::string mesh = randomMesh(13);
    enum Fault { write, read, stop };
    for (Fault fault : {write, read, stop}) {
        for (bool unpacking : {false, true}) {
            for (int workers : {0, 4}) {
                SCOPED_TRACE(std::string(fault == write ? "write" : fault == read ? "read" : "stop") +
                             (unpacking ? ", unpacking" : ", cut") + ", workers " + std::to_string(workers));
                CutRun run;
                run.unpacking = unpacking;
                run.tuning.cutWorkers = workers;
                run.tuning.chunkBytes = 1024;
                run.tuning.keptFaces = 0;
                run.withFaults = fault != stop;
                run.faultsInPlan = fault == write;
                run.faults.writeStream = 1;  // the plan writes none but the temporary file
                run.faults.writeAt = fault == write ? 10 : ~std::size_t{0};
                if (fault == read) run.faults.readPath = ".faces.tmp";
                run.stopAt = fault == stop ? 2 : 0;
                Outcome outcome;
                faulty::returnsWithin(20, "a cut with a fault of its temporary file", [&] { outcome = runCut(mesh, run); });
                EXPECT_EQ(outcome.planned, fault != write);
                EXPECT_FALSE(outcome.written);
                EXPECT_TRUE(outcome.files.empty()) << "no file of the write pass, whole or half";
                EXPECT_EQ(outcome.leftAfter, "");
                ASSERT_FALSE(outcome.failures.empty());
                std::string expected =
                    fault == write ? std::to_string(static_cast<int>(varnock::SplitFailure::cannotWrite)) + " " + std::to_string(EIO)
                    : fault == read ? std::to_string(static_cast<int>(varnock::SplitFailure::cannotRead)) + " " + std::to_string(EBADF)
                                    : std::to_string(static_cast<int>(varnock::SplitFailure::interrupted)) + " " + std::to_string(EINTR);
                const std::string& last = fault == stop ? outcome.failures.front() : outcome.failures.back();
                EXPECT_EQ(last.substr(0, expected.size()), expected) << last;
                EXPECT_TRUE(fault == stop || isSpill(last)) << "the temporary file is named: " << last;
            }
        }
    }
}

// Where no temporary file fits beside the output (a path of the tiles' names' length at most), the
// cut's elements stay in memory and its files are the same.
TEST(KeptFaces, WhereNoTemporaryFileCanBeMadeTheElementsStayInMemory) {
    std::string mesh = randomMesh(12);
    CutRun run;
    run.tuning.cutWorkers = 4;
    run.tuning.chunkBytes = 1024;
    run.pathRoom = std::string("1001.obj").size();
    Outcome inMemory = runCut(mesh, run);
    ASSERT_TRUE(inMemory.written);
    run.tuning.keptFaces = 0;
    Outcome kept = runCut(mesh, run);
    ASSERT_TRUE(kept.written);
    EXPECT_FALSE(kept.spilled);
    EXPECT_TRUE(kept.failures.empty()) << (kept.failures.empty() ? "" : kept.failures[0]);
    EXPECT_TRUE(kept.files == inMemory.files);
}

}  // namespace
