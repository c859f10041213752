// The split's calls of the file system: the one place that opens, creates,
// renames and removes its files, and the one place that knows how Windows
// reads the bytes of a path.
//
// Paths are 8-bit strings. On Linux they are bytes, passed on as they stand.
// On Windows they are read in the system's code page (the host's own text,
// as the C runtime's fopen reads it), or as UTF-8 where the program says so
// (the command-line tool, which takes its arguments as UTF-16): each call
// then turns the path into UTF-16 and calls the wide function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace varnock {

// Longest path the split opens, without its terminator (Linux's PATH_MAX).
constexpr std::size_t longestSystemPath = 4095;

enum class PathText { codePage, utf8 };

// How the paths of every later call are read on Windows; the plug-in keeps
// the default, codePage. To be set before the first split.
void usePathText(PathText text);
PathText pathText();

// The file system calls of the split, each as its C library namesake. They
// go through this table so that a test can make one of them fail at a
// chosen file or byte where no real fault can be made. Tile files are
// written from several threads at once, each file from one.
struct FileCalls {
    std::FILE* (*open)(const char* path, const char* mode);  // std::fopen
    // A new file, opened for binary writes ("wb+") only where no file or
    // folder of that name stood (O_EXCL, CREATE_NEW); else null, and
    // *taken tells whether the name was the reason.
    std::FILE* (*create)(const char* path, bool* taken);
    // std::fread; *failed tells whether the stream reports an error after it
    std::size_t (*read)(char* data, std::size_t size, std::FILE* file, bool* failed);
    std::size_t (*write)(const char* data, std::size_t size, std::FILE* file);  // std::fwrite
    int (*close)(std::FILE* file);                                              // std::fclose
    // Renames from to to in one step, over any file of that name (rename,
    // MoveFileEx with MOVEFILE_REPLACE_EXISTING). False when it cannot;
    // *held then tells that another program holds to open without allowing
    // its deletion (Windows), so that it stands as it was.
    bool (*replace)(const char* from, const char* to, bool* held);
    bool (*remove)(const char* path);  // std::remove
    // Gives a new, empty file the length of the file at from ahead of its
    // writes, where the disk has that room many times over (Windows; where
    // the process may, the room is taken at once): a file whose room is
    // taken replaces another without a write-back of its own (ext4, under
    // Wine, whose renames run one at a time). Returns the length the file
    // now has, 0 where it reserved none (Linux: its exchange of names
    // needs none).
    std::uint64_t (*reserve)(std::FILE* file, const char* from);
    bool (*cut)(std::FILE* file, std::uint64_t length);  // sets the length: ftruncate, SetEndOfFile
};
extern FileCalls fileCalls;
extern const FileCalls systemFileCalls;

// What stands at a path, with symbolic links followed.
enum class PathKind {
    missing,  // nothing (or nothing this process may look at)
    file,     // a regular file that this process may write over
    refused,  // a regular file that it may not: read-only, or held open by
              // another program that allows no writing or no deletion (Windows)
    folder,
    other,    // anything else: a named pipe, a device
};
PathKind pathKind(const char* path);

// Whether path is a symbolic link, and where it leads.
enum class LinkKind {
    none,      // no symbolic link (Windows: never one)
    resolved,  // a link to an existing file, whose path is in out
    broken,    // a link that leads nowhere, or that cannot be followed
};
LinkKind resolveLink(const char* path, char* out, std::size_t size);

// The length of the folder part of path, up to and with its last separator
// ("/", and on Windows "\\" and ":", read in the paths' own text).
std::size_t folderLength(const char* path);

// Gives the open file the permissions of the file at from (Linux; nothing on
// Windows), so that a file put in place of another keeps them.
void keepPermissions(std::FILE* file, const char* from);

// Moves an open file to byte at from its start, beyond 2 GiB too.
bool seekTo(std::FILE* file, std::uint64_t at);

// This process's id, for names that no other process picks.
unsigned long processId();

}  // namespace varnock
