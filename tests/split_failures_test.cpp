// The split's failures: a source that cannot be opened or read, tile files
// that cannot be created, written or put in place, a full disk, a stop: each
// reported, and each tile file complete or absent.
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
#include "tiles/text/text_source.h"
#include "tiles/files/tile_writers.h"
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

// The pass writing the tile files itself, and writer threads fewer than the
// files, so that one writes several.
const int writerCounts[] = {0, 2};

class SplitFailures : public testing::Test {
protected:
    void SetUp() override { varnock::lastTexCoord = TexCoord{0.0f, 0.0f, 0, 0}; }
    void TearDown() override { varnock::hostTuning = varnock::Tuning{}; }
};

TEST_F(SplitFailures, MissingSourceIsReportedAndWritesNothing) {
    std::string prefix = support::scratchDir();
    support::startCapture();
    EXPECT_FALSE(varnock::scanUvTiles(prefix.c_str()));
    EXPECT_TRUE(varnock::writeUvTiles(prefix.c_str(), true));
    EXPECT_EQ(support::endCapture(), "\nCannot open the file: " + prefix + "output.obj");
    EXPECT_EQ(support::listDir(prefix), "");
}

bool nameByIndex(const void*, int u, int v, char* out, std::size_t size) {
    std::snprintf(out, size, "tile_u%d_v%d.obj", u, v);
    return true;
}

// Each failure reaches the receiver with the system's error number of the
// call that failed, so that a caller can tell a missing mesh from a folder.
TEST_F(SplitFailures, EachFailureCarriesTheSystemsErrorNumber) {
    struct Case {
        const char* what;
        bool sourceIsFolder;
        bool tileIsFolder;
        bool shortPaths;  // room for the source's path, not for a tile's
        bool stop;
        const char* heard;
    };
    const Case cases[] = {
        {"a missing source", false, false, false, false, "cannot open ENOENT"},
        {"a folder as the source", true, false, false, false, "cannot open EISDIR"},
        {"a folder at a tile's path", false, true, false, false, "cannot create EISDIR"},
        {"a tile's path too long", false, false, true, false, "cannot create ENAMETOOLONG"},
        {"a stop", false, false, false, true, "interrupted EINTR"},
    };
    const std::pair<int, const char*> names[] = {
        {ENOENT, "ENOENT"}, {EISDIR, "EISDIR"}, {ENAMETOOLONG, "ENAMETOOLONG"}, {EINTR, "EINTR"}};
    int round = 0;
    for (const Case& c : cases) {
        std::string prefix = support::scratchDir("." + std::to_string(round++));
        std::string source = prefix + "output.obj";
        if (c.sourceIsFolder) std::filesystem::create_directory(source);
        if (!c.sourceIsFolder && std::string(c.what) != "a missing source") {
            support::writeFile(source, "vt 0.5 0.5\n");
        }
        if (c.tileIsFolder) std::filesystem::create_directory(prefix + "tile_u0_v0.obj");
        struct Heard {
            std::string text;
            bool stop;
            int reports;
        } heard{"", c.stop, 0};
        varnock::SplitReceiver receiver{
            &heard, [](void*, const char*) {}, [](void*, const char*, const char*) {},
            [](void*, const char*, const char*) {},
            [](void* h, varnock::SplitFailure failure, int error, const char*, const char*) {
                const char* kinds[] = {"cannot open", "cannot read", "cannot create", "cannot write", "interrupted"};
                static_cast<Heard*>(h)->text += std::string(kinds[static_cast<int>(failure)]) + " " +
                                                std::to_string(error) + ";";
            },
            [](void* h, const varnock::SplitProgress& progress) {
                // a stop once the batch's files are open
                auto* seen = static_cast<Heard*>(h);
                return progress.scanning || !seen->stop || ++seen->reports < 2;
            }};
        varnock::SplitJob job{source.c_str(), prefix.c_str(), varnock::longestSplitPath,
                              varnock::TileNaming{nullptr, nameByIndex}, receiver};
        if (c.shortPaths) job.maxPath = static_cast<int>(source.size());
        varnock::SplitCall split(job);
        if (varnock::scanUvTiles(&split)) varnock::writeUvTiles(&split);
        std::string expected = c.heard;
        for (const auto& [number, name] : names) {
            auto at = expected.find(name);
            if (at != std::string::npos) expected.replace(at, std::strlen(name), std::to_string(number));
        }
        EXPECT_EQ(heard.text, expected + ";") << c.what;
    }
}

TEST_F(SplitFailures, SourceRemovedAfterTheScanStopsTheWritePass) {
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

// A large mesh whose text a Ctrl-Z ends, changed after the scan in place
// (its size kept): where its Ctrl-Z is gone, or another comes before it, the
// write pass fails as one reader's does, read side by side or not, and
// leaves no tile file.
TEST_F(SplitFailures, TextEndChangedAfterTheScanFailsTheWritePass) {
    std::string text;
    while (text.size() < (std::size_t{6} << 20)) text += tileMesh(3);
    const std::size_t textEnd = text.size();
    const std::string raw = text + "\x1a" + tileMesh(3);
    const struct {
        const char* what;
        std::size_t at;  // the byte changed
        char now;
    } changes[] = {{"Ctrl-Z gone", textEnd, 'x'}, {"Ctrl-Z earlier", textEnd - 1000, '\x1a'}};
    int round = 0;
    for (const auto& change : changes) {
        for (int readers : {0, 4}) {
            varnock::hostTuning.readers = readers;
            varnock::hostTuning.writers = 3;
            std::string prefix = support::scratchDir("." + std::to_string(round++));
            support::writeFile(prefix + "output.obj", raw);
            support::startCapture();
            EXPECT_TRUE(varnock::scanUvTiles(prefix.c_str()));
            std::string changed = raw;
            changed[change.at] = change.now;
            support::writeFile(prefix + "output.obj", changed);
            EXPECT_FALSE(varnock::writeUvTiles(prefix.c_str(), true));
            EXPECT_EQ(support::endCapture(), "Opening file:" + prefix + "output.obj\nwriting: " + prefix +
                                                 "tile_1001.obj\n\nCannot read the file: " + prefix + "output.obj")
                << change.what << ", readers " << readers;
            EXPECT_EQ(support::listDir(prefix), "output.obj ") << change.what << ", readers " << readers;
        }
    }
}

TEST_F(SplitFailures, TileThatCannotBeCreatedIsReportedAndSkipped) {
    std::string prefix = support::scratchDir();
    support::writeFile(prefix + "output.obj", "vt 0.5 0.5\nvt 1.5 0.5\n");
    std::filesystem::create_directory(prefix + "tile_1001.obj");  // a folder takes its name
    EXPECT_EQ(split(prefix, true), "Opening file:" + prefix + "output.obj\nwriting: " + prefix +
                                       "tile_1001.obj\n\nCannot create the file: " + prefix +
                                       "tile_1001.obj" + "writing: " + prefix + "tile_1002.obj\n");
    EXPECT_EQ(support::readFile(prefix + "tile_1002.obj"),
              "vt 0.000000 0.000000\r\nvt 1.500000 0.500000\r\n");
}

TEST_F(SplitFailures, PathsOver255CharactersAreNeverOpened) {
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

TEST_F(SplitFailures, FailedReadsAndWritesLeaveEachTileCompleteOrAbsent) {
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
            varnock::hostTuning.writers = writers;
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
                EXPECT_EQ(varnock::hostMarkedTiles(), 0);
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
TEST_F(SplitFailures, FailedReadOfAStretchEndsThePassAsOneReadersWould) {
    std::string raw;
    while (raw.size() < (std::size_t{6} << 20)) raw += tileMesh(3);
    const char* names[] = {"tile_1001.obj", "tile_1002.obj", "tile_1003.obj"};
    const struct {
        int stream;  // streams 2 to 5 read the scan's stretches, 7 to 10 the write pass's
        bool scan;
    } cases[] = {{2, true}, {4, true}, {8, false}};
    int round = 0;
    for (const auto& c : cases) {
        varnock::hostTuning.readers = 4;
        varnock::hostTuning.writers = 3;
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
TEST_F(SplitFailures, TileFileThatCannotBeReplacedStandsAsItWas) {
    const std::string raw = tileMesh(2);
    for (int writers : writerCounts) {
        varnock::hostTuning.writers = writers;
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
TEST_F(SplitFailures, TileFilesOverOlderOnesKeepTheirOwnLength) {
    const std::string raw = tileMesh(3);
    const char* names[] = {"tile_1001.obj", "tile_1002.obj", "tile_1003.obj"};
    const std::vector<std::string> model = tileModels(raw, 3);
    for (int writers : writerCounts) {
        varnock::hostTuning.writers = writers;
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
TEST_F(SplitFailures, FullDiskKeepsTheTileFilesThatFit) {
    const std::string raw = tileMesh(4);
    const char* names[] = {"tile_1001.obj", "tile_1002.obj", "tile_1003.obj", "tile_1004.obj"};
    const std::vector<std::string> model = tileModels(raw, 4);
    int round = 0;
    for (int writers : {0, 4}) {
        varnock::hostTuning.writers = writers;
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
TEST_F(SplitFailures, TileFileOverTheSizeLimitIsRemovedAndReported) {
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
TEST_F(SplitFailures, LinksAndPipesAtTilePathsAreKept) {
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

TEST_F(SplitFailures, OnlyARegularFileIsASource) {
    std::string prefix = support::scratchDir();
    std::filesystem::create_directory(prefix + "output.obj");
    EXPECT_EQ(split(prefix, true), "\nCannot open the file: " + prefix + "output.obj");
    EXPECT_EQ(support::listDir(prefix), "output.obj ");
}
#endif

}  // namespace
