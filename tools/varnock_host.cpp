// varnock-host: calls one export of a Varnock library the way the host
// application does, so that the plug-in can be tried without it.
//
//   varnock-host LIBRARY EXPORT [TEXT [VALUE]]
//
// The export's own console messages appear on standard output as it writes
// them, and after cleanLayerName the rewritten text follows on a line of its
// own; the result goes to standard error. So standard output holds exactly
// what the plug-in produced.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/exports.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// main checks EXPORT against these names before it loads anything, so a misspelled name ends as a
// usage error with status 2, not as a failed lookup with status 1. Each name must be callable
// through VarnockExport, because main calls them all through that one type.
const char* const exportNames[] = {"Version", "cleanLayerName", "createDatFile", "processUvTiles"};

void printUsage(std::FILE* out) {
    std::fputs(
        "usage: varnock-host LIBRARY EXPORT [TEXT [VALUE]]\n"
        "\n"
        "Loads the Varnock library at LIBRARY, calls EXPORT with TEXT (default: empty)\n"
        "and VALUE (a number, default 0), and reports the result on standard error.\n"
        "The export's own messages, and the text that cleanLayerName rewrote, appear\n"
        "on standard output.\n"
        "\n"
        "Exports:\n"
        "  Version         returns 2; reads neither argument\n"
        "      varnock-host Varnock.dll Version\n"
        "  cleanLayerName  replaces \\ / * ? : < > \" | in TEXT by _, prints the new text; returns 4\n"
        "      varnock-host Varnock.dll cleanLayerName \"walls: front/back\"\n"
        "  createDatFile   leaves an empty file at the path TEXT; returns 0\n"
        "      varnock-host Varnock.dll createDatFile C:\\maps\\layer.dat\n"
        "  processUvTiles  splits TEXT + output.obj into one OBJ per UV tile; VALUE 1 names\n"
        "                  them by UDIM (tile_1001.obj), any other by u and v (tile_u0_v0.obj);\n"
        "                  returns 1\n"
        "      varnock-host Varnock.dll processUvTiles C:\\maps\\ 1\n",
        out);
}

int fail(const std::string& message) {
    std::fprintf(stderr, "varnock-host: %s\n", message.c_str());
    return 1;
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "varnock-host: %s\n\n", message.c_str());
    printUsage(stderr);
    return 2;
}

// Succeeds only if the whole string is one number in range: "1x" stops at the x and "1e999" sets
// ERANGE, so both are refused, and an empty string leaves end at text. strtod never clears errno,
// hence the reset first. *value is overwritten even when the result is false.
bool parseValue(const char* text, double* value) {
    errno = 0;
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0' && errno != ERANGE;
}

// Returns null and fills *error on failure; on success *error is left alone. The module handle is
// not released, because the returned pointer refers to code that must stay mapped until main has
// called it.
VarnockExport findExport(const char* library, const char* name, std::string* error) {
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(library);
    if (module == nullptr) {
        *error = "cannot load the library " + std::string(library) + " (error " +
                 std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    FARPROC address = GetProcAddress(module, name);
    VarnockExport function = nullptr;
    static_assert(sizeof address == sizeof function, "function pointers differ in size");
    // Copying the bytes changes the pointer type without a cast between unrelated function types.
    // A null address stays null, which the shared check below relies on.
    std::memcpy(&function, &address, sizeof function);
#else
    // RTLD_NOW resolves undefined function symbols during loading, so a missing one is reported
    // here through dlerror instead of ending the process in the middle of the call.
    void* module = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        *error = "cannot load the library " + std::string(library) + " (" + dlerror() + ")";
        return nullptr;
    }
    void* address = dlsym(module, name);
    VarnockExport function = nullptr;
    static_assert(sizeof address == sizeof function, "function pointers differ in size");
    std::memcpy(&function, &address, sizeof function);
#endif
    if (function == nullptr) *error = std::string(library) + " has no export named " + name;
    return function;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Must come before findExport: a load failure then returns an error code instead of opening a
    // system dialog that waits for a click.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printUsage(stdout);
        return 0;
    }
    if (argc < 3 || argc > 5) return usageError("expected LIBRARY EXPORT [TEXT [VALUE]]");
    const char* library = argv[1];
    const char* name = argv[2];
    bool known = false;
    for (const char* exportName : exportNames) known = known || std::strcmp(name, exportName) == 0;
    if (!known) return usageError(std::string("unknown export '") + name + "'");
    double value = 0.0;
    // Without VALUE the export receives 0.0.
    if (argc == 5 && !parseValue(argv[4], &value)) {
        return usageError(std::string("the value '") + argv[4] + "' is not a number");
    }

    std::string error;
    VarnockExport function = findExport(library, name, &error);
    if (function == nullptr) return fail(error);

    // the host owns the text buffer; cleanLayerName rewrites it in place
    const char* text = argc >= 4 ? argv[3] : "";
    // The + 1 copies the terminating zero too, so an empty TEXT still gives a valid one-byte
    // buffer. An export may write only within the original length plus that zero.
    std::vector<char> buffer(text, text + std::strlen(text) + 1);
    float result = function(buffer.data(), value);

    if (std::strcmp(name, "cleanLayerName") == 0) std::printf("%s\n", buffer.data());
    // Redirected output may be buffered, so flushing here puts the text ahead of the result line
    // when both streams share a destination.
    std::fflush(stdout);
    std::fprintf(stderr, "%s returned %g\n", name, static_cast<double>(result));
    // The status is 0 whatever number the export returned; that number is only printed.
    return 0;
}
