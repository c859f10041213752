// The tool's calls of the system, on Linux and on Windows (wide calls).
#include "system.h"

#include <csignal>
#include <filesystem>
#include <system_error>

#include "tiles/system/system_files.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include <algorithm>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tool {
namespace {

fs::path pathOf(const std::string& text) { return fs::u8path(text); }

#if defined(_WIN32)
std::string narrow(const wchar_t* text, int length) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], size, nullptr, nullptr);
    return out;
}

std::wstring widen(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    return out;
}

void (*interruptHandler)() = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interruptHandler();
    return TRUE;
}
#else
void (*interruptHandler)() = nullptr;
void onSignal(int) { interruptHandler(); }
#endif

}  // namespace

#if defined(_WIN32)
std::vector<std::string> arguments(int argc, wchar_t** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.push_back(narrow(argv[i], -1).c_str());
    varnock::usePathText(varnock::PathText::utf8);
    return out;
}
#else
std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }
#endif

std::vector<std::string> expandMeshArgument(const std::string& argument) {
#if defined(_WIN32)
    std::size_t nameStart = argument.find_last_of("\\/:") + 1;
    if (argument.find_first_of("*?", nameStart) == std::string::npos) return {argument};
    std::vector<std::string> found;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(widen(argument).c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return found;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            found.push_back(argument.substr(0, nameStart) + narrow(entry.cFileName, -1).c_str());
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    std::sort(found.begin(), found.end());
    return found;
#else
    return {argument};
#endif
}

bool isFolder(const std::string& path) {
    std::error_code error;
    return fs::is_directory(pathOf(path), error);
}

bool makeFolders(const std::string& path) {
    std::error_code error;
    return isFolder(path) || fs::create_directories(pathOf(path), error);
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return fs::exists(pathOf(a), error) && fs::equivalent(pathOf(a), pathOf(b), error);
}

std::string parentFolder(const std::string& path) { return pathOf(path).parent_path().u8string(); }

std::string stem(const std::string& path) { return pathOf(path).stem().u8string(); }

bool isTerminal(std::FILE* stream) {
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

bool writeText(std::FILE* stream, const std::string& text) {
#if defined(_WIN32)
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
        std::fflush(stream);
        std::wstring wide = widen(text);
        DWORD written = 0;
        return WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
    }
#endif
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

void callOnInterrupt(void (*onInterrupt)()) {
    interruptHandler = onInterrupt;
#if defined(_WIN32)
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

}  // namespace tool
