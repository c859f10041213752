/*
 * Keeps one dynamically loaded library in a file-wide handle and turns its exports into callable
 * pointers, through LoadLibrary on Windows and dlopen elsewhere. load records the path and the
 * handle, and reload closes that handle and passes the same path back to load. find and modulePath
 * work on the current handle, so a successful load must come first.
 */
#include "library.h"

#include <cstring>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace library {
namespace {

#if defined(_WIN32)
HMODULE module = nullptr;
#else
void* module = nullptr;
#endif
std::string loadedPath;

}  // namespace

bool load(const std::string& path, std::string* error) {
    loadedPath = path;
#if defined(_WIN32)
    module = LoadLibraryExA(path.empty() ? "Varnock.dll" : path.c_str(), nullptr, 0);
    if (module == nullptr) *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
#else
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) *error = dlerror();
#endif
    return module != nullptr;
}

bool reload(std::string* error) {
#if defined(_WIN32)
    if (module != nullptr) FreeLibrary(module);
#else
    if (module != nullptr) dlclose(module);
#endif
    module = nullptr;
    return load(loadedPath, error);
}

VarnockExport find(const char* name) {
    VarnockExport function = nullptr;
#if defined(_WIN32)
    FARPROC address = GetProcAddress(module, name);
#else
    void* address = dlsym(module, name);
#endif
    static_assert(sizeof address == sizeof function, "function pointers differ in size");
    // Copied bit for bit, because dlsym returns an object pointer and C++ does not promise that
    // one converts to a function pointer.
    std::memcpy(&function, &address, sizeof function);
    return function;
}

std::string modulePath() {
#if defined(_WIN32)
    char path[MAX_PATH] = {};
    GetModuleFileNameA(module, path, MAX_PATH);
    return path;
#else
    Dl_info info{};
    // dladdr maps an address inside a loaded object back to its file, so this depends on the
    // library exporting Version.
    dladdr(reinterpret_cast<void*>(find("Version")), &info);
    return info.dli_fname != nullptr ? info.dli_fname : "";
#endif
}

}  // namespace library
