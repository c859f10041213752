// Hostile and broken input through the real export table: whatever arrives,
// the call returns its fixed value, prints only its own messages, writes only
// into the folder it was given, leaves no file open and leaves the host's
// buffer as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "library.h"
#include "reference/reference_split.h"
#include "support.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

// A fresh folder for one case, inside the test's own folder: the calls of
// that test can then be checked for writing nowhere else.
std::string caseDir(const std::string& tag) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::path("scratch") / (std::string("bad.") + info->name()) / ("case" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
    support::scratchSweeper().add(dir);
    return dir.string() + support::separator;
}

struct Outcome {
    std::string messages;
    std::string files;  // the folder's file names after the call
};

// Calls processUvTiles as the host does, from a buffer with bytes after the
// terminator, and checks what every call must keep to.
Outcome split(const std::string& prefix, double value, const std::string& folder) {
    std::vector<char> buffer(prefix.begin(), prefix.end());
    buffer.push_back('\0');
    const std::string guard = "\x7f guard \\/:*";
    buffer.insert(buffer.end(), guard.begin(), guard.end());
    const std::vector<char> before = buffer;
    // the folder that holds this test's case folders
    const std::string outside = fs::path(folder).parent_path().parent_path().string();
    const std::string parent = support::listDir(outside);
    const int handles = support::openHandleCount();

    support::startCapture();
    float result = library::find("processUvTiles")(buffer.data(), value);
    Outcome outcome{support::endCapture(), support::listDir(folder)};

    EXPECT_EQ(result, 1.0f);
    EXPECT_EQ(support::listDir(outside), parent) << "a file was written outside the folder";
    EXPECT_EQ(buffer, before) << "the host's text was changed";
    EXPECT_EQ(support::openHandleCount(), handles) << "a file was left open";
    return outcome;
}

// The tile files the reference model makes of raw, by u/v name, in the
// order of the visit.
std::vector<std::pair<std::string, std::string>> referenceTiles(const std::string& raw) {
    varnock::TexCoord last{0.0f, 0.0f, 0, 0};
    std::vector<std::pair<std::string, std::string>> tiles;
    for (auto [u, v] : reference::occupiedTiles(raw, &last)) {
        tiles.emplace_back("tile_u" + std::to_string(u) + "_v" + std::to_string(v) + ".obj",
                           reference::tileFile(raw, u, v, &last));
    }
    return tiles;
}

// Splits raw by u/v names and expects exactly the reference model's tiles.
// The coordinate left over from earlier calls is made 0 0 first by a split
// of a mesh whose last coordinate is collapsed.
void expectReferenceSplit(const std::string& raw, const std::string& tag) {
    std::string reset = caseDir(tag + ".reset");
    support::writeFile(reset + "output.obj", "vt 1.5 0.5\nvt 0.5 0.5\n");
    split(reset, 0.0, reset);  // tile (1, 0) collapses the last line: 0 0

    std::string prefix = caseDir(tag);
    support::writeFile(prefix + "output.obj", raw);
    auto expected = referenceTiles(raw);
    Outcome outcome = split(prefix, 0.0, prefix);
    std::string messages = "Opening file:" + prefix + "output.obj\n";
    std::vector<std::string> names = {"output.obj"};
    for (const auto& [name, bytes] : expected) {
        messages += "writing: " + prefix + name + "\n";
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string files;
    for (const std::string& name : names) files += name + " ";
    EXPECT_EQ(outcome.messages, messages) << tag;
    EXPECT_EQ(outcome.files, files) << tag;
    for (const auto& [name, bytes] : expected) {
        EXPECT_TRUE(support::readFile(prefix + name) == bytes) << tag << ": " << name;
    }
}

TEST(BadInput, GarbageSourcesSplitAsTheReferenceDoes) {
    std::mt19937 random(2024);
    for (int round = 0; round < 12; ++round) {
        std::string raw;
        std::size_t length = 1000 + random() % 20000;
        for (std::size_t i = 0; i < length; ++i) {
            switch (random() % 12) {
            case 0: raw += "\nvt "; break;
            case 1: raw += std::to_string(random() % 3) + "." + std::to_string(random() % 1000); break;
            case 2: raw += '\r'; break;
            case 3: raw += '\n'; break;
            default: raw += static_cast<char>(random() % 256);
            }
        }
        expectReferenceSplit(raw, std::to_string(round));
    }
}

TEST(BadInput, DegenerateSourcesWriteNoTile) {
    const std::string cases[] = {
        "",
        std::string(100000, '\r'),
        "\x1avt 0.5 0.5\n",
        std::string("\0\0\0\n\0vt 1 1\n", 12),
        std::string(3 << 20, 'x'),
    };
    int index = 0;
    for (const std::string& raw : cases) {
        std::string prefix = caseDir(std::to_string(index++));
        support::writeFile(prefix + "output.obj", raw);
        Outcome outcome = split(prefix, 1.0, prefix);
        EXPECT_EQ(outcome.messages, "Opening file:" + prefix + "output.obj\n");
        EXPECT_EQ(outcome.files, "output.obj ");
    }
}

TEST(BadInput, HundredMegabyteLineIsCopiedPieceByPiece) {
    std::string prefix = caseDir("");
    std::string raw = "vt 0.5 0.5 " + std::string(100 << 20, 'x');
    support::writeFile(prefix + "output.obj", raw);
    Outcome outcome = split(prefix, 1.0, prefix);
    EXPECT_EQ(outcome.messages, "Opening file:" + prefix + "output.obj\nwriting: " + prefix + "tile_1001.obj\n");
    // the first 511 characters are a texture-coordinate line of their own
    std::string tile = support::readFile(prefix + "tile_1001.obj");
    EXPECT_EQ(tile.size(), raw.size() - 511 + 22);
    EXPECT_TRUE(tile == "vt 0.500000 0.500000\r\n" + raw.substr(511));
    fs::remove_all(prefix);  // 200 MB that no later test needs
}

TEST(BadInput, CoordinatesAtAndBeyondTheGridEdges) {
    std::string raw;
    for (const char* pair : {"511.999 0.5", "512 0.5", "-0.0000001 0.5", "1e39 0.5", "-1e39 0.5",
                             "nan 0.5", "inf 0.5", "0.5 -inf", "0 0", "0 511", "511 0", "511 511",
                             "511.99999 511.99999"}) {
        raw += std::string("vt ") + pair + "\n";
    }
    raw += "f 1/1 2/2 3/3\n";
    std::string names;
    for (const auto& tile : referenceTiles(raw)) names += tile.first + " ";
    EXPECT_EQ(names, "tile_u0_v0.obj tile_u0_v511.obj tile_u511_v0.obj tile_u511_v511.obj ");
    expectReferenceSplit(raw, "");
}

TEST(BadInput, LongPrefixesNeverOverrunAndNeverTouchFiles) {
    std::string base = caseDir("");
    const struct {
        std::size_t length;
        bool sourceFits;
        bool tileFits;
    } cases[] = {{242, true, true}, {244, true, false}, {245, true, false},
                 {246, false, false}, {255, false, false}, {300, false, false}};
    for (const auto& c : cases) {
        // "./" steps keep the folder itself short for the file system
        std::string folder = base + std::to_string(c.length);
        if ((folder.size() + 1) % 2 != c.length % 2) folder += "_";
        fs::create_directories(folder);
        std::string prefix = folder + support::separator;
        while (prefix.size() < c.length) prefix += std::string(".") + support::separator;
        ASSERT_EQ(prefix.size(), c.length);
        support::writeFile(folder + support::separator + "output.obj", "vt 0.5 0.5\n");
        Outcome outcome = split(prefix, 1.0, folder + support::separator);
        std::string source = prefix + "output.obj";
        std::string tile = prefix + "tile_1001.obj";
        std::string expected = "\nCannot open the file: " + source;
        if (c.sourceFits) {
            expected = "Opening file:" + source + "\nwriting: " + tile + "\n";
            if (!c.tileFits) expected += "\nCannot create the file: " + tile;
        }
        EXPECT_EQ(outcome.messages, expected) << c.length;
        EXPECT_EQ(outcome.files, c.tileFits ? "output.obj tile_1001.obj " : "output.obj ") << c.length;
    }
}

TEST(BadInput, PrefixNamingAFileOpensNothing) {
    std::string dir = caseDir("");
    support::writeFile(dir + "mesh.obj", "vt 0.5 0.5\n");
    std::string prefix = dir + "mesh.obj" + support::separator;
    Outcome outcome = split(prefix, 1.0, dir);
    EXPECT_EQ(outcome.messages, "\nCannot open the file: " + prefix + "output.obj");
    EXPECT_EQ(outcome.files, "mesh.obj ");
}

TEST(BadInput, TileThatCannotBeCreatedLeavesTheOthers) {
    std::string prefix = caseDir("");
    support::writeFile(prefix + "output.obj", "vt 0.5 0.5\nvt 0.5 1.5\nvt 1.5 0.5\n");
    fs::create_directory(prefix + "tile_1011.obj");
    Outcome outcome = split(prefix, 1.0, prefix);
    EXPECT_EQ(outcome.messages, "Opening file:" + prefix + "output.obj\nwriting: " + prefix +
                                    "tile_1001.obj\nwriting: " + prefix + "tile_1011.obj\n" +
                                    "\nCannot create the file: " + prefix + "tile_1011.obj" +
                                    "writing: " + prefix + "tile_1002.obj\n");
    EXPECT_EQ(outcome.files, "output.obj tile_1001.obj tile_1002.obj tile_1011.obj ");
    EXPECT_TRUE(fs::is_directory(prefix + "tile_1011.obj"));
}

// Read-only files and folders stop only an unprivileged user: as root (and
// under Wine run as root) the system lets every write through.
bool canWriteReadOnly(const std::string& dir) {
    std::string probe = dir + "probe";
    support::writeFile(probe, "x");
    fs::permissions(probe, fs::perms::owner_read);
    std::FILE* file = std::fopen(probe.c_str(), "r+");
    if (file != nullptr) std::fclose(file);
    fs::permissions(probe, fs::perms::owner_all);
    fs::remove(probe);
    return file != nullptr;
}

TEST(BadInput, ReadOnlyTileFileAndFolderAreReported) {
    std::string prefix = caseDir("");
    if (canWriteReadOnly(prefix)) GTEST_SKIP() << "this user may write read-only files";
    support::writeFile(prefix + "output.obj", "vt 0.5 0.5\nvt 1.5 0.5\n");
    support::writeFile(prefix + "tile_1001.obj", "older");
    fs::permissions(prefix + "tile_1001.obj", fs::perms::owner_read);
    Outcome outcome = split(prefix, 1.0, prefix);
    EXPECT_EQ(outcome.messages, "Opening file:" + prefix + "output.obj\nwriting: " + prefix +
                                    "tile_1001.obj\n\nCannot create the file: " + prefix +
                                    "tile_1001.obj" + "writing: " + prefix + "tile_1002.obj\n");
    EXPECT_EQ(support::readFile(prefix + "tile_1001.obj"), "older");
    fs::permissions(prefix + "tile_1001.obj", fs::perms::owner_all);

    fs::permissions(prefix, fs::perms::owner_read | fs::perms::owner_exec);
    outcome = split(prefix, 0.0, prefix);
    fs::permissions(prefix, fs::perms::owner_all);
    EXPECT_EQ(outcome.files, "output.obj tile_1001.obj tile_1002.obj ");
}

#if defined(_WIN32)
TEST(BadInput, SourceLockedByAnotherProgramIsReported) {
    std::string prefix = caseDir("");
    support::writeFile(prefix + "output.obj", "vt 0.5 0.5\n");
    HANDLE lock = CreateFileA((prefix + "output.obj").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    Outcome outcome = split(prefix, 1.0, prefix);
    CloseHandle(lock);
    EXPECT_EQ(outcome.messages, "\nCannot open the file: " + prefix + "output.obj");
    EXPECT_EQ(outcome.files, "output.obj ");
}

// A tile file held open by another program is replaced only where that
// program allows its deletion; else it stands as it was. Wine (8) has no
// rename that replaces a file open elsewhere: there it always stands.
TEST(BadInput, TileFileHeldOpenIsReplacedOnlyWhereItsDeletionIsShared) {
    const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
    std::string prefix = caseDir("");
    std::string tile = prefix + "tile_1001.obj";
    support::writeFile(prefix + "output.obj", "vt 0.5 0.5\n");
    const struct {
        DWORD share;
        bool replaced;
    } cases[] = {{FILE_SHARE_READ | FILE_SHARE_WRITE, false},
                 {FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, !wine}};
    for (const auto& c : cases) {
        support::writeFile(tile, "older");
        HANDLE held = CreateFileA(tile.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        Outcome outcome = split(prefix, 1.0, prefix);
        CloseHandle(held);
        std::string expected = "Opening file:" + prefix + "output.obj\nwriting: " + tile + "\n";
        if (!c.replaced) expected += "\nCannot create the file: " + tile;
        EXPECT_EQ(outcome.messages, expected) << c.share;
        EXPECT_EQ(outcome.files, "output.obj tile_1001.obj ") << c.share;
        EXPECT_EQ(support::readFile(tile), c.replaced ? "vt 0.500000 0.500000\r\n" : "older") << c.share;
    }
}
#endif

}  // namespace
