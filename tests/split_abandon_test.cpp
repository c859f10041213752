// Splits given up on the way: a stop, a failed open or read, a source cut
// short or grown, in whichever thread reads the mesh (one reader, two and
// four side by side in the scan and in the write pass, the check), and failed
// writes while the readers wait for blocks. Each split returns within
// seconds (a watchdog fails the run with the split's waits otherwise), says
// what one reader's says, and leaves each tile file whole or absent.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "file_faults.h"
#include "support.h"
#include "tiles/split/side_passes.h"
#include "tiles/uv_tiles.h"

namespace {

using faulty::Faults;

// Far beyond what a split of these meshes takes on the slowest build, far
// below a hang's cost.
constexpr int watchdogSeconds = 20;

const char* const names[] = {"tile_1001.obj", "tile_1002.obj", "tile_1003.obj"};

// Three tiles, every coordinate line setting both values, and three stretches
// for each of four readers: read side by side, each reader needs more blocks
// than its lane's ring holds, and so waits for the writers to free them.
const std::string& largeMesh() {
    static const std::string raw = [] {
        std::string mesh;
        while (mesh.size() < (std::size_t{23} << 19)) mesh += faulty::tileMesh(3);
        return mesh;
    }();
    return raw;
}

bool nameByUdim(const void*, int u, int v, char* out, std::size_t size) {
    return std::snprintf(out, size, "tile_%d.obj", 1001 + u + 10 * v) < static_cast<int>(size);
}

// What a split's receiver heard, a line an event; a stop is asked for once
// a faulty read has raised it, as the tool's Ctrl-C handler does.
struct Heard {
    std::vector<std::string> events;
};

varnock::SplitReceiver recorder(Heard* heard) {
    return varnock::SplitReceiver{
        heard, [](void*, const char*) {},
        [](void* h, const char*, const char* name) {
            static_cast<Heard*>(h)->events.push_back("writing " + std::string(name));
        },
        [](void* h, const char*, const char* name) {
            static_cast<Heard*>(h)->events.push_back("written " + std::string(name));
        },
        [](void* h, varnock::SplitFailure failure, int, const char*, const char* name) {
            const char* kinds[] = {"cannot open", "cannot read", "cannot create", "cannot write", "interrupted"};
            std::string event = kinds[static_cast<int>(failure)];
            if (*name != '\0') event += " " + std::string(name);
            static_cast<Heard*>(h)->events.push_back(event);
        },
        [](void*, const varnock::SplitProgress&) { return !faulty::stopRaised.load(); }};
}

struct Split {
    bool scanned;
    bool complete;
    std::vector<std::string> events;
    std::string files;  // the folder's, sorted
};

// Splits the large mesh (or the one given) in prefix with the given faults and readers (three
// writers, a tile each), over an older tile_1002.obj; between runs after the
// scan. Checks that no file stays open.
Split splitWithFaults(const std::string& prefix, const Faults& given, int readers,
                      const std::function<void()>& between = nullptr, const std::string& mesh = largeMesh()) {
    support::writeFile(prefix + "output.obj", mesh);
    support::writeFile(prefix + names[1], "an older tile file");
    std::string source = prefix + "output.obj";
    Heard heard;
    varnock::SplitJob job{source.c_str(), prefix.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, nameByUdim}, recorder(&heard)};
    job.tuning.readers = readers;
    job.tuning.writers = 3;
    Split split{false, false, {}, {}};
    const int handles = support::openHandleCount();
    faulty::useFaults(given);
    varnock::SplitCall call(job);
    faulty::watchCall(&call.call.stop);
    faulty::returnsWithin(watchdogSeconds, "the split of " + prefix, [&] {
        split.scanned = varnock::scanUvTiles(&call);
        if (split.scanned && between) between();
        split.complete = split.scanned && varnock::writeUvTiles(&call);
    });
    faulty::watchCall(nullptr);
    faulty::useSystemCalls();
    EXPECT_EQ(support::openHandleCount(), handles) << "a file was left open";
    split.events = heard.events;
    split.files = support::listDir(prefix);
    return split;
}

std::string joined(const std::vector<std::string>& events) {
    std::string text;
    for (const std::string& event : events) text += event + "; ";
    return text;
}

enum class Fault { read, open, shortRead, stop };
enum class Pass { scan, write };

struct FaultCase {
    Fault fault;
    Pass pass;
    bool lastThread;  // the last source stream the pass opens, else its first reader's
    std::size_t at;
};

// The source streams, counted from 1 as opened: the scan's own, then its
// readers' where it reads side by side; then the write pass's batch the same.
int streamOf(const FaultCase& c, int readers) {
    bool side = readers >= 2;
    int first = c.pass == Pass::scan ? 1 : (side ? readers + 2 : 2);
    if (!side) return first;
    return first + (c.lastThread ? readers : 1);
}

Faults faultsFor(const FaultCase& c, int stream, int readers) {
    Faults given;
    switch (c.fault) {
        case Fault::read: given.readStream = stream, given.readAt = c.at; break;
        case Fault::open: given.openStream = stream; break;
        case Fault::shortRead: given.shortStream = stream, given.shortAt = c.at; break;
        case Fault::stop: given.stopStream = stream, given.stopAt = c.at, given.stopWaits = readers >= 2; break;
    }
    // the writers are the slower side, so that the readers wait for free blocks;
    // reads take their time where a stop is to meet the others still reading
    given.writeDelay = 2000;
    if (c.fault == Fault::stop) given.readDelay = 20;
    return given;
}

// What one reader's split says and leaves for the case.
void expectOneReadersEnd(const FaultCase& c, const Split& split, int readers, const std::string& trace) {
    std::string expected;
    std::string files = "output.obj ";
    // a failed open of a pass's own stream is a source that cannot be opened;
    // of a stream that reads stretches, a failed read
    bool ownOpenFails = c.fault == Fault::open && readers < 2;
    if (c.pass == Pass::scan) {
        if (ownOpenFails) {
            expected = "cannot open; ";
        } else if (c.fault != Fault::stop) {
            expected = "cannot read; ";
        }
        files += std::string(names[1]) + " ";  // never touched
        EXPECT_FALSE(split.scanned) << trace;
    } else if (c.fault == Fault::stop) {
        expected = "writing tile_1001.obj; ";
        for (const char* name : names) expected += "interrupted " + std::string(name) + "; ";
    } else if (ownOpenFails) {
        // the batch's own stream: no tile file is opened, the older one stands
        expected = "writing tile_1001.obj; cannot open; ";
        files += std::string(names[1]) + " ";
    } else {
        expected = "writing tile_1001.obj; cannot read; ";
    }
    EXPECT_FALSE(split.complete) << trace;
    EXPECT_EQ(joined(split.events), expected) << trace;
    EXPECT_EQ(split.files, files) << trace;
}

class SplitAbandon : public testing::TestWithParam<int> {
protected:
    void SetUp() override { varnock::lastTexCoord = varnock::TexCoord{0.0f, 0.0f, 0, 0}; }

    void runCases(const std::vector<FaultCase>& cases) {
        int readers = GetParam();
        int round = 0;
        for (const FaultCase& c : cases) {
            if (readers < 2 && c.lastThread) continue;  // one reader has one stream a pass
            std::string prefix = support::scratchDir("." + std::to_string(round++));
            int stream = streamOf(c, readers);
            std::string trace = "readers " + std::to_string(readers) + ", fault " +
                                std::to_string(static_cast<int>(c.fault)) + " at " + std::to_string(c.at) +
                                " of stream " + std::to_string(stream);
            Split split = splitWithFaults(prefix, faultsFor(c, stream, readers), readers);
            expectOneReadersEnd(c, split, readers, trace);
            // the progress reaches a stop while the readers still read, as one reader's does
            EXPECT_FALSE(faulty::stopUnheard) << trace << ": a read waited for a stop that the split heard of only later";
        }
    }
};

TEST_P(SplitAbandon, FaultsAndStopsInTheScanEndItAsOneReadersWould) {
    runCases({{Fault::read, Pass::scan, false, 0},
              {Fault::read, Pass::scan, true, 300000},
              {Fault::open, Pass::scan, false, 0},
              {Fault::open, Pass::scan, true, 0},
              {Fault::shortRead, Pass::scan, false, 300000},
              {Fault::shortRead, Pass::scan, true, 70000},
              {Fault::stop, Pass::scan, false, 0},
              {Fault::stop, Pass::scan, true, 300000},
              {Fault::read, Pass::scan, true, 2500000},
              {Fault::stop, Pass::scan, false, 2500000}});
}

TEST_P(SplitAbandon, FaultsAndStopsInTheWritePassEndItAsOneReadersWould) {
    runCases({{Fault::read, Pass::write, false, 0},
              {Fault::read, Pass::write, true, 300000},
              {Fault::read, Pass::write, false, 900000},
              {Fault::read, Pass::write, true, 2500000},
              {Fault::open, Pass::write, false, 0},
              {Fault::open, Pass::write, true, 0},
              {Fault::shortRead, Pass::write, false, 300000},
              {Fault::shortRead, Pass::write, true, 900000},
              {Fault::shortRead, Pass::write, false, 2500000},
              {Fault::stop, Pass::write, false, 0},
              {Fault::stop, Pass::write, true, 300000},
              {Fault::stop, Pass::write, false, 900000},
              {Fault::stop, Pass::write, true, 2500000}});
}

// A mesh cut short or grown between the scan and the write pass is not the
// mesh the scan found: the write pass refuses it as a failed read.
TEST_P(SplitAbandon, MeshChangedAfterTheScanIsRefused) {
    int round = 0;
    for (bool grows : {false, true}) {
        std::string prefix = support::scratchDir("." + std::to_string(round++));
        Split split = splitWithFaults(prefix, Faults{}, GetParam(), [&] {
            std::string path = prefix + "output.obj";
            if (grows) {
                std::FILE* file = std::fopen(path.c_str(), "ab");
                ASSERT_NE(file, nullptr);
                std::fputs("vt 0.5 0.5\n", file);
                std::fclose(file);
            } else {
                std::filesystem::resize_file(path, largeMesh().size() / 2);
            }
        });
        EXPECT_TRUE(split.scanned);
        EXPECT_FALSE(split.complete) << grows;
        EXPECT_EQ(joined(split.events), "writing tile_1001.obj; cannot read; ") << grows;
        EXPECT_EQ(split.files, "output.obj ") << grows;
    }
}

// A tile file whose writes fail while the readers wait for free blocks: the
// others are written whole, and the split goes on to its end; so it does
// when no write fits on the disk at all.
TEST_P(SplitAbandon, FailedWritesWhileReadersWaitLeaveTheOtherFilesWhole) {
    const std::vector<std::string> model = faulty::tileModels(largeMesh(), 3);
    int round = 0;
    for (std::size_t diskRoom : {std::size_t{0}, std::size_t{1}}) {
        std::string prefix = support::scratchDir("." + std::to_string(round++));
        Faults given;
        given.writeDelay = 2000;
        given.diskRoom = diskRoom;
        if (diskRoom == 0) given.writeStream = 2, given.writeAt = 700000;
        Split split = splitWithFaults(prefix, given, GetParam());
        EXPECT_TRUE(split.complete);
        std::string expected;
        std::string files = "output.obj ";
        for (int tile = 0; tile < 3; ++tile) {
            expected += "writing " + std::string(names[tile]) + "; ";
            if (diskRoom != 0 || tile == 1) {
                expected += "cannot write " + std::string(names[tile]) + "; ";
                continue;
            }
            expected += "written " + std::string(names[tile]) + "; ";
            files += std::string(names[tile]) + " ";
            EXPECT_TRUE(support::readFile(prefix + names[tile]) == model[tile]) << names[tile];
        }
        EXPECT_EQ(joined(split.events), expected);
        EXPECT_EQ(split.files, files);
    }
}

// The check reads the mesh on its own: a failed read or one cut short ends
// it with the failure, a stop without one.
TEST_P(SplitAbandon, FaultsAndStopsInTheCheckEndIt) {
    if (GetParam() != 1) GTEST_SKIP() << "the check has one reader";
    const struct {
        Fault fault;
        std::size_t at;
        const char* events;
    } cases[] = {{Fault::read, 0, "cannot read; "},
                 {Fault::read, 1500000, "cannot read; "},
                 {Fault::shortRead, 1500000, "cannot read; "},
                 {Fault::stop, 1500000, ""}};
    int round = 0;
    for (const auto& c : cases) {
        std::string prefix = support::scratchDir("." + std::to_string(round++));
        support::writeFile(prefix + "output.obj", largeMesh());
        std::string source = prefix + "output.obj";
        Heard heard;
        varnock::SplitJob job{source.c_str(), prefix.c_str(), varnock::longestSplitPath,
                              varnock::TileNaming{nullptr, nameByUdim}, recorder(&heard)};
        faulty::useFaults(faultsFor(FaultCase{c.fault, Pass::scan, false, c.at}, 1, 1));
        varnock::MeshCheck check{};
        bool checked = true;
        faulty::returnsWithin(watchdogSeconds, "the check of " + prefix,
                              [&] { checked = varnock::checkUvTiles(job, &check); });
        faulty::useSystemCalls();
        EXPECT_FALSE(checked) << round;
        EXPECT_EQ(joined(heard.events), c.events) << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, SplitAbandon, testing::Values(1, 2, 4));

// A line longer than a stretch's read, early in a large mesh, gives the write
// pass read side by side up only once the other readers have run ahead of it
// and wait for blocks that the writers, waiting for the stretch given up,
// never free: they end their stretches unwritten, and one reader writes the
// batch whole, over the older tile file.
TEST(SplitGivenUp, LongLineMetAfterTheOtherReadersRanAheadIsWrittenByOneReader) {
    std::string head;
    std::string tail;
    while (head.size() < (std::size_t{2} << 20)) head += faulty::tileMesh(3);
    while (tail.size() < (std::size_t{12} << 20)) tail += faulty::tileMesh(3);
    const std::string line = "# " + std::string(std::size_t{11} << 17, 'x') + "\n";
    const std::string mesh = head + line + tail;
    // the write pass's reads of the stretches that hold a part of the long
    // line, held up (each starts a byte before its stretch; streams 7 to 10
    // read the write pass's stretches)
    Faults given;
    given.slowStream = 7;
    given.slowFrom = head.size() / varnock::stretchBytes * varnock::stretchBytes - 1;
    given.slowTo = head.size() + line.size();
    given.slowDelay = 500;
    std::string prefix = support::scratchDir();
    Split split = splitWithFaults(prefix, given, 4, nullptr, mesh);
    EXPECT_TRUE(split.complete);
    std::string expected;
    for (const char* name : names) expected += "writing " + std::string(name) + "; written " + name + "; ";
    EXPECT_EQ(joined(split.events), expected);
    EXPECT_EQ(split.files, "output.obj tile_1001.obj tile_1002.obj tile_1003.obj ");
    const std::vector<std::string> model = faulty::tileModels(mesh, 3);
    for (int tile = 0; tile < 3; ++tile) {
        EXPECT_TRUE(support::readFile(prefix + names[tile]) == model[tile]) << names[tile];
    }
}

}  // namespace
