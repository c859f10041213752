// libvarnock: the tool's commands with a voice that keeps what they say in
// a result, where the tool prints it.
#include "varnock.h"

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "../../tools/commands.h"
#include "../../tools/console.h"
#include "tiles/files/tile_names.h"
#include "tiles/system/system_files.h"

struct varnock_result {
    int status = tool::exitFailed;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, int>> failures;
    std::vector<std::string> messages;
    std::string text;
};

namespace {

// One call at a time: the core's state and the voice are the process's.
std::mutex calls;

struct Call {
    varnock_result* result;
    varnock_progress_callback progress;
    void* context;
};

void keepMessage(void* context, const std::string& text) { static_cast<Call*>(context)->result->messages.push_back(text); }

void keepWritten(void* context, const std::string& path) { static_cast<Call*>(context)->result->files.push_back(path); }

void keepFailure(void* context, varnock::SplitFailure failure, const std::string& path) {
    int kind = VARNOCK_CANNOT_OPEN;
    switch (failure) {
        case varnock::SplitFailure::cannotOpen: kind = VARNOCK_CANNOT_OPEN; break;
        case varnock::SplitFailure::cannotRead: kind = VARNOCK_CANNOT_READ; break;
        case varnock::SplitFailure::cannotCreate: kind = VARNOCK_CANNOT_CREATE; break;
        case varnock::SplitFailure::cannotWrite: kind = VARNOCK_CANNOT_WRITE; break;
        case varnock::SplitFailure::interrupted: kind = VARNOCK_INTERRUPTED; break;
    }
    static_cast<Call*>(context)->result->failures.emplace_back(path, kind);
}

bool passProgress(void* context, const std::string& mesh, const varnock::SplitProgress& progress) {
    auto* call = static_cast<Call*>(context);
    if (call->progress == nullptr) return true;
    varnock_progress given{mesh.c_str(),        progress.scanning ? 1 : 0, progress.bytesRead,
                           progress.sourceBytes, progress.tilesDone,        progress.tileCount};
    return call->progress(call->context, &given) != 0;
}

bool keepListing(void* context, const std::string& text) {
    static_cast<Call*>(context)->result->text += text;
    return true;
}

std::string textOf(const char* text) { return text != nullptr ? text : ""; }

// Runs a command with the call's voice; the result, or null when there is
// no memory for one.
template <typename Command>
varnock_result* run(const char* mesh, varnock_progress_callback progress, void* context, Command command) {
    auto* result = new (std::nothrow) varnock_result;
    if (result == nullptr) return nullptr;
    std::lock_guard<std::mutex> one(calls);
    Call call{result, progress, context};
    tool::Voice voice{&call, keepMessage, keepWritten, keepFailure, passProgress, keepListing};
    tool::useVoice(&voice);
    tool::interrupted = false;
    varnock::usePathText(varnock::PathText::utf8);  // every path of the interface is UTF-8
    try {
        if (mesh == nullptr || *mesh == '\0') {
            result->messages.emplace_back("no mesh given");
            result->status = tool::exitUsage;
        } else {
            result->status = command(std::string(mesh));
        }
    } catch (const std::bad_alloc&) {
        result->messages.emplace_back("out of memory");
        result->status = tool::exitFailed;
    } catch (const std::exception& error) {
        result->messages.emplace_back(error.what());
        result->status = tool::exitFailed;
    }
    tool::useVoice(nullptr);
    tool::interrupted = false;
    return result;
}

// The names option as the tool takes it: "udim" (or none) or "uv"; false,
// said as the tool's message, for any other.
bool namesOf(const char* names, bool* uv) {
    std::string given = textOf(names);
    *uv = given == "uv";
    if (given.empty() || given == "udim" || given == "uv") return true;
    tool::fail("names must be udim or uv, not " + given);
    return false;
}

}  // namespace

extern "C" {

const char* VARNOCK_CALL varnock_version(void) { return VARNOCK_VERSION; }

varnock_result* VARNOCK_CALL varnock_split(const char* mesh, const varnock_split_options* options) {
    varnock_split_options given{};
    if (options != nullptr) given = *options;
    return run(mesh, given.progress, given.context, [&](const std::string& path) {
        bool uv = false;
        if (!namesOf(given.names, &uv)) return tool::exitUsage;
        tool::SplitOptions split{textOf(given.out), textOf(given.name_format), true, given.cut != 0, given.unit != 0};
        if (!split.format.empty()) {
            std::string problem = varnock::checkFormat(split.format);
            if (!problem.empty()) {
                tool::fail("name format: " + problem);
                return tool::exitUsage;
            }
        } else {
            split.format = uv ? "tile_u{u}_v{v}.obj" : "tile_{udim}.obj";
        }
        return tool::runSplit({path}, split);
    });
}

varnock_result* VARNOCK_CALL varnock_unpack(const char* mesh, const char* out, const char* names,
                                            varnock_progress_callback progress, void* context) {
    return run(mesh, progress, context, [&](const std::string& path) {
        bool uv = false;
        if (!namesOf(names, &uv)) return tool::exitUsage;
        return tool::runUnpack({path}, textOf(out), uv, true);
    });
}

varnock_result* VARNOCK_CALL varnock_tiles(const char* mesh) {
    return run(mesh, nullptr, nullptr, [](const std::string& path) { return tool::runTiles(path, true); });
}

varnock_result* VARNOCK_CALL varnock_check(const char* mesh, const char* picture) {
    return run(mesh, nullptr, nullptr,
               [&](const std::string& path) { return tool::runCheck({path}, true, textOf(picture)); });
}

int VARNOCK_CALL varnock_status(const varnock_result* result) {
    return result != nullptr ? result->status : tool::exitFailed;
}

size_t VARNOCK_CALL varnock_file_count(const varnock_result* result) {
    return result != nullptr ? result->files.size() : 0;
}

const char* VARNOCK_CALL varnock_file(const varnock_result* result, size_t index) {
    return result != nullptr && index < result->files.size() ? result->files[index].c_str() : "";
}

size_t VARNOCK_CALL varnock_failure_count(const varnock_result* result) {
    return result != nullptr ? result->failures.size() : 0;
}

const char* VARNOCK_CALL varnock_failure_path(const varnock_result* result, size_t index) {
    return result != nullptr && index < result->failures.size() ? result->failures[index].first.c_str() : "";
}

int VARNOCK_CALL varnock_failure_kind(const varnock_result* result, size_t index) {
    return result != nullptr && index < result->failures.size() ? result->failures[index].second : 0;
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

void VARNOCK_CALL varnock_free(varnock_result* result) { delete result; }

}  // extern "C"
