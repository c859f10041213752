// The split's file system calls on Linux and on Windows, where a path is
// read in the system's code page or as UTF-8.
#include "tiles/system/system_files.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace varnock {
namespace {

// A setting of the process's, not of a call's: the program that loads the
// core sets it once, and every call reads it.
std::atomic<PathText> currentPathText{PathText::codePage};

#if defined(_WIN32)

bool inUtf8() { return currentPathText == PathText::utf8; }

// The UTF-16 form of a UTF-8 text; false where it is no UTF-8 or memory runs
// out. Called from writer threads too: nothing is thrown.
bool widen(const char* text, std::wstring* wide) noexcept {
    try {
        int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
        if (length <= 0) return false;
        wide->assign(static_cast<std::size_t>(length), L'\0');
        if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &(*wide)[0], length) != length) return false;
        wide->pop_back();  // the terminator
        return true;
    } catch (...) {
        return false;
    }
}

std::FILE* openPath(const char* path, const char* mode) {
    if (inUtf8()) {
        std::wstring wide;
        std::wstring wideMode;
        if (!widen(path, &wide) || !widen(mode, &wideMode)) return nullptr;
        return _wfopen(wide.c_str(), wideMode.c_str());
    }
    return std::fopen(path, mode);
}

HANDLE createPath(const char* path, DWORD access, DWORD disposition) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if (inUtf8()) {
        std::wstring wide;
        if (!widen(path, &wide)) return INVALID_HANDLE_VALUE;
        return CreateFileW(wide.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    return CreateFileA(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

DWORD attributesOf(const char* path) {
    if (inUtf8()) {
        std::wstring wide;
        return widen(path, &wide) ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesA(path);
}

// The size of the file at path; 0 where there is none.
std::uint64_t sizeOf(const char* path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    BOOL found = FALSE;
    if (inUtf8()) {
        std::wstring wide;
        found = widen(path, &wide) && GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data);
    } else {
        found = GetFileAttributesExA(path, GetFileExInfoStandard, &data);
    }
    if (!found || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// The room free to this process on the disk of path's folder; 0 where it
// cannot be told.
std::uint64_t roomBeside(const char* path) {
    ULARGE_INTEGER free{};
    try {
        std::string folder(path, folderLength(path));
        BOOL told = FALSE;
        if (inUtf8()) {
            std::wstring wide;
            told = widen(folder.c_str(), &wide) &&
                   GetDiskFreeSpaceExW(folder.empty() ? nullptr : wide.c_str(), &free, nullptr, nullptr);
        } else {
            told = GetDiskFreeSpaceExA(folder.empty() ? nullptr : folder.c_str(), &free, nullptr, nullptr);
        }
        return told ? free.QuadPart : 0;
    } catch (...) {
        return 0;
    }
}

HANDLE handleOf(std::FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

bool setLength(HANDLE handle, std::uint64_t length) {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return handle != INVALID_HANDLE_VALUE &&
           SetFileInformationByHandle(handle, FileEndOfFileInfo, &info, sizeof info) != FALSE;
}

// The new name of a file renamed in its own folder, as Windows takes it: the
// flags, then the name's UTF-16 text.
struct RenameInfo {
    DWORD flags;
    HANDLE rootDirectory;
    DWORD nameBytes;
    WCHAR name[longestSystemPath + 1];
};
constexpr auto fileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD replaceIfExists = 0x1;
constexpr DWORD posixSemantics = 0x2;  // the old file may stay open elsewhere, as on Linux

// Renames from to to, its neighbour, with the rename of Windows 10 (1709)
// that replaces a file which others hold open while sharing its deletion,
// as MoveFileEx cannot. False where the system has no such rename.
bool renameOverOpenFile(const char* from, const char* to) {
    RenameInfo info{};
    info.flags = replaceIfExists | posixSemantics;
    const char* name = to + folderLength(to);
    int length = 0;
    if (inUtf8()) {
        length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, info.name, longestSystemPath + 1);
    } else {
        length = MultiByteToWideChar(AreFileApisANSI() ? CP_ACP : CP_OEMCP, 0, name, -1, info.name,
                                     longestSystemPath + 1);
    }
    if (length <= 1) return false;
    info.nameBytes = static_cast<DWORD>(length - 1) * sizeof(WCHAR);
    HANDLE file = createPath(from, DELETE | SYNCHRONIZE, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return false;
    auto size = static_cast<DWORD>(offsetof(RenameInfo, name) + info.nameBytes + sizeof(WCHAR));
    BOOL renamed = SetFileInformationByHandle(file, fileRenameInfoEx, &info, size);
    CloseHandle(file);
    return renamed != FALSE;
}

BOOL movePath(const char* from, const char* to) {
    if (inUtf8()) {
        std::wstring wideFrom;
        std::wstring wideTo;
        if (!widen(from, &wideFrom) || !widen(to, &wideTo)) return FALSE;
        return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING);
}

int removePath(const char* path) {
    if (inUtf8()) {
        std::wstring wide;
        return widen(path, &wide) ? _wremove(wide.c_str()) : -1;
    }
    return std::remove(path);
}

#else

std::FILE* openPath(const char* path, const char* mode) { return std::fopen(path, mode); }
int removePath(const char* path) { return std::remove(path); }

#endif

std::FILE* systemCreate(const char* path, bool* taken) {
    *taken = false;
#if defined(_WIN32)
    HANDLE handle = createPath(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        *taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        return nullptr;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (descriptor == -1) {
        CloseHandle(handle);
        removePath(path);
        return nullptr;
    }
    std::FILE* file = _fdopen(descriptor, "wb+");
    if (file == nullptr) _close(descriptor);
#else
    int descriptor = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        *taken = errno == EEXIST;
        return nullptr;
    }
    std::FILE* file = fdopen(descriptor, "wb+");
    if (file == nullptr) ::close(descriptor);
#endif
    if (file == nullptr) removePath(path);
    return file;
}

std::size_t systemRead(char* data, std::size_t size, std::FILE* file, bool* failed) {
    std::size_t got = std::fread(data, 1, size, file);
    *failed = got < size && std::ferror(file) != 0;
    return got;
}

std::size_t systemWrite(const char* data, std::size_t size, std::FILE* file) {
    return std::fwrite(data, 1, size, file);
}

int systemClose(std::FILE* file) { return std::fclose(file); }

bool systemReplace(const char* from, const char* to, bool* held) {
    *held = false;
#if defined(_WIN32)
    // A scanner or a reader that holds either file for a moment is waited
    // for, half a second at most; older systems and Wine lack the first
    // rename, and every failure of it is tried again with MoveFileEx.
    for (DWORD wait = 1;; wait *= 2) {
        if (renameOverOpenFile(from, to) || movePath(from, to)) return true;
        DWORD error = GetLastError();
        bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        if (!busy || wait > 256) {
            *held = busy;
            return false;
        }
        Sleep(wait);
    }
#else
    // The two files trade names in one step, and the old one is removed
    // under the temporary name. A rename over the old file would do the same,
    // but ext4 starts the new file's write-back inside such a rename with
    // the folder locked, so that the renames of a folder's tile files ran one
    // at a time. Where the system cannot trade (no file at to, a file system
    // without it), a plain rename.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
        std::remove(from);
        return true;
    }
    return std::rename(from, to) == 0;
#endif
}

bool systemRemove(const char* path) { return removePath(path) == 0; }

std::uint64_t systemReserve(std::FILE* file, const char* from) {
#if defined(_WIN32)
    // The disk must hold the room reserved this many times: every file of a
    // batch may reserve as much, and none should run the others short.
    constexpr std::uint64_t roomToSpare = 32;
    std::uint64_t size = sizeOf(from);
    if (size == 0 || roomBeside(from) / roomToSpare < size) return 0;
    HANDLE handle = handleOf(file);
    if (!setLength(handle, size)) return 0;
    // Takes the room at once where the process may (Wine: always; Windows:
    // with the volume privilege); every byte of it is written or cut away
    // before the file is put in place.
    (void)SetFileValidData(handle, static_cast<LONGLONG>(size));
    return size;
#else
    (void)file;
    (void)from;
    return 0;
#endif
}

bool systemCut(std::FILE* file, std::uint64_t length) {
#if defined(_WIN32)
    return setLength(handleOf(file), length);
#else
    return ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
#endif
}

}  // namespace

void usePathText(PathText text) { currentPathText = text; }
PathText pathText() { return currentPathText; }

const FileCalls systemFileCalls{openPath,      systemCreate, systemRead,    systemWrite, systemClose,
                                systemReplace, systemRemove, systemReserve, systemCut};
FileCalls fileCalls = systemFileCalls;

PathKind pathKind(const char* path) {
#if defined(_WIN32)
    DWORD attributes = attributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::missing;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::folder;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return PathKind::refused;
    // writing and deletion, as putting a new file in its place needs them
    HANDLE handle = createPath(path, GENERIC_WRITE | DELETE, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) return PathKind::refused;
    DWORD type = GetFileType(handle);
    CloseHandle(handle);
    return type == FILE_TYPE_DISK ? PathKind::file : PathKind::other;
#else
    struct stat status {};
    if (stat(path, &status) != 0) return PathKind::missing;
    if (S_ISDIR(status.st_mode)) return PathKind::folder;
    if (!S_ISREG(status.st_mode)) return PathKind::other;
    // opened for writing, not cut: what the system would let a write do
    int descriptor = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return PathKind::refused;
    ::close(descriptor);
    return PathKind::file;
#endif
}

LinkKind resolveLink(const char* path, char* out, std::size_t size) {
#if defined(_WIN32)
    (void)path;
    (void)out;
    (void)size;
    return LinkKind::none;
#else
    struct stat status {};
    if (lstat(path, &status) != 0 || !S_ISLNK(status.st_mode)) return LinkKind::none;
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return LinkKind::broken;
    std::size_t length = std::strlen(resolved);
    bool fits = length < size;
    if (fits) std::memcpy(out, resolved, length + 1);
    std::free(resolved);
    return fits ? LinkKind::resolved : LinkKind::broken;
#endif
}

std::size_t folderLength(const char* path) {
    std::size_t length = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i) {
#if defined(_WIN32)
        // the second byte of a double-byte character may be a backslash's
        if (!inUtf8() && IsDBCSLeadByte(static_cast<BYTE>(path[i])) && path[i + 1] != '\0') {
            ++i;
            continue;
        }
        if (path[i] == '\\' || path[i] == ':') length = i + 1;
#endif
        if (path[i] == '/') length = i + 1;
    }
    return length;
}

void keepPermissions(std::FILE* file, const char* from) {
#if defined(_WIN32)
    (void)file;
    (void)from;
#else
    struct stat status {};
    if (stat(from, &status) == 0) (void)fchmod(fileno(file), status.st_mode & 07777);
#endif
}

unsigned long processId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

bool seekTo(std::FILE* file, std::uint64_t at) {
#if defined(_WIN32)
    return _fseeki64(file, static_cast<__int64>(at), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(at), SEEK_SET) == 0;
#endif
}

}  // namespace varnock
