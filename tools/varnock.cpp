// varnock: the split on the command line, for batch scripts and render-farm
// jobs: any mesh, any output folder, names of the caller's choice, the tile
// paths on standard output, an exit status that tells what happened.
//
//   varnock split MESH [--out DIR] [--names udim|uv] [--name-format FORMAT] [--quiet]
//   varnock tiles MESH [--json]
//
// Exit status: 0 every tile file written; 1 the mesh or a tile file failed;
// 2 a usage error, or names that would clash or overwrite the mesh (nothing
// is written then); 130 interrupted (the complete tile files stay, the one
// being written is removed). Runs on the same core as the plug-in: a tile
// file is byte for byte what processUvTiles writes for the same mesh.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "tiles/uv_tiles.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr int exitFailed = 1;
constexpr int exitUsage = 2;
constexpr int exitInterrupted = 130;

// Set by Ctrl-C, Ctrl-Break, SIGINT or SIGTERM; the split stops at its next
// block.
std::atomic<bool> interrupted{false};

#if defined(_WIN32)
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interrupted = true;
    return TRUE;
}
#else
void onSignal(int) { interrupted = true; }
#endif

void catchInterrupts() {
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

bool isTerminal(std::FILE* stream) {
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

// ---- Tile names: a format with {udim}, {u}, {v} and {stem}

const char* const placeholders[] = {"{udim}", "{u}", "{v}", "{stem}"};

// An empty text when the format is one, else what is wrong with it.
std::string checkFormat(const std::string& format) {
    if (format.empty()) return "the name format is empty";
    for (std::size_t at = format.find('{'); at != std::string::npos; at = format.find('{', at + 1)) {
        bool known = false;
        for (const char* placeholder : placeholders) known = known || format.compare(at, std::strlen(placeholder), placeholder) == 0;
        if (!known) return "unknown placeholder at '" + format.substr(at) + "' (use {udim}, {u}, {v} or {stem})";
    }
    return "";
}

struct NameFormat {
    std::string format;
    std::string stem;
};

std::string formatName(const NameFormat& naming, int u, int v) {
    std::string name;
    for (std::size_t i = 0; i < naming.format.size();) {
        auto takes = [&](const char* placeholder) {
            return naming.format.compare(i, std::strlen(placeholder), placeholder) == 0;
        };
        if (takes("{udim}")) {
            name += std::to_string(1001 + u + 10 * v);
            i += 6;
        } else if (takes("{u}")) {
            name += std::to_string(u);
            i += 3;
        } else if (takes("{v}")) {
            name += std::to_string(v);
            i += 3;
        } else if (takes("{stem}")) {
            name += naming.stem;
            i += 6;
        } else {
            name += naming.format[i++];
        }
    }
    return name;
}

bool nameTile(const void* context, int u, int v, char* out, std::size_t size) {
    std::string name = formatName(*static_cast<const NameFormat*>(context), u, v);
    if (name.size() >= size) return false;
    std::memcpy(out, name.c_str(), name.size() + 1);
    return true;
}

// ---- What the split reports: paths on standard output, failures and progress on standard error

struct Report {
    bool showProgress;
    bool progressShown;  // a progress line stands on the terminal
    std::chrono::steady_clock::time_point lastDrawn;
    int failures;
    int written;
    int removed;
};

void clearProgress(Report* report) {
    if (!report->progressShown) return;
    std::fputs("\r                                                            \r", stderr);
    report->progressShown = false;
}

void printOpened(void*, const char*) {}
void printWriting(void*, const char*, const char*) {}

void printWritten(void* context, const char* prefix, const char* name) {
    auto* report = static_cast<Report*>(context);
    clearProgress(report);
    std::printf("%s%s\n", prefix, name);
    std::fflush(stdout);
    ++report->written;
}

void printFailure(void* context, varnock::SplitFailure failure, const char* prefix, const char* name) {
    auto* report = static_cast<Report*>(context);
    clearProgress(report);
    const char* message = "";
    switch (failure) {
        case varnock::SplitFailure::cannotOpen: message = "cannot open the file"; break;
        case varnock::SplitFailure::cannotRead: message = "cannot read the file"; break;
        case varnock::SplitFailure::cannotCreate: message = "cannot create the file"; break;
        case varnock::SplitFailure::cannotWrite: message = "cannot write the file"; break;
        case varnock::SplitFailure::interrupted: message = "interrupted: removed the incomplete file"; break;
    }
    std::fprintf(stderr, "varnock: %s: %s%s\n", message, prefix, name);
    if (failure == varnock::SplitFailure::interrupted) {
        ++report->removed;
    } else {
        ++report->failures;
    }
}

// One line, redrawn a few times a second where standard error is a terminal.
bool showProgress(void* context, const varnock::SplitProgress& progress) {
    auto* report = static_cast<Report*>(context);
    if (interrupted) return false;
    if (!report->showProgress) return true;
    auto now = std::chrono::steady_clock::now();
    if (report->progressShown && now - report->lastDrawn < std::chrono::milliseconds(200)) return true;
    report->lastDrawn = now;
    int percent = progress.sourceBytes == 0
                      ? 0
                      : static_cast<int>(100.0 * static_cast<double>(progress.bytesRead) /
                                         static_cast<double>(progress.sourceBytes));
    if (progress.scanning) {
        std::fprintf(stderr, "\rvarnock: finding the tiles, %3d%% of the mesh read   ", percent);
    } else {
        std::fprintf(stderr, "\rvarnock: %d of %d tile files written, %3d%% of the mesh read   ", progress.tilesDone,
                     progress.tileCount, percent);
    }
    std::fflush(stderr);
    report->progressShown = true;
    return true;
}

varnock::SplitReceiver receiverFor(Report* report) {
    return varnock::SplitReceiver{report, printOpened, printWriting, printWritten, printFailure, showProgress};
}

// The occupied tiles after a scan, u outer and v inner.
std::vector<std::pair<int, int>> occupiedTiles() {
    std::vector<std::pair<int, int>> tiles;
    for (int u = 0; u < varnock::uvTileCount; ++u) {
        for (int v = 0; v < varnock::uvTileCount; ++v) {
            if (varnock::uvTileGrid[u * varnock::uvTileCount + v] != 0) tiles.emplace_back(u, v);
        }
    }
    return tiles;
}

// The folder prefix that tile names are put after.
std::string folderPrefix(const std::string& mesh, const std::string& out) {
    std::string folder = out.empty() ? fs::path(mesh).parent_path().string() : out;
    if (folder.empty()) return "";
    char last = folder.back();
#if defined(_WIN32)
    if (last == '\\' || last == '/' || last == ':') return folder;
    return folder + '\\';
#else
    return last == '/' ? folder : folder + '/';
#endif
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return fs::exists(a, error) && fs::equivalent(a, b, error);
}

int scanFailed(const Report& report) { return interrupted && report.failures == 0 ? exitInterrupted : exitFailed; }

int runSplit(const std::string& mesh, const std::string& out, const std::string& format, bool quiet) {
    NameFormat naming{format, fs::path(mesh).stem().string()};
    std::string prefix = folderPrefix(mesh, out);
    std::error_code error;
    if (!out.empty() && !fs::is_directory(out, error) && !fs::create_directories(out, error)) {
        std::fprintf(stderr, "varnock: cannot create the folder: %s\n", out.c_str());
        return exitFailed;
    }
    Report report{!quiet && isTerminal(stderr), false, {}, 0, 0, 0};
    varnock::SplitJob job{mesh.c_str(), prefix.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{&naming, nameTile}, receiverFor(&report)};
    catchInterrupts();
    if (!varnock::scanUvTiles(job)) {
        clearProgress(&report);
        if (interrupted) std::fputs("varnock: interrupted before any tile file was written\n", stderr);
        return scanFailed(report);
    }

    std::vector<std::pair<int, int>> tiles = occupiedTiles();
    if (tiles.empty()) {
        clearProgress(&report);
        std::fprintf(stderr, "varnock: %s has no texture coordinate in the tile grid; no tile file to write\n",
                     mesh.c_str());
        return 0;
    }
    // names that would clash, or overwrite the mesh, are refused before anything is written
    std::map<std::string, std::pair<int, int>> names;
    for (auto [u, v] : tiles) {
        std::string path = prefix + formatName(naming, u, v);
        auto [other, isNew] = names.emplace(path, std::make_pair(u, v));
        if (!isNew) {
            clearProgress(&report);
            std::fprintf(stderr,
                         "varnock: tiles (%d, %d) and (%d, %d) would both be written to %s; nothing was written.\n"
                         "Use --names uv, or a --name-format with {u} and {v}.\n",
                         other->second.first, other->second.second, u, v, path.c_str());
            return exitUsage;
        }
        if (sameFile(path, mesh)) {
            clearProgress(&report);
            std::fprintf(stderr, "varnock: the tile file of (%d, %d) would be the mesh itself, %s; nothing was written.\n"
                                 "Use --out for another folder, or another --name-format.\n",
                         u, v, path.c_str());
            return exitUsage;
        }
    }

    bool complete = varnock::writeUvTiles(job);
    clearProgress(&report);
    if (interrupted) {
        std::fprintf(stderr, "varnock: interrupted; %d complete tile file%s kept (listed on standard output), %d removed\n",
                     report.written, report.written == 1 ? "" : "s", report.removed);
        return exitInterrupted;
    }
    return complete && report.failures == 0 ? 0 : exitFailed;
}

int runTiles(const std::string& mesh, bool json) {
    Report report{false, false, {}, 0, 0, 0};
    NameFormat naming{"tile_{udim}.obj", ""};
    varnock::SplitJob job{mesh.c_str(), "", varnock::longestSplitPath, varnock::TileNaming{&naming, nameTile},
                          receiverFor(&report)};
    catchInterrupts();
    if (!varnock::scanUvTiles(job)) return scanFailed(report);
    std::vector<std::pair<int, int>> tiles = occupiedTiles();
    if (json) std::fputs("[", stdout);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        auto [u, v] = tiles[i];
        if (json) {
            std::printf("%s\n  {\"udim\": %d, \"u\": %d, \"v\": %d}", i == 0 ? "" : ",", 1001 + u + 10 * v, u, v);
        } else {
            std::printf("%d %d %d\n", 1001 + u + 10 * v, u, v);
        }
    }
    if (json) std::fputs(tiles.empty() ? "]\n" : "\n]\n", stdout);
    return std::fflush(stdout) == 0 ? 0 : exitFailed;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
    CLI::App app{"Splits an OBJ mesh into one OBJ file per UV tile that its texture coordinates occupy;\n"
                 "each is a full copy of the mesh with the other tiles' coordinates collapsed to 0 0.",
                 "varnock"};
    app.set_version_flag("--version", "varnock " VARNOCK_VERSION);
    app.require_subcommand(1);
    app.footer("Examples:\n"
               "  varnock split hero_body.obj --out tiles            tiles/tile_1001.obj, ...\n"
               "  varnock split hero_body.obj --name-format {stem}.{udim}.obj\n"
               "  varnock split hero_body.obj --names uv --quiet     tile_u0_v0.obj, ...\n"
               "  varnock tiles hero_body.obj --json\n"
               "\n"
               "Exit status: 0 every tile file written, 1 the mesh or a tile file failed,\n"
               "2 a usage error or names that would clash (nothing written), 130 interrupted.");

    std::string mesh;
    std::string out;
    std::string names = "udim";
    std::string format;
    bool quiet = false;
    CLI::App* split = app.add_subcommand("split", "write one tile file per occupied UV tile; prints each path written");
    split->add_option("MESH", mesh, "the OBJ mesh")->required();
    split->add_option("--out", out, "folder for the tile files, made if missing (default: the mesh's folder)");
    split->add_option("--names", names, "udim: tile_1001.obj (default); uv: tile_u0_v0.obj")
        ->check(CLI::IsMember({"udim", "uv"}));
    CLI::Option* formatOption =
        split->add_option("--name-format", format, "names from {udim}, {u}, {v} and {stem} (the mesh's name "
                                                    "without extension), e.g. {stem}.{udim}.obj");
    split->add_flag("--quiet", quiet, "no progress line");
    formatOption->excludes(split->get_option("--names"));
    split->footer("Example:\n  varnock split hero_body.obj --out tiles --name-format {stem}.{udim}.obj");

    bool json = false;
    CLI::App* tiles = app.add_subcommand("tiles", "list the occupied tiles: UDIM number, u and v, one a line");
    tiles->add_option("MESH", mesh, "the OBJ mesh")->required();
    tiles->add_flag("--json", json, "one JSON array of {\"udim\": 1001, \"u\": 0, \"v\": 0} objects");
    tiles->footer("Example:\n  varnock tiles hero_body.obj --json");

    try {
        app.parse(argc, argv);
        if (split->parsed() && !format.empty()) {
            std::string problem = checkFormat(format);
            if (!problem.empty()) throw CLI::ValidationError("--name-format", problem);
        }
    } catch (const CLI::CallForHelp& help) {
        // the whole manual at the top: every command with its options and example
        if (!split->parsed() && !tiles->parsed()) return app.exit(CLI::CallForAllHelp());
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "varnock: %s\nRun 'varnock --help' for the commands and options.\n", error.what());
        return exitUsage;
    }

    try {
        if (tiles->parsed()) return runTiles(mesh, json);
        if (format.empty()) format = names == "uv" ? "tile_u{u}_v{v}.obj" : "tile_{udim}.obj";
        return runSplit(mesh, out, format, quiet);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "varnock: %s\n", error.what());
        return exitFailed;
    }
}
