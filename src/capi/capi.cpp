// libvarnock: the tool's commands in a session of their own, with a voice
// that keeps what they say in a result where the tool prints it.
#include "varnock.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "../../tools/commands.h"
#include "../../tools/console.h"
#include "tiles/files/tile_names.h"
#include "tiles/system/system_files.h"

// A build in which the header and the project disagree on the version stops here, so the numbers
// that varnock_version and varnock_version_number report cannot drift from the project's.
static_assert(VARNOCK_VERSION_MAJOR == VARNOCK_PROJECT_MAJOR && VARNOCK_VERSION_MINOR == VARNOCK_PROJECT_MINOR &&
                  VARNOCK_VERSION_PATCH == VARNOCK_PROJECT_PATCH,
              "varnock.h's version is the project's (CMakeLists.txt)");
// run stores a command's exit status in the result as it is, with no translation, so each public
// code has to equal the tool's number.
static_assert(VARNOCK_STATUS_DONE == 0 && VARNOCK_STATUS_FAILED == tool::exitFailed &&
                  VARNOCK_STATUS_USAGE == tool::exitUsage && VARNOCK_STATUS_FINDINGS == tool::exitFindings &&
                  VARNOCK_STATUS_STOPPED == tool::exitInterrupted,
              "the statuses are the tool's exit statuses");

// One failed file: kind holds a varnock_failure value and error the system's error number, both as
// plain ints for the C accessors.
struct Failure {
    std::string path;
    int kind;
    int error;
};

// Callers in C see only a pointer to this type. The accessors hand out pointers into these
// strings, which stay good because nothing is added to a result once run has returned it.
struct varnock_result {
    // Failure is the starting value, so success has to be set by a command that came to its end.
    int status = tool::exitFailed;
    std::vector<std::string> files;
    std::vector<Failure> failures;
    std::vector<std::string> messages;
    std::string text;
};

namespace {

// The first version's options, all that a caller must give; and a size past
// any that a later version will have (an unset size, more likely).
constexpr std::size_t firstOptionsSize = offsetof(varnock_options, format);
constexpr std::size_t largestOptionsSize = 1024;

// The state of one call, on run's stack. Its address is the void pointer that the voice's
// functions get back as context, so they find the right result without any global.
struct Call {
    varnock_result* result;
    varnock_progress_callback progress;
    void* context;
};

void keepMessage(void* context, const std::string& text) {
    static_cast<Call*>(context)->result->messages.push_back(text);
}

void keepWritten(void* context, const std::string& path) { static_cast<Call*>(context)->result->files.push_back(path); }

void keepFailure(void* context, varnock::SplitFailure failure, int error, const std::string& path) {
    // The starting value stands for a failure that has no case below. The switch names each kind
    // instead of casting, so the public numbers do not depend on the order of the internal enum.
    int kind = VARNOCK_CANNOT_OPEN;
    switch (failure) {
        case varnock::SplitFailure::cannotOpen: kind = VARNOCK_CANNOT_OPEN; break;
        case varnock::SplitFailure::cannotRead: kind = VARNOCK_CANNOT_READ; break;
        case varnock::SplitFailure::cannotCreate: kind = VARNOCK_CANNOT_CREATE; break;
        case varnock::SplitFailure::cannotWrite: kind = VARNOCK_CANNOT_WRITE; break;
        case varnock::SplitFailure::interrupted: kind = VARNOCK_INTERRUPTED; break;
    }
    static_cast<Call*>(context)->result->failures.push_back(Failure{path, kind, error});
}

// Unlike keepFailure, this adds a message as well as a failure, so a caller who reads only the
// messages still learns of the folder.
void keepFolderFailure(void* context, int error, const std::string& path) {
    varnock_result* result = static_cast<Call*>(context)->result;
    result->failures.push_back(Failure{path, VARNOCK_CANNOT_CREATE, error});
    result->messages.push_back("cannot create the folder: " + path);
}

bool passProgress(void* context, const std::string& mesh, const varnock::SplitProgress& progress) {
    auto* call = static_cast<Call*>(context);
    // Without a callback the answer is to go on, so such a call is not stopped from here.
    if (call->progress == nullptr) return true;
    // The values follow the field order of varnock_progress. The struct is a local and mesh is
    // borrowed from the string, which is why a callback must copy whatever it wants to keep.
    varnock_progress given{sizeof(varnock_progress), mesh.c_str(),       progress.scanning ? 1 : 0,
                           progress.bytesRead,       progress.sourceBytes, progress.tilesDone,
                           progress.tileCount};
    return call->progress(call->context, &given) != 0;
}

bool keepListing(void* context, const std::string& text) {
    // Appended, not assigned, so a listing that arrives in several pieces ends up as one text.
    static_cast<Call*>(context)->result->text += text;
    return true;
}

// Building a std::string from a null pointer is undefined, so an option left out becomes an empty
// text here and the commands need to test only for empty.
std::string textOf(const char* text) { return text != nullptr ? text : ""; }

// The caller's options as this library's: those its size leaves out are
// the defaults. An empty text, or what is wrong with the size.
std::string optionsOf(const varnock_options* given, varnock_options* options) {
    *options = varnock_options{};
    options->size = sizeof(varnock_options);
    if (given == nullptr) return "";
    // With 8-byte pointers and size_t and 4-byte ints, format starts at byte 64 and the struct has
    // 72: a size of 64 is accepted, 0 or 63 is refused. The upper bound also keeps the loop below
    // from reading far past the caller's struct on a garbage size.
    if (given->size < firstOptionsSize || given->size > largestOptionsSize) {
        return "options: size " + std::to_string(given->size) +
               " is that of no varnock_options; set it to sizeof(varnock_options)";
    }
    // fields of a later version are refused where set: this library would pass them over
    const auto* bytes = reinterpret_cast<const unsigned char*>(given);
    // Starts at the first byte this library does not know. With a struct of 72 bytes, a caller's
    // size of 80 has bytes 72 to 79 checked, and all zeros pass as defaults; a size of 72 or less
    // skips the loop.
    for (std::size_t k = sizeof(varnock_options); k < given->size; ++k) {
        if (bytes[k] != 0) {
            return "options: fields that this library (" VARNOCK_VERSION_STRING
                   ") does not know are set; a newer library has them";
        }
    }
    // Copies only what both sides have. A caller's 64 bytes out of 72 leave format at the null set
    // above.
    std::memcpy(options, given, std::min(given->size, sizeof(varnock_options)));
    // The copy has just put the caller's size over ours, so it is set again to match the full
    // struct.
    options->size = sizeof(varnock_options);
    return "";
}

// Runs a command in a session of its own; the result, or null when there is
// no memory for one.
template <typename Command>
varnock_result* run(const char* mesh, const varnock_options* given, Command command) noexcept {
    // every call is a session of its own, down to the core's: calls on other
    // threads, and a call from a progress callback, run beside it
    auto* result = new (std::nothrow) varnock_result;
    // Allocated outside the try so that every handler below can still fill the result. The nothrow
    // form matters because run is noexcept: a throw here would end the process.
    if (result == nullptr) return nullptr;
    try {
        varnock_options options{};
        std::string problem = optionsOf(given, &options);
        // Has to follow optionsOf, which fills progress and context. After a refused size both are
        // still null, so no callback is taken from options that were not accepted.
        Call call{result, options.progress, options.context};
        tool::Voice voice{&call, keepMessage, keepWritten, keepFailure, keepFolderFailure, passProgress, keepListing};
        std::atomic<bool> stop{false};
        tool::Session session{&voice, &stop, tool::Wording::arguments};
        varnock::usePathText(varnock::PathText::utf8);  // every path of the interface is UTF-8
        // The options are judged before the mesh, so a call with both wrong reports only the
        // options.
        if (!problem.empty()) {
            result->messages.push_back(problem);
            result->status = tool::exitUsage;
        } else if (mesh == nullptr || *mesh == '\0') {
            result->messages.emplace_back("no mesh given");
            result->status = tool::exitUsage;
        } else {
            result->status = command(session, std::string(mesh), options);
        }
    } catch (const std::bad_alloc&) {
        // The status is set before the message, since adding the message may run out of memory
        // again. Files and failures kept so far stay in the result. This handler has to stand
        // before the one for std::exception, the base class of std::bad_alloc.
        result->status = tool::exitFailed;
        try {
            result->messages.emplace_back("out of memory");
        } catch (...) {
            // the status says it
        }
    } catch (const std::exception& error) {
        result->status = tool::exitFailed;
        try {
            result->messages.emplace_back(error.what());
        } catch (...) {
            // the status says it
        }
    } catch (...) {
        // An exception of some other type carries no text to keep, so only the status tells of it.
        result->status = tool::exitFailed;
    }
    return result;
}

// The names option as the tool takes it: "udim" (or none) or "uv"; false,
// said as the tool's message, for any other.
bool namesOf(const tool::Session& session, const char* names, bool* uv) {
    std::string given = textOf(names);
    *uv = given == "uv";
    // The match is exact and case counts: "UDIM" is refused.
    if (given.empty() || given == "udim" || given == "uv") return true;
    tool::fail(session, "names must be udim or uv, not " + given);
    return false;
}

}  // namespace

extern "C" {

const char* VARNOCK_CALL varnock_version(void) { return VARNOCK_VERSION_STRING; }

int VARNOCK_CALL varnock_version_number(void) { return VARNOCK_VERSION_NUMBER; }

varnock_result* VARNOCK_CALL varnock_split(const char* mesh, const varnock_options* options) {
    return run(mesh, options, [](const tool::Session& session, const std::string& path, const varnock_options& given) {
        bool uv = false;
        // names is checked even when name_format is given and will take its place, so a bad value
        // is a usage error either way.
        if (!namesOf(session, given.names, &uv)) return tool::exitUsage;
        tool::SplitOptions split{textOf(given.out), textOf(given.name_format), true, given.cut != 0, given.unit != 0};
        if (!split.format.empty()) {
            // An empty text means that the format is accepted; otherwise it holds the reason, and
            // the split is not started.
            std::string problem = varnock::checkFormat(split.format);
            if (!problem.empty()) {
                tool::fail(session, "name format: " + problem);
                return tool::exitUsage;
            }
        } else {
            // Only here does names decide anything: the first tile becomes tile_1001.obj, or
            // tile_u0_v0.obj with "uv".
            split.format = uv ? "tile_u{u}_v{v}.obj" : "tile_{udim}.obj";
        }
        return tool::runSplit(session, {path}, split);
    });
}

varnock_result* VARNOCK_CALL varnock_unpack(const char* mesh, const varnock_options* options) {
    return run(mesh, options, [](const tool::Session& session, const std::string& path, const varnock_options& given) {
        bool uv = false;
        if (!namesOf(session, given.names, &uv)) return tool::exitUsage;
        std::string format = textOf(given.format);
        if (!format.empty() && format != "obj" && format != "glb") {
            tool::fail(session, "format must be obj or glb, not " + format);
            return tool::exitUsage;
        }
        // An empty format has passed the check above and counts as obj, since only "glb" makes the
        // last argument true.
        return tool::runUnpack(session, {path}, textOf(given.out), uv, true, format == "glb");
    });
}

varnock_result* VARNOCK_CALL varnock_tiles(const char* mesh, const varnock_options* options) {
    // The command reads no option, yet run still checks the size and serves the progress callback.
    return run(mesh, options, [](const tool::Session& session, const std::string& path, const varnock_options&) {
        return tool::runTiles(session, path, true);
    });
}

varnock_result* VARNOCK_CALL varnock_check(const char* mesh, const varnock_options* options) {
    return run(mesh, options, [](const tool::Session& session, const std::string& path, const varnock_options& given) {
        return tool::runCheck(session, {path}, true, textOf(given.picture));
    });
}

int VARNOCK_CALL varnock_status(const varnock_result* result) {
    // A null result is what run returns when it has no memory for one, so it reads as a failure.
    return result != nullptr ? result->status : tool::exitFailed;
}

const char* VARNOCK_CALL varnock_status_text(int status) {
    switch (status) {
        case VARNOCK_STATUS_DONE: return "done";
        case VARNOCK_STATUS_FAILED: return "the mesh or a file failed";
        case VARNOCK_STATUS_USAGE: return "a usage error or names that would clash: nothing written";
        case VARNOCK_STATUS_FINDINGS: return "findings: faces that a split breaks, or elements in no tile";
        case VARNOCK_STATUS_STOPPED: return "stopped";
        // Takes any int, so a program may pass on a status from a newer library.
        default: return "unknown status";
    }
}

const char* VARNOCK_CALL varnock_failure_text(int kind) {
    switch (kind) {
        case VARNOCK_CANNOT_OPEN: return "cannot open";
        case VARNOCK_CANNOT_READ: return "cannot read";
        case VARNOCK_CANNOT_CREATE: return "cannot create";
        case VARNOCK_CANNOT_WRITE: return "cannot write";
        case VARNOCK_INTERRUPTED: return "interrupted";
        default: return "unknown failure";
    }
}

size_t VARNOCK_CALL varnock_file_count(const varnock_result* result) {
    return result != nullptr ? result->files.size() : 0;
}

const char* VARNOCK_CALL varnock_file(const varnock_result* result, size_t index) {
    // With two files, indexes 0 and 1 give paths and 2 gives "". The null test comes first, as the
    // size is read through the pointer.
    return result != nullptr && index < result->files.size() ? result->files[index].c_str() : "";
}

size_t VARNOCK_CALL varnock_failure_count(const varnock_result* result) {
    return result != nullptr ? result->failures.size() : 0;
}

const char* VARNOCK_CALL varnock_failure_path(const varnock_result* result, size_t index) {
    return result != nullptr && index < result->failures.size() ? result->failures[index].path.c_str() : "";
}

int VARNOCK_CALL varnock_failure_kind(const varnock_result* result, size_t index) {
    // The kinds start at 1, so 0 cannot be mistaken for one.
    return result != nullptr && index < result->failures.size() ? result->failures[index].kind : 0;
}

int VARNOCK_CALL varnock_failure_error(const varnock_result* result, size_t index) {
    return result != nullptr && index < result->failures.size() ? result->failures[index].error : 0;
}

size_t VARNOCK_CALL varnock_message_count(const varnock_result* result) {
    return result != nullptr ? result->messages.size() : 0;
}

const char* VARNOCK_CALL varnock_message(const varnock_result* result, size_t index) {
    return result != nullptr && index < result->messages.size() ? result->messages[index].c_str() : "";
}

const char* VARNOCK_CALL varnock_text(const varnock_result* result) {
    return result != nullptr ? result->text.c_str() : "";
}

// Ends the life of every text the accessors gave out for this result. Deleting null does nothing.
void VARNOCK_CALL varnock_free(varnock_result* result) { delete result; }

}  // extern "C"
