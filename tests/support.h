// Helpers shared by the test programs: files, scratch folders, captured output.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

namespace support {

#if defined(_WIN32)
constexpr char separator = '\\';
#else
constexpr char separator = '/';
#endif

// In blocks: a character at a time takes seconds a file under the sanitizers.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0) bytes.append(block, static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// A fixture that is not written whole would fail its test far from the cause.
inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("the test could not write " + path);
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Removes the scratch folders of each test that did not fail when it ends:
// the builds' suites run side by side, and their meshes would fill a small
// disk. A failing test's folders stay to be looked at.
class ScratchSweeper : public testing::EmptyTestEventListener {
public:
    void add(const std::filesystem::path& dir) {
        std::lock_guard<std::mutex> hold(lock_);
        made_.push_back(dir);
    }

    void OnTestEnd(const testing::TestInfo& info) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (!info.result()->Failed()) {
            for (const std::filesystem::path& dir : made_) {
                std::error_code ignored;  // a file a child program still holds on Windows stays
                std::filesystem::remove_all(dir, ignored);
            }
        }
        made_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::filesystem::path> made_;
};

// Made and handed to the test program's listeners at the first scratch folder.
inline ScratchSweeper& scratchSweeper() {
    static ScratchSweeper* sweeper = [] {
        auto* made = new ScratchSweeper;
        testing::UnitTest::GetInstance()->listeners().Append(made);  // which owns it
        return made;
    }();
    return *sweeper;
}

// A new, empty folder under the working directory, named after the running
// test; returned with a trailing separator, ready to serve as a prefix.
inline std::string scratchDir(const std::string& suffix = "") {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + suffix;
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    std::filesystem::path dir = std::filesystem::path("scratch") / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    scratchSweeper().add(dir);
    return dir.string() + separator;
}

// The file names in a folder, sorted.
inline std::string listDir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string list;
    for (const std::string& name : names) list += name + " ";
    return list;
}

// The open file handles (Windows) or descriptors of this process.
inline int openHandleCount() {
#if defined(_WIN32)
    // The C runtime's descriptors (the plug-in and this program share its
    // table), and the system's count of handles where it keeps one (Wine
    // answers 0).
    int count = 0;
    for (int fd = 0; fd < 2048; ++fd) {
        if (_get_osfhandle(fd) != -1) ++count;
    }
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    return count + static_cast<int>(handles);
#else
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
#endif
}

inline void startCapture() { testing::internal::CaptureStdout(); }

// What was written to standard output since startCapture. The C runtime's
// text mode on Windows writes each "\n" as CR LF; that is undone here.
inline std::string endCapture() {
    std::string out = testing::internal::GetCapturedStdout();
#if defined(_WIN32)
    std::string plain;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
        plain += out[i];
    }
    out = plain;
#endif
    return out;
}

}  // namespace support
