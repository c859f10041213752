// The tool's calls of the system, on Linux and on Windows (wide calls).
#include "system.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "tiles/system/system_files.h"

#include <sys/stat.h>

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

// Puts the system's file, console and interrupt calls behind UTF-8 strings and errno values, with
// Windows branches that convert to wide text and back. openError and createError are meant for
// after a failure: they probe the path again for a cause and fall back to EIO where they find
// none. The interrupt function is shared state, set by callOnInterrupt and called by the system's
// handler.
fs::path pathOf(const std::string& text) { return fs::u8path(text); }

// The errno of a file system error: the number itself where the system's
// codes are errno values, a Windows error turned into the errno of its kind.
int errnoOf(const std::error_code& error) {
#if defined(_WIN32)
    // These are Windows numbers, not errno values: access denied is 5, which read as an errno
    // would be EIO.
    if (error.category() == std::system_category()) {
        switch (error.value()) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_DRIVE:
            case ERROR_BAD_NETPATH: return ENOENT;
            case ERROR_ACCESS_DENIED:
            case ERROR_WRITE_PROTECT: return EACCES;
            case ERROR_FILE_EXISTS:
            case ERROR_ALREADY_EXISTS: return EEXIST;
            case ERROR_DIRECTORY: return ENOTDIR;
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL: return ENOSPC;
            case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
            default: return EIO;
        }
    }
#endif
    // Other codes count only if they map to a portable condition; 0 would read as success, so it
    // becomes EIO.
    std::error_condition condition = error.default_error_condition();
    return condition.category() == std::generic_category() && condition.value() != 0 ? condition.value() : EIO;
}

#if defined(_WIN32)
// With length -1 the conversion includes the ending null: "ab" gives 3 bytes. Callers therefore
// take c_str() of the result to drop it.
std::string narrow(const wchar_t* text, int length) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], size, nullptr, nullptr);
    return out;
}

std::wstring widen(const std::string& text) {
    // The first call only measures. The explicit length leaves out the null, and empty text
    // measures 0 and stays empty.
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    return out;
}

void (*interruptHandler)() = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
    // FALSE passes other events, such as closing the console, on to the next handler.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interruptHandler();
    return TRUE;
}
#else
void (*interruptHandler)() = nullptr;
// Runs inside a signal handler, so the function given may do only what is allowed there, such as
// setting a lock-free atomic flag.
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
    // Without a separator npos + 1 wraps to 0, so the whole argument is the name; "d\*.obj" gives
    // 2.
    std::size_t nameStart = argument.find_last_of("\\/:") + 1;
    // A name without a pattern is returned even if no such file exists, which leaves the failure
    // to whoever opens it.
    if (argument.find_first_of("*?", nameStart) == std::string::npos) return {argument};
    std::vector<std::string> found;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(widen(argument).c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return found;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            // The search yields bare names, so the folder part is put back: "d\*.obj" finding
            // "x.obj" gives "d\x.obj".
            found.push_back(argument.substr(0, nameStart) + narrow(entry.cFileName, -1).c_str());
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    // The search's order depends on the file system; sorting makes it the same everywhere.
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

bool makeFolders(const std::string& path, int* error) {
    if (isFolder(path)) return true;
    std::error_code made;
    // create_directories returns false without an error when the folder already exists, for
    // instance made by another process since the first look, so the folder is looked for again.
    if (fs::create_directories(pathOf(path), made) || (!made && isFolder(path))) return true;
    *error = made ? errnoOf(made) : EIO;
    return false;
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    // Compares the files themselves, so two spellings or a link to one file count as the same; a
    // missing file gives false.
    return fs::exists(pathOf(a), error) && fs::equivalent(pathOf(a), pathOf(b), error);
}

std::string parentFolder(const std::string& path) { return pathOf(path).parent_path().u8string(); }

std::string stem(const std::string& path) { return pathOf(path).stem().u8string(); }

int openError(const std::string& path) {
    // Cleared so that a number left by an earlier call is not taken for this one's.
    errno = 0;
#if defined(_WIN32)
    struct _stat64 status {};
    if (_wstat64(widen(path).c_str(), &status) != 0) return errno != 0 ? errno : EIO;
    if ((status.st_mode & _S_IFDIR) != 0) return EISDIR;
    if ((status.st_mode & _S_IFREG) == 0) return EIO;
    errno = 0;
    FILE* file = _wfopen(widen(path).c_str(), L"rb");
#else
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return errno != 0 ? errno : EIO;
    if (S_ISDIR(status.st_mode)) return EISDIR;
    // Returned before the opening below, as opening a FIFO for reading would wait for a writer.
    if (!S_ISREG(status.st_mode)) return EIO;
    errno = 0;
    FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (file == nullptr) return errno != 0 ? errno : EIO;
    std::fclose(file);
    return EIO;
}

int createError(const std::string& path) {
    if (isFolder(path)) return EISDIR;
    std::string folder = parentFolder(path);
    // A bare name such as "a.obj" has an empty parent, which means the current folder.
    if (folder.empty()) folder = ".";
    std::error_code error;
    fs::file_status status = fs::status(pathOf(folder), error);
    if (error) return errnoOf(error);
    if (!fs::is_directory(status)) return ENOTDIR;
#if !defined(_WIN32)
    errno = 0;
    // Creating a file in a folder needs both write and search permission on it.
    if (access(folder.c_str(), W_OK | X_OK) != 0) return errno != 0 ? errno : EIO;
#endif
    return EIO;
}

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
    // GetConsoleMode succeeds only on a console; output sent to a file or pipe takes the byte path
    // below and stays UTF-8.
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
        // WriteConsoleW bypasses the stream's buffer, so text still waiting there must go out
        // first to keep the order.
        std::fflush(stream);
        std::wstring wide = widen(text);
        DWORD written = 0;
        return WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
    }
#endif
    // fwrite may only fill the buffer; the flush brings out a failure such as a full disk while it
    // can still be returned.
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

void callOnInterrupt(void (*onInterrupt)()) {
    // Set before the handler is registered, as an interrupt may come right after that and the
    // handler calls this pointer unchecked.
    interruptHandler = onInterrupt;
#if defined(_WIN32)
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes are resumed where the system can, instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

}  // namespace tool
