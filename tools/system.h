// The tool's own calls of the system: its arguments, folders and files by
// path, wildcards, the console. Paths are UTF-8 everywhere above this file;
// on Windows each call here turns them into UTF-16 and calls the wide
// function, so that a path in any language works whatever the code page.
// On Linux a path is bytes, passed on as they stand.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tool {

// The program's arguments after its name, as UTF-8 (Windows: from wmain's
// UTF-16 ones; every path of the split is then read as UTF-8).
#if defined(_WIN32)
std::vector<std::string> arguments(int argc, wchar_t** argv);
#else
std::vector<std::string> arguments(int argc, char** argv);
#endif

// The meshes an argument names: on Windows, a "*" or "?" in its last part
// is expanded as Windows programs do (sorted; folders left out); else the
// argument itself. Empty when a pattern matches nothing.
std::vector<std::string> expandMeshArgument(const std::string& argument);

bool isFolder(const std::string& path);
// The folder and those above it, where missing; false with *error the
// system's error number (errno) of the attempt when it cannot be made.
bool makeFolders(const std::string& path, int* error);
bool sameFile(const std::string& a, const std::string& b);  // both exist and are one file
std::string parentFolder(const std::string& path);  // "" for a bare name
std::string stem(const std::string& path);          // the name without its folder and extension

// Why a mesh cannot be opened, as an errno: ENOENT, ENOTDIR, EACCES and the
// like from the system, EISDIR for a folder, else EIO. For a failure that
// the split reports without one.
int openError(const std::string& path);
// Why a file cannot be created at path, likewise: EISDIR for a folder in
// its place, the system's error for its folder (missing, no folder, no
// permission), else EIO. Nothing is created.
int createError(const std::string& path);

bool isTerminal(std::FILE* stream);

// Writes UTF-8 text: to a console as its characters (WriteConsoleW), else as
// the bytes themselves. False when the stream reports an error.
bool writeText(std::FILE* stream, const std::string& text);

// Calls onInterrupt at Ctrl-C, Ctrl-Break, SIGINT and SIGTERM, on whatever
// thread the system chooses.
void callOnInterrupt(void (*onInterrupt)());

}  // namespace tool
