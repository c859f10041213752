// Whatever the host does around a call: the floating-point state it left on
// its thread, a small stack, its locale, unloading and loading the library
// again, and two of its threads calling at once. Every case must give the
// tile files of a call in the default state, crash nothing and leave the
// caller's state as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <xmmintrin.h>

#include "library.h"
#include "reference/reference_split.h"
#include "support.h"

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <pthread.h>
#endif

namespace fs = std::filesystem;

namespace {

// Values whose float, tile or very survival depends on the processor's
// state: NaN and infinities (invalid operations where they are compared or
// converted), an overflow, denormals (flushed to zero by FTZ and DAZ), and
// decimals that round one way or the other with the rounding mode.
const char stateMesh[] =
    "v 0.0 0.0 0.0\n"
    "vt 0.25 0.25\n"
    "vt nan 0.5\n"
    "vt 0.5 -nan\n"
    "vt inf 0.5\n"
    "vt -inf 0.5\n"
    "vt 1e39 0.5\n"
    "vt 0.5 -1e39\n"
    "vt -1e-40 0.5\n"
    "vt 1e-45 0.5\n"
    "vt 0.5 1e-39\n"
    "vt 0.99999999 0.5\n"
    "vt 0.0000005 0.25\n"
    "vt 5e-7 0.75\n"
    "vt 0.1234565 0.7654325\n"
    "vt 1.0000001 0.3333333\n"
    "vt 2.5 0.1\n"
    "f 1/1 1/2 1/3\n";

// The controls that hosts change: MXCSR, and the x87 control word.
struct ProcessorState {
    unsigned int mxcsr;
    std::uint16_t x87;
};

ProcessorState readState() {
    ProcessorState state{_mm_getcsr(), 0};
    asm volatile("fnstcw %0" : "=m"(state.x87));
    return state;
}

// Sets the controls, with every exception flag of both units clear.
void setState(const ProcessorState& state) {
    _mm_setcsr(state.mxcsr & ~0x3Fu);
    asm volatile("fnclex");
    asm volatile("fldcw %0" : : "m"(state.x87));
}

// The exception flags of both units, which a call must leave clear.
unsigned int raisedFlags() {
    std::uint16_t status = 0;
    asm volatile("fnstsw %0" : "=m"(status));
    return (_mm_getcsr() & 0x3Fu) | ((status & 0x3Fu) << 8);
}

// How a host changed the state: bits set and bits cleared in each control.
struct StateChange {
    const char* name;
    unsigned int mxcsrSet, mxcsrClear;
    std::uint16_t x87Set, x87Clear;
    std::size_t stackBytes;  // the calling thread's stack; 0 for the default
};

constexpr unsigned int sseRounding = 0x6000;
constexpr std::uint16_t x87Rounding = 0x0C00;
constexpr unsigned int sseTraps = 0x0080 | 0x0200 | 0x0400;  // invalid, zero-divide, overflow unmasked
constexpr std::uint16_t x87Traps = 0x01 | 0x04 | 0x08;
constexpr unsigned int flushToZero = 0x8000 | 0x0040;        // FTZ and DAZ
constexpr std::uint16_t x87Precision = 0x0300;

const StateChange stateChanges[] = {
    {"default state", 0, 0, 0, 0, 0},
    {"round toward zero", 0x6000, 0, 0x0C00, 0, 0},
    {"round down", 0x2000, sseRounding, 0x0400, x87Rounding, 0},
    {"round up", 0x4000, sseRounding, 0x0800, x87Rounding, 0},
    {"flush-to-zero and denormals-are-zero", flushToZero, 0, 0, 0, 0},
    {"invalid, zero-divide and overflow unmasked", 0, sseTraps, 0, x87Traps, 0},
    {"x87 precision 24 bits", 0, 0, 0, x87Precision, 0},
    {"x87 precision 64 bits", 0, 0, x87Precision, 0, 0},
    {"all of them at once", 0x6000 | flushToZero, sseTraps, 0x0C00, x87Traps | x87Precision, 0},
    {"a 64 KiB stack", 0, 0, 0, 0, 64 * 1024},
};

// The row of the table with that name.
const StateChange& stateChange(const char* name) {
    for (const StateChange& change : stateChanges) {
        if (std::strcmp(change.name, name) == 0) return change;
    }
    ADD_FAILURE() << "no state change " << name;
    return stateChanges[0];
}

// Runs work on a new thread with a stack of the given size (0: the
// system's default) and waits for it, as a host's worker thread calls.
#if defined(_WIN32)
DWORD WINAPI runWork(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return 0;
}
#endif

void runOnThread(std::size_t stackBytes, const std::function<void()>& work) {
#if defined(_WIN32)
    HANDLE thread = CreateThread(nullptr, stackBytes, runWork, const_cast<std::function<void()>*>(&work),
                                 stackBytes != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackBytes != 0) {
        ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
    }
    auto entry = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, entry, const_cast<std::function<void()>*>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
#endif
}

// The threads of this process.
int threadCount() {
#if defined(_WIN32)
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
#else
    int count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
#endif
}

// The threads of this process once those that have ended are gone, down to
// at most expected: a thread that was joined may stay listed by the system a
// moment longer.
int threadsSettledAt(int expected) {
    int count = threadCount();
    for (int i = 0; i < 200 && count > expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = threadCount();
    }
    return count;
}

// What a split left: its messages and every file of its folder but the mesh.
struct Split {
    std::string folder;
    std::string messages;
    std::map<std::string, std::string> files;
};

// The split's messages as a split of the same mesh in another folder prints them.
std::string messagesIn(const Split& split, const std::string& folder) {
    std::string messages = split.messages;
    for (std::size_t at = 0; (at = messages.find(split.folder, at)) != std::string::npos; at += folder.size()) {
        messages.replace(at, split.folder.size(), folder);
    }
    return messages;
}

std::map<std::string, std::string> tileFiles(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name != "output.obj") files[name] = support::readFile(entry.path().string());
    }
    return files;
}

// A new folder that holds the mesh as output.obj.
std::string meshFolder(const std::string& tag, const std::string& mesh) {
    std::string folder = support::scratchDir("." + tag);
    support::writeFile(folder + "output.obj", mesh);
    return folder;
}

float callSplit(const std::string& folder) {
    std::vector<char> text(folder.begin(), folder.end());
    text.push_back('\0');
    return library::find("processUvTiles")(text.data(), 1.0);
}

// Splits the mesh on a thread of its own that first changes its state as a
// host would, and checks that the call put that state back and left no flag
// raised.
Split splitIn(const StateChange& change, const std::string& mesh, const std::string& tag) {
    std::string folder = meshFolder(tag, mesh);
    ProcessorState before{};
    ProcessorState after{};
    unsigned int flags = 0;
    float result = 0.0f;
    support::startCapture();
    runOnThread(change.stackBytes, [&] {
        ProcessorState start = readState();
        before = ProcessorState{(start.mxcsr & ~change.mxcsrClear & ~0x3Fu) | change.mxcsrSet,
                                static_cast<std::uint16_t>((start.x87 & ~change.x87Clear) | change.x87Set)};
        setState(before);
        result = callSplit(folder);
        flags = raisedFlags();
        after = readState();
        setState(start);
    });
    Split split{folder, support::endCapture(), tileFiles(folder)};
    EXPECT_EQ(result, 1.0f) << change.name;
    EXPECT_EQ(after.mxcsr, before.mxcsr) << change.name;
    EXPECT_EQ(after.x87, before.x87) << change.name;
    EXPECT_EQ(flags, 0u) << change.name;
    return split;
}

void expectSameFiles(const Split& got, const Split& expected, const std::string& what) {
    EXPECT_EQ(got.files.size(), expected.files.size()) << what;
    for (const auto& [name, bytes] : expected.files) {
        auto found = got.files.find(name);
        if (found == got.files.end()) {
            ADD_FAILURE() << what << ": no " << name;
        } else {
            EXPECT_EQ(found->second, bytes) << what << ": " << name;
        }
    }
}

// The default state's split, checked against the model and against the
// lines the other states once got wrong.
Split defaultSplit() {
    Split split = splitIn(stateChange("default state"), stateMesh, "default");
    varnock::TexCoord last{};
    std::vector<std::pair<int, int>> tiles = reference::occupiedTiles(stateMesh, &last);
    EXPECT_EQ(split.files.size(), tiles.size());
    for (auto [u, v] : tiles) {
        std::string name = "tile_" + std::to_string(1001 + u + 10 * v) + ".obj";
        EXPECT_EQ(split.files[name], reference::tileFile(stateMesh, u, v, &last)) << name;
    }
    const std::string& first = split.files["tile_1001.obj"];
    EXPECT_NE(first.find("vt 0.123457 0.765432\r\n"), std::string::npos);
    EXPECT_NE(first.find("vt 0.000000 0.250000\r\n"), std::string::npos);  // 0.0000005
    EXPECT_EQ(first.find("vt -0.000000 0.500000"), std::string::npos);      // -1e-40 lies in tile -1
    return split;
}

TEST(HostState, EveryStateGivesTheDefaultStatesTileFiles) {
    const Split expected = defaultSplit();
    const int threads = threadCount();
    for (const StateChange& change : stateChanges) {
        Split split = splitIn(change, stateMesh, std::to_string(&change - stateChanges));
        expectSameFiles(split, expected, change.name);
        EXPECT_LE(threadsSettledAt(threads), threads) << change.name << ": a thread of the call is left";
    }
}

TEST(HostState, AGermanLocaleChangesNothing) {
    const Split expected = defaultSplit();
    std::string previous = std::setlocale(LC_ALL, nullptr);
    bool set = false;
    for (const char* name : {"German_Germany.1252", "de_DE.UTF-8", "de_DE"}) {
        set = set || std::setlocale(LC_ALL, name) != nullptr;
    }
    if (!set) GTEST_SKIP() << "no German locale on this system";
    ASSERT_EQ(std::localeconv()->decimal_point[0], ',');
    Split split = splitIn(stateChange("default state"), stateMesh, "german");
    std::setlocale(LC_ALL, previous.c_str());
    expectSameFiles(split, expected, "German locale");
}

TEST(HostState, UnloadingAndLoadingAgainBetweenSplits) {
    const Split expected = defaultSplit();
    for (int round = 0; round < 5; ++round) {
        std::string error;
        ASSERT_TRUE(library::reload(&error)) << error;
        Split split = splitIn(stateChange("all of them at once"), stateMesh, "reload" + std::to_string(round));
        expectSameFiles(split, expected, "after loading again");
    }
}

// A mesh of some megabytes over four tiles, so that two splits overlap.
std::string largeMesh(int seed) {
    std::string mesh;
    for (int i = 0; i < 40000; ++i) {
        int k = (i * 7 + seed) % 4;
        mesh += "v " + std::to_string(i % 97) + ".25 0.5 " + std::to_string(seed) + ".75\n";
        mesh += "vt " + std::to_string(k % 2) + "." + std::to_string(100000 + i % 900000) + " " +
                std::to_string(k / 2) + ".5\n";
        mesh += "f " + std::to_string(i + 1) + "/" + std::to_string(i + 1) + "\n";
    }
    return mesh;
}

TEST(HostState, TwoThreadsCallingAtOnceWaitForEachOther) {
    const std::string meshes[] = {largeMesh(1), largeMesh(2) + stateMesh};
    Split alone[2];
    for (int m = 0; m < 2; ++m) alone[m] = splitIn(stateChange("default state"), meshes[m], "alone" + std::to_string(m));
    const int threads = threadCount();
    for (int round = 0; round < 4; ++round) {
        std::string folders[2];
        for (int m = 0; m < 2; ++m) {
            folders[m] = meshFolder("round" + std::to_string(round) + "." + std::to_string(m), meshes[m]);
        }
        float results[2] = {};
        support::startCapture();
        {
            std::thread first([&] { results[0] = callSplit(folders[0]); });
            std::thread second([&] { results[1] = callSplit(folders[1]); });
            first.join();
            second.join();
        }
        std::string messages = support::endCapture();
        Split split[2];
        for (int m = 0; m < 2; ++m) {
            EXPECT_EQ(results[m], 1.0f);
            split[m] = Split{folders[m], "", tileFiles(folders[m])};
            expectSameFiles(split[m], alone[m], "round " + std::to_string(round) + ", mesh " + std::to_string(m));
        }
        // the two calls' messages one after the other, in either order
        std::string first = messagesIn(alone[0], folders[0]);
        std::string second = messagesIn(alone[1], folders[1]);
        EXPECT_TRUE(messages == first + second || messages == second + first) << messages;
        EXPECT_LE(threadsSettledAt(threads), threads);
    }
}

}  // namespace
