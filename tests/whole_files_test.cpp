// A file under a tile's name is always whole, one split's or another's: a
// split killed at any point of its run, a reader that reads the tile files
// while splits replace them, two splits of one folder at once. The splits
// run in processes of their own, through the host's export (varnock-host)
// and through the tool (full copies and the cut), both beside this program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "process.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
const std::string programSuffix = ".exe";
const std::string libraryName = "Varnock.dll";
#else
const std::string programSuffix = "";
const std::string libraryName = "libVarnock.so";
#endif

const char* const tileNames[] = {"tile_1001.obj", "tile_1002.obj", "tile_1011.obj", "tile_1012.obj"};
using Tiles = std::map<std::string, std::string>;

// A mesh of about the given size whose coordinates lie in four tiles, in
// runs; seed sets their digits, so that two meshes share their tile names
// and never their bytes.
std::string meshOf(std::size_t megabytes, int seed) {
    std::string raw;
    for (int i = 0; raw.size() < (megabytes << 20); ++i) {
        int tile = i / 500 % 4;
        // each face names the coordinate before it: a cut gives it that coordinate's tile
        raw += "v 1.0 2.0 3.0\nvt " + std::to_string(tile % 2) + "." + std::to_string(100000 + i * seed % 800000) +
               " " + std::to_string(tile / 2) + ".500000\nf -1/-1 -1/-1 -1/-1\n";
    }
    return raw;
}

enum class Face { host, tool, cut };

// A split of folder's output.obj into folder, as a process of its own.
support::Child startSplit(Face face, const std::string& folder) {
    std::string programs = support::programFolder();
    if (face == Face::host) {
        return support::startChild(programs + "varnock-host" + programSuffix,
                                   {programs + libraryName, "processUvTiles", folder, "1"});
    }
    std::vector<std::string> arguments{"split", folder + "output.obj", "--out", folder, "--quiet"};
    if (face == Face::cut) arguments.emplace_back("--cut");
    return support::startChild(programs + "varnock" + programSuffix, arguments);
}

// Splits mesh in a folder of its own to the end; the tile files, and the
// time the process took.
Tiles splitWhole(Face face, const std::string& suffix, const std::string& mesh, double* seconds = nullptr) {
    std::string folder = support::scratchDir(suffix);
    support::writeFile(folder + "output.obj", mesh);
    auto start = std::chrono::steady_clock::now();
    support::Child child = startSplit(face, folder);
    EXPECT_TRUE(support::started(child));
    EXPECT_EQ(support::waitChild(&child), 0);
    if (seconds != nullptr) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Tiles tiles;
    for (const char* name : tileNames) tiles[name] = support::readFile(folder + name);
    return tiles;
}

bool isTemporary(const std::string& name) {
    return name.find(".varnock-") != std::string::npos || name.rfind("~vk", 0) == 0;
}

bool hasTemporary(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (isTemporary(entry.path().filename().string())) return true;
    }
    return false;
}

// The whole file at path, read as a Windows reader that lets others replace
// it reads it (sharing for deletion); false when it cannot be opened.
bool readShared(const std::string& path, std::string* bytes) {
#if defined(_WIN32)
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bytes->clear();
    char block[1 << 16];
    DWORD got = 0;
    while (ReadFile(file, block, sizeof block, &got, nullptr) && got != 0) bytes->append(block, got);
    CloseHandle(file);
    return true;
#else
    if (!fs::exists(path)) return false;
    *bytes = support::readFile(path);
    return true;
#endif
}

// Each tile's file in folder is the old one or the new one, byte for byte;
// counts the new ones and the temporary files left beside them.
void expectOldOrNew(const std::string& folder, const Tiles& old, const Tiles& fresh, int* newFiles,
                    int* temporaries) {
    for (const char* name : tileNames) {
        std::string bytes = support::readFile(folder + name);
        bool isOld = bytes == old.at(name);
        bool isNew = bytes == fresh.at(name);
        EXPECT_TRUE(isOld || isNew) << folder << name << " is neither file: " << bytes.size() << " bytes";
        *newFiles += isNew ? 1 : 0;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (isTemporary(name)) {
            ++*temporaries;
        } else {
            EXPECT_TRUE(name == "output.obj" || old.count(name) != 0) << name;
        }
    }
}

// Megabytes of the meshes split and killed: fewer under the sanitizers,
// whose builds run every split many times slower (VARNOCK_LARGE_MB).
std::size_t killedMeshSize() {
    const char* given = std::getenv("VARNOCK_LARGE_MB");
    return given != nullptr && std::atoi(given) > 0 ? static_cast<std::size_t>(std::atoi(given)) : 12;
}

void killAtManyPoints(Face face) {
    const std::string oldMesh = meshOf(killedMeshSize(), 3);
    const std::string newMesh = meshOf(killedMeshSize(), 7);
    double seconds = 0;
    Tiles old = splitWhole(face, ".old", oldMesh);
    Tiles fresh = splitWhole(face, ".new", newMesh, &seconds);
    for (const char* name : tileNames) ASSERT_NE(old[name], fresh[name]) << name;

    constexpr int points = 16;
    int killedWhileWriting = 0;
    int killedAfterSomeReplaced = 0;
    for (int point = 0; point < points; ++point) {
        std::string folder = support::scratchDir("." + std::to_string(point));
        for (const char* name : tileNames) support::writeFile(folder + name, old[name]);
        support::writeFile(folder + "output.obj", newMesh);
        support::Child child = startSplit(face, folder);
        ASSERT_TRUE(support::started(child));
        // the odd points from the first temporary file on, whatever the
        // machine's load; the even ones at times spread over a whole run
        if (point % 2 == 1) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!hasTemporary(folder) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds * (point / 2) / (points / 2 - 1)));
        support::killChild(child);
        support::waitChild(&child);
        int newFiles = 0;
        int temporaries = 0;
        expectOldOrNew(folder, old, fresh, &newFiles, &temporaries);
        killedWhileWriting += temporaries != 0 ? 1 : 0;
        killedAfterSomeReplaced += newFiles != 0 && newFiles != 4 ? 1 : 0;
        fs::remove_all(folder);
    }
    // some kills must have met the files being written, or the test shows nothing
    EXPECT_GT(killedWhileWriting, 0);
    std::cout << "killed " << points << " times: " << killedWhileWriting << " while tile files were written, "
              << killedAfterSomeReplaced << " after some of them were replaced\n";
}

TEST(WholeTileFiles, HostSplitKilledAtAnyPointLeavesEachTileOldOrNew) { killAtManyPoints(Face::host); }

TEST(WholeTileFiles, ToolSplitKilledAtAnyPointLeavesEachTileOldOrNew) { killAtManyPoints(Face::tool); }

// The cut writes its files side by side from chunks read side by side: each is whole too.
TEST(WholeTileFiles, ToolCutKilledAtAnyPointLeavesEachTileOldOrNew) { killAtManyPoints(Face::cut); }

TEST(WholeTileFiles, ReaderDuringSplitsReadsWholeFilesOnly) {
    const std::string meshes[] = {meshOf(8, 3), meshOf(8, 7)};
    Tiles tiles[] = {splitWhole(Face::host, ".a", meshes[0]), splitWhole(Face::host, ".b", meshes[1])};
    std::string folder = support::scratchDir();
    for (const char* name : tileNames) support::writeFile(folder + name, tiles[0][name]);

    std::atomic<bool> splitting{true};
    int reads = 0;
    int unopened = 0;
    int cut = 0;
    {
        std::thread reader([&] {
            std::string bytes;
            for (int i = 0; splitting; ++i) {
                const char* name = tileNames[i % 4];
                if (!readShared(folder + name, &bytes)) {
                    ++unopened;
                    continue;
                }
                ++reads;
                cut += bytes == tiles[0][name] || bytes == tiles[1][name] ? 0 : 1;
            }
        });
        // the reader ends however the rounds do: a fixture that cannot be written throws
        struct Ending {
            std::atomic<bool>& splitting;
            std::thread& reader;
            ~Ending() {
                splitting = false;
                reader.join();
            }
        } ending{splitting, reader};
        for (int round = 0; round < 6; ++round) {
            support::writeFile(folder + "output.obj", meshes[(round + 1) % 2]);
            support::Child child = startSplit(Face::host, folder);
            EXPECT_EQ(support::waitChild(&child), 0);
        }
    }
    EXPECT_EQ(cut, 0) << "of " << reads << " reads";
    EXPECT_EQ(unopened, 0);
    EXPECT_GT(reads, 0);
    for (const char* name : tileNames) EXPECT_TRUE(support::readFile(folder + name) == tiles[0][name]) << name;
    std::cout << reads << " reads during six splits, all whole\n";
}

TEST(WholeTileFiles, TwoSplitsIntoOneFolderAtOnceLeaveWholeFiles) {
    const std::string meshes[] = {meshOf(8, 3), meshOf(8, 7)};
    Tiles tiles[] = {splitWhole(Face::host, ".a", meshes[0]), splitWhole(Face::host, ".b", meshes[1])};
    std::string folder = support::scratchDir();
    std::string programs = support::programFolder();
    for (int i = 0; i < 2; ++i) support::writeFile(folder + "mesh" + std::to_string(i) + ".obj", meshes[i]);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        support::Child children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = support::startChild(programs + "varnock" + programSuffix,
                                              {"split", folder + "mesh" + std::to_string(i) + ".obj", "--out",
                                               folder, "--quiet"});
        }
        for (support::Child& child : children) EXPECT_EQ(support::waitChild(&child), 0);
        int temporaries = 0;
        for (const char* name : tileNames) {
            std::string bytes = support::readFile(folder + name);
            EXPECT_TRUE(bytes == tiles[0][name] || bytes == tiles[1][name]) << name;
        }
        for (const auto& entry : fs::directory_iterator(folder)) {
            temporaries += isTemporary(entry.path().filename().string()) ? 1 : 0;
        }
        EXPECT_EQ(temporaries, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
