// The exports, called through the real library's export table as the host
// calls them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "library.h"
#include "support.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

// Checks four exports of a loaded library by name: their return values, the text buffers they edit
// in place, the files they leave and the messages they print. main loads the library before the
// tests run, because exportNamed looks functions up in it through library::find. Tests that touch
// files work in scratch folders and compare a whole folder listing, so a stray file fails them as
// surely as a missing one. Messages are gathered between startCapture and endCapture, and handle
// counts are taken outside that pair. On 32-bit Windows an assembly caller also checks the stack.
std::string libraryPath;

VarnockExport exportNamed(const char* name) {
    VarnockExport function = library::find(name);
    EXPECT_NE(function, nullptr) << name;
    return function;
}

// Copies the text, terminator included, into a writable buffer because the exports take a
// non-const char pointer. The copy is dropped on return, so tests that need the edited text use
// cleaned or their own buffer, and null has to go through exportNamed since strlen cannot take it.
float call(const char* name, const char* text, double value) {
    std::vector<char> buffer(text, text + std::strlen(text) + 1);
    return exportNamed(name)(buffer.data(), value);
}

const double anyValues[] = {0.0, 1.0, -1.0, 2.0, 1e300, std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::infinity()};

TEST(Version, IsTwoForAnyTextAndValue) {
    for (double value : anyValues) {
        EXPECT_EQ(call("Version", "", value), 2.0f);
        EXPECT_EQ(call("Version", "C:\\some\\path\\", value), 2.0f);
        EXPECT_EQ(exportNamed("Version")(nullptr, value), 2.0f);
    }
}

TEST(Exports, NamesAreCaseSensitiveAndUndecorated) {
    EXPECT_EQ(library::find("version"), nullptr);
    EXPECT_EQ(library::find("_Version"), nullptr);
    // A stdcall build would decorate the name this way, 12 being the argument bytes: a 4-byte
    // pointer plus an 8-byte double.
    EXPECT_EQ(library::find("_processUvTiles@12"), nullptr);
    for (const char* name : {"Version", "cleanLayerName", "createDatFile", "processUvTiles"}) {
        EXPECT_NE(library::find(name), nullptr) << name;
    }
}

TEST(CreateDatFile, LeavesAnEmptyFileAtThePath) {
    std::string dir = support::scratchDir();
    support::writeFile(dir + "old.dat", "layer data");
    for (double value : anyValues) {
        // Refilled on every pass, since the call before has emptied the file and a call that did
        // nothing would otherwise still pass.
        support::writeFile(dir + "old.dat", "layer data");
        EXPECT_EQ(call("createDatFile", (dir + "old.dat").c_str(), value), 0.0f);
        EXPECT_EQ(fs::file_size(dir + "old.dat"), 0u);
    }
    EXPECT_EQ(call("createDatFile", (dir + "new.dat").c_str(), 1.0), 0.0f);
    ASSERT_TRUE(support::exists(dir + "new.dat"));
    EXPECT_EQ(fs::file_size(dir + "new.dat"), 0u);
    EXPECT_EQ(support::listDir(dir), "new.dat old.dat ");
}

TEST(CreateDatFile, PassesOverPathsItCannotOpen) {
    std::string dir = support::scratchDir();
    fs::create_directory(dir + "folder");
    // Counted before the capture starts and compared after it ends, so whatever the capture itself
    // opens cannot disturb the comparison.
    const int handles = support::openHandleCount();
    support::startCapture();
    EXPECT_EQ(call("createDatFile", "", 0.0), 0.0f);
    EXPECT_EQ(exportNamed("createDatFile")(nullptr, 0.0), 0.0f);
    // The parent folder does not exist, and the listing at the end shows that the call did not
    // create it.
    EXPECT_EQ(call("createDatFile", (dir + "missing" + support::separator + "x.dat").c_str(), 0.0), 0.0f);
    EXPECT_EQ(call("createDatFile", (dir + "folder").c_str(), 0.0), 0.0f);
    EXPECT_EQ(support::endCapture(), "");
    EXPECT_EQ(support::openHandleCount(), handles);
    EXPECT_TRUE(fs::is_directory(dir + "folder"));
    EXPECT_EQ(support::listDir(dir), "folder ");
}

TEST(CreateDatFile, LeavesAReadOnlyFileAlone) {
    std::string dir = support::scratchDir();
    std::string path = dir + "locked.dat";
    support::writeFile(path, "keep");
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Permission bits do not bind every user, root for example, so the test first tries the write
    // itself. Mode r+ opens for writing without truncating. If it succeeds the premise fails and
    // the test is skipped, after giving the owner access back.
    std::FILE* probe = std::fopen(path.c_str(), "r+");
    if (probe != nullptr) {
        std::fclose(probe);
        fs::permissions(path, fs::perms::owner_all);
        GTEST_SKIP() << "this user may write read-only files";
    }
    EXPECT_EQ(call("createDatFile", path.c_str(), 0.0), 0.0f);
    EXPECT_EQ(support::readFile(path), "keep");
    fs::permissions(path, fs::perms::owner_all);
}

// Returns the buffer after the in-place edit. The string keeps its original length whatever the
// library writes, so a terminator placed too early would show up as a difference instead of
// shortening the result.
std::string cleaned(const std::string& text, double value = 0.0) {
    std::string buffer = text;
    EXPECT_EQ(exportNamed("cleanLayerName")(buffer.data(), value), 4.0f);
    return buffer;
}

// The last case puts a backslash after byte 0x82, a pair that some multibyte code pages read as
// one character. The backslash must still become an underscore, so the text is treated byte by
// byte, and the high bytes stay as they are.
TEST(CleanLayerName, ReplacesTheNineCharactersInTheHostBuffer) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"Skin_Base.01 copy", "Skin_Base.01 copy"},
        {"\\/*?:<>\"|", "_________"},
        {"arms/legs:", "arms_legs_"},
        {"tab\there\x01\x1f", "tab\there\x01\x1f"},
        {"\x82\\\x95|\xff", "\x82_\x95_\xff"},
    };
    for (const auto& c : cases) {
        for (double value : anyValues) EXPECT_EQ(cleaned(c.in, value), c.out) << c.in;
    }
}

TEST(CleanLayerName, TouchesNothingBeyondTheTerminator) {
    std::string all;
    // Starts at 1 so that the sole terminator before the tail is the one added below. It also
    // keeps strchr honest, as strchr would match a zero byte against the end of its own list.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    // The layout is 255 bytes, a zero at index 255, then the nine replaceable characters again.
    // Expected changes only below index 255, so a scan running past the terminator would alter the
    // tail and fail.
    std::string buffer = all + '\0' + "\\/*?:<>\"|" + '\0';
    std::string expected = buffer;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (std::strchr("\\/*?:<>\"|", all[i]) != nullptr) expected[i] = '_';
    }
    support::startCapture();
    EXPECT_EQ(exportNamed("cleanLayerName")(buffer.data(), 1.0), 4.0f);
    EXPECT_EQ(support::endCapture(), "");
    EXPECT_EQ(buffer, expected);
}

TEST(CleanLayerName, HandlesAMegabyteNameAndANullText) {
    std::string name;
    for (int i = 0; i < (1 << 20); ++i) name += "ab/c:d?e|"[i % 9];
    std::string expected = name;
    for (char& c : expected) {
        // Four characters are enough here because the repeating nine-byte pattern holds no others
        // that get replaced.
        if (c == '/' || c == ':' || c == '?' || c == '|') c = '_';
    }
    EXPECT_EQ(cleaned(name), expected);
    EXPECT_EQ(exportNamed("cleanLayerName")(nullptr, 0.0), 4.0f);
}

// The golden fixtures: each folder holds output.obj, the call's value in
// "value", and under expected/ the messages (with {prefix} for the folder)
// and every tile file the call must leave.
TEST(ProcessUvTiles, MatchesTheGoldenFixtures) {
    int count = 0;
    std::vector<fs::path> fixtures;
    for (const auto& entry : fs::directory_iterator(VARNOCK_FIXTURE_DIR)) fixtures.push_back(entry.path());
    // Directory iteration order is unspecified, so sorting keeps the run order stable.
    std::sort(fixtures.begin(), fixtures.end());
    for (const fs::path& fixture : fixtures) {
        std::string name = fixture.filename().string();
        SCOPED_TRACE(name);
        std::string prefix = support::scratchDir("." + name);
        fs::copy_file(fixture / "output.obj", prefix + "output.obj");
        double value = std::stod(support::readFile((fixture / "value").string()));
        std::string expectedMessages = support::readFile((fixture / "expected" / "messages.txt").string());
        // Searches from the start after each replacement until no marker is left; 8 is the length
        // of {prefix}. The loop ends only because the scratch path does not itself contain the
        // marker.
        for (std::size_t at; (at = expectedMessages.find("{prefix}")) != std::string::npos;) {
            expectedMessages.replace(at, 8, prefix);
        }
        const int handles = support::openHandleCount();
        support::startCapture();
        EXPECT_EQ(call("processUvTiles", prefix.c_str(), value), 1.0f);
        EXPECT_EQ(support::endCapture(), expectedMessages);
        EXPECT_EQ(support::openHandleCount(), handles);

        std::string expectedList = "output.obj ";
        for (const auto& file : fs::directory_iterator(fixture / "expected")) {
            std::string tile = file.path().filename().string();
            if (tile == "messages.txt") continue;
            EXPECT_EQ(support::readFile(prefix + tile), support::readFile(file.path().string())) << tile;
        }
        // The content check above covers expected tiles; this sorted list, with a space after each
        // name as listDir gives it, also catches tiles that should not exist.
        std::vector<std::string> names = {"output.obj"};
        for (const auto& file : fs::directory_iterator(fixture / "expected")) {
            if (file.path().filename() != "messages.txt") names.push_back(file.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        std::string list;
        for (const std::string& n : names) list += n + " ";
        EXPECT_EQ(support::listDir(prefix), list);
        ++count;
    }
    // Without a minimum, an empty fixture folder would pass with nothing checked.
    EXPECT_GE(count, 4);
}

// The nextafter case is the sharpest: it is the next double above 1.0 and would round to exactly 1
// as a float, so the value must be compared in double precision.
TEST(ProcessUvTiles, OnlyExactlyOneSelectsUdimNames) {
    const struct {
        double value;
        const char* name;
    } cases[] = {
        {1.0, "tile_1001.obj"},
        {0.0, "tile_u0_v0.obj"},
        {2.0, "tile_u0_v0.obj"},
        {-1.0, "tile_u0_v0.obj"},
        {1.0000001, "tile_u0_v0.obj"},
        {std::nextafter(1.0, 2.0), "tile_u0_v0.obj"},
        {std::numeric_limits<double>::quiet_NaN(), "tile_u0_v0.obj"},
    };
    for (const auto& c : cases) {
        // The pointer difference is the case's index, which gives each case its own folder suffix.
        std::string prefix = support::scratchDir(std::to_string(&c - cases));
        support::writeFile(prefix + "output.obj", "vt 0.5 0.5\n");
        support::startCapture();
        EXPECT_EQ(call("processUvTiles", prefix.c_str(), c.value), 1.0f);
        support::endCapture();
        EXPECT_EQ(support::listDir(prefix), "output.obj " + std::string(c.name) + " ") << c.value;
    }
}

TEST(ProcessUvTiles, GluesNamesOntoAPrefixWithoutSeparator) {
    std::string dir = support::scratchDir();
    std::string prefix = dir + "maps";
    support::writeFile(prefix + "output.obj", "vt 0.5 0.5\n");
    support::startCapture();
    EXPECT_EQ(call("processUvTiles", prefix.c_str(), 1.0), 1.0f);
    EXPECT_EQ(support::endCapture(), "Opening file:" + prefix + "output.obj\nwriting: " + prefix +
                                         "tile_1001.obj\n");
    EXPECT_EQ(support::listDir(dir), "mapsoutput.obj mapstile_1001.obj ");
}

TEST(ProcessUvTiles, EmptyOrNullPrefixMeansTheCurrentFolder) {
    std::string dir = support::scratchDir();
    fs::path previous = fs::current_path();
    fs::current_path(dir);
    // U 0.5 lies in column 0 and V 1.5 in row 1, giving tile_u0_v1 in one scheme and 1001 + 0 + 10
    // * 1 = 1011 in the other.
    support::writeFile("output.obj", "vt 0.5 1.5\n");
    support::startCapture();
    EXPECT_EQ(call("processUvTiles", "", 0.0), 1.0f);
    EXPECT_EQ(exportNamed("processUvTiles")(nullptr, 1.0), 1.0f);
    std::string messages = support::endCapture();
    // Restored before the checks, as the current folder is shared by the whole process and later
    // tests would inherit it.
    fs::current_path(previous);
    EXPECT_EQ(messages, "Opening file:output.obj\nwriting: tile_u0_v1.obj\n"
                        "Opening file:output.obj\nwriting: tile_1011.obj\n");
    EXPECT_EQ(support::listDir(dir), "output.obj tile_1011.obj tile_u0_v1.obj ");
}

// The return is 1 here just as on success, so the message, which starts with a newline and ends
// without one, is what tells the two apart.
TEST(ProcessUvTiles, MissingSourceIsReportedAndReturnsOne) {
    std::string prefix = support::scratchDir();
    support::startCapture();
    EXPECT_EQ(call("processUvTiles", prefix.c_str(), 1.0), 1.0f);
    EXPECT_EQ(support::endCapture(), "\nCannot open the file: " + prefix + "output.obj");
    EXPECT_EQ(support::listDir(prefix), "");
}

#if defined(_WIN32) && defined(__i386__)
// A call of fn(text, value, 0x5a5a5a5a) made as a cdecl caller makes it, which
// records the stack pointer before the pushes and after the caller's clean-up.
struct Frame {
    // The numbers are byte offsets that the assembly below uses directly, so reordering or
    // resizing a field means changing both.
    VarnockExport fn;        // 0
    char* text;              // 4
    std::uint32_t low, high; // 8, 12: the double, pushed high word first
    std::uint32_t before;    // 16
    std::uint32_t after;     // 20
    float result;            // 24
};

// Pushes four words, 16 bytes, right to left and removes them itself. A callee that popped its own
// 12 bytes would leave after 12 higher than before. The frame pointer sits in ebx, which a callee
// must preserve, and the float comes back on the x87 stack, where fstps stores and pops it.
void callWithThreeArguments(Frame* frame) {
    asm volatile(
        "movl %%esp, 16(%%ebx)\n\t"
        "pushl $0x5a5a5a5a\n\t"
        "pushl 12(%%ebx)\n\t"
        "pushl 8(%%ebx)\n\t"
        "pushl 4(%%ebx)\n\t"
        "call *(%%ebx)\n\t"
        "addl $16, %%esp\n\t"
        "movl %%esp, 20(%%ebx)\n\t"
        "fstps 24(%%ebx)\n\t"
        :
        : "b"(frame)
        : "eax", "ecx", "edx", "memory", "cc");
}

TEST(Cdecl, ExtraArgumentsLeaveResultAndStackAlone) {
    std::string prefix = support::scratchDir();
    support::writeFile(prefix + "output.obj", "vt 0.5 0.5\n");
    const struct {
        const char* name;
        std::string text;
        float result;
    } cases[] = {
        {"Version", "", 2.0f},
        {"cleanLayerName", "a/b", 4.0f},
        {"createDatFile", prefix + "x.dat", 0.0f},
        {"processUvTiles", prefix, 1.0f},
    };
    support::startCapture();
    for (const auto& c : cases) {
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        double value = 1.0;
        // The result starts at -1, which no case expects, so a value that was never stored cannot
        // pass.
        Frame frame{exportNamed(c.name), text.data(), 0, 0, 0, 0, -1.0f};
        // Splits the double into its two words in memory order; 1.0 gives low 0 and high
        // 0x3ff00000.
        std::memcpy(&frame.low, &value, 8);
        callWithThreeArguments(&frame);
        EXPECT_EQ(frame.result, c.result) << c.name;
        EXPECT_EQ(frame.after, frame.before) << c.name;
    }
    support::endCapture();
    // tile_1001.obj shows that the value arrived as exactly 1.0 despite the extra argument.
    EXPECT_EQ(support::listDir(prefix), "output.obj tile_1001.obj x.dat ");
}
#endif

#if defined(_WIN32)
// A crash in the library ends the tests with a failure: under Wine a 32-bit
// process that dies of an unhandled exception may otherwise exit with 0.
LONG WINAPI failOnCrash(EXCEPTION_POINTERS* exception) {
    std::fprintf(stderr, "unhandled exception 0x%08lx\n", exception->ExceptionRecord->ExceptionCode);
    // TerminateProcess ends the process without flushing C streams, so the message is pushed out
    // first.
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Turns off the system's error dialogs, which would leave an unattended run waiting for a
    // click.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(failOnCrash);
#endif
    // Must come before argv is read: it removes the flags it recognises, leaving the library path
    // as the first argument.
    testing::InitGoogleTest(&argc, argv);
    libraryPath = argc > 1 ? argv[1] : "";
    std::string error;
    if (!library::load(libraryPath, &error)) {
        std::fprintf(stderr, "cannot load the library '%s': %s\n", libraryPath.c_str(), error.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
