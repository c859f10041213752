// varnock: the split on the command line, for batch scripts and render-farm
// jobs: any meshes, any output folder, names of the caller's choice, the tile
// paths on standard output, an exit status that tells what happened.
//
//   varnock split MESH... [--out DIR] [--names udim|uv] [--name-format FORMAT] [--cut] [--unit] [--quiet]
//   varnock unpack MESH... [--out DIR] [--names udim|uv] [--glb] [--quiet]
//   varnock tiles MESH [--json]
//   varnock check MESH... [--json] [--picture FILE.png]
//
// Runs on the same core as the plug-in: a tile file is byte for byte what
// processUvTiles writes for the same mesh. The commands are in commands.h,
// the calls of the system in system.h.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "console.h"
#include "system.h"
#include "tiles/files/tile_names.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// Set by Ctrl-C, Ctrl-Break, SIGINT or SIGTERM: the tool's one process-wide
// state, its session's stop.
std::atomic<bool> interrupted{false};

// Turns the arguments into an exit status in three stages: it refuses an unknown command, has
// CLI11 parse the rest into the local variables below, then hands those to the one command that
// was parsed. Errors of the first two stages end as exitUsage, exceptions of the last as
// exitFailed.
int run(const std::vector<std::string>& args) {
    // The session holds the address of the same flag that the interrupt handler sets further down,
    // which is how a stop reaches a running command.
    const tool::Session session = tool::consoleSession(&interrupted);
    // These names must match the add_subcommand calls below: a command added there but not here is
    // refused before the parser sees it.
    const char* const commands[] = {"split", "unpack", "tiles", "check"};
    // A first argument that starts with "-" goes on to the parser, so that --help and --version
    // work without a command. "splt" stops here with a message that names it.
    if (!args.empty() && !args[0].empty() && args[0][0] != '-' &&
        std::find(std::begin(commands), std::end(commands), args[0]) == std::end(commands)) {
        tool::fail(session, "unknown command '" + args[0] + "'\nRun 'varnock --help' for the commands and options.");
        return tool::exitUsage;
    }

    CLI::App app{"Splits OBJ meshes into one OBJ file per UV tile that their texture coordinates occupy:\n"
                 "each a full copy of the mesh with the other tiles' coordinates collapsed to 0 0, or with\n"
                 "--cut only the tile's own faces; unpack makes one mesh of a mesh of tiles, for formats\n"
                 "without UDIMs.",
                 "varnock"};
    // VARNOCK_VERSION has to be a string literal, since it is joined to the text before it at
    // compile time.
    app.set_version_flag("--version", "varnock " VARNOCK_VERSION);
    // Exactly one command: none at all is a parse error too, and the dispatch at the end relies on
    // it.
    app.require_subcommand(1);
    app.footer("Examples:\n"
               "  varnock split hero_body.obj --out tiles            tiles/tile_1001.obj, ...\n"
               "  varnock split *.obj --name-format {stem}.{udim}.obj\n"
               "  varnock split hero_body.obj --names uv --quiet     tile_u0_v0.obj, ...\n"
               "  varnock split hero_body.obj --cut --unit           each tile's faces alone, in 0 to 1\n"
               "  varnock unpack hero_body.obj --out engine          engine/hero_body.unpacked.obj, .mtl\n"
               "  varnock tiles hero_body.obj --json\n"
               "  varnock check hero_body.obj                        faces that a split breaks\n"
               "  varnock check hero_body.obj --picture layout.png   and a picture of the layout\n"
               "\n"
               "Exit status: 0 done, 1 a mesh or a tile file failed, 2 a usage error or names\n"
               "that would clash (nothing written), 3 check found broken faces or a cut\n"
               "elements in no tile, 130 interrupted.");

    // CLI11 keeps references to these variables and writes to them during parse, so they must live
    // as long as app does. split, unpack and check share meshArgs, which works because only one of
    // them is parsed in a run.
    std::vector<std::string> meshArgs;
    std::string tilesMesh;
    tool::SplitOptions options{"", "", false, false, false};
    std::string names = "udim";
    CLI::App* split = app.add_subcommand("split", "write one tile file per occupied UV tile of each mesh; "
                                                  "prints each path written");
    split->add_option("MESH", meshArgs, "the OBJ meshes, split one after another")->required();
    split->add_option("--out", options.out,
                      "folder for the tile files, made if missing (default: each mesh's folder)");
    // IsMember lets only these two spellings through, so the code below can test for "uv" alone
    // and take anything else as udim.
    split->add_option("--names", names, "udim: tile_1001.obj (default); uv: tile_u0_v0.obj")
        ->check(CLI::IsMember({"udim", "uv"}));
    CLI::Option* formatOption = split->add_option(
        "--name-format", options.format,
        "names from {udim}, {u}, {v} and {stem} (the mesh's name without extension), e.g. {stem}.{udim}.obj");
    split->add_flag("--quiet", options.quiet, "no progress line");
    split->add_flag("--cut", options.cut,
                    "each file only its tile's faces, lines and points and the vertices they use, numbered from 1 "
                    "(an element goes to the tile of most of its texture corners)");
    split->add_flag("--unit", options.unit,
                    "each file's texture coordinates moved by its tile's corner, its own into 0 to 1");
    // Giving both options is a usage error. The preset "udim" in names does not count as given, so
    // --name-format alone passes. get_option throws for an option not yet added, so this has to
    // follow the --names line.
    formatOption->excludes(split->get_option("--names"));
    split->footer("Example:\n  varnock split hero_body.obj prop.obj --out tiles --name-format {stem}.{udim}.obj");

    std::string unpackOut;
    std::string unpackNames = "udim";
    bool unpackQuiet = false;
    CLI::App* unpack = app.add_subcommand("unpack", "one mesh in place of a mesh of tiles: STEM.unpacked.obj with "
                                                    "every coordinate moved into 0 to 1 and a material per tile, "
                                                    "and STEM.unpacked.mtl");
    unpack->add_option("MESH", meshArgs, "the OBJ meshes")->required();
    unpack->add_option("--out", unpackOut, "folder for the unpacked meshes, made if missing (default: each mesh's folder)");
    unpack->add_option("--names", unpackNames, "udim: material M becomes M_1001 (default); uv: M_u0_v0")
        ->check(CLI::IsMember({"udim", "uv"}));
    unpack->add_flag("--quiet", unpackQuiet, "no progress line");
    bool unpackGlb = false;
    unpack->add_flag("--glb", unpackGlb,
                     "STEM.unpacked.glb in their place: one binary glTF 2.0 file, a primitive and a material per tile");
    unpack->footer("Example:\n  varnock unpack hero_body.obj --out engine");

    // Shared by tiles and check, as meshArgs is by the other commands.
    bool json = false;
    CLI::App* tiles = app.add_subcommand("tiles", "list the occupied tiles: UDIM number, u and v, one a line");
    tiles->add_option("MESH", tilesMesh, "the OBJ mesh")->required();
    tiles->add_flag("--json", json, "one JSON array of {\"udim\": 1001, \"u\": 0, \"v\": 0} objects");
    tiles->footer("Example:\n  varnock tiles hero_body.obj --json");

    CLI::App* check = app.add_subcommand("check", "what a split will do to each mesh's faces: the tiles, and the "
                                                  "faces whole in no tile");
    check->add_option("MESH", meshArgs, "the OBJ meshes")->required();
    check->add_flag("--json", json, "one JSON object a mesh, on one line");
    std::string picture;
    check->add_option("--picture", picture,
                      "a PNG of the mesh's UV layout: the tiles, each face filled in its tile's colour, the faces "
                      "whole in no tile in red");
    check->footer("Example:\n  varnock check hero_body.obj --json");

    try {
        // CLI11 takes a vector of arguments from its back, so it wants them last first: split
        // a.obj --quiet is passed as --quiet, a.obj, split.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
        // Checked inside this try, so that a bad format ends in the ParseError handler like any
        // other usage error. An empty format counts as not given and gets its default later.
        if (split->parsed() && !options.format.empty()) {
            std::string problem = varnock::checkFormat(options.format);
            if (!problem.empty()) throw CLI::ValidationError("--name-format", problem);
        }
    } catch (const CLI::CallForHelp& help) {
        // the whole manual at the top: every command with its options and example
        if (!split->parsed() && !unpack->parsed() && !tiles->parsed() && !check->parsed()) return app.exit(CLI::CallForAllHelp());
        // Help asked of a command, as in "split --help", prints that command's own text, because
        // app passes the request on to the parsed subcommand.
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        // The help and version exceptions derive from ParseError too, so their handlers must stay
        // above this one. The message goes through fail, and app.exit is not used, as it would
        // return CLI11's own error number in place of exitUsage.
        tool::fail(session, std::string(error.what()) + "\nRun 'varnock --help' for the commands and options.");
        return tool::exitUsage;
    }

    try {
        // The handler may run on any thread at any moment, so it does no more than store to the
        // atomic. The lambda captures nothing, which lets it convert to the plain function pointer
        // that callOnInterrupt takes.
        tool::callOnInterrupt([] { interrupted = true; });
        // tiles takes one mesh and passes its argument on as typed, without meshesOf.
        if (tiles->parsed()) return tool::runTiles(session, tilesMesh, json);
        int status = 0;
        // status keeps what meshesOf reports about the arguments; each command below merges it
        // with its own result through worse, so that neither is dropped.
        std::vector<std::string> meshes = tool::meshesOf(session, meshArgs, &status);
        if (check->parsed()) return tool::worse(status, tool::runCheck(session, meshes, json, picture));
        if (unpack->parsed()) {
            return tool::worse(status,
                               tool::runUnpack(session, meshes, unpackOut, unpackNames == "uv", unpackQuiet, unpackGlb));
        }
        // Only reached for split. For the tile at u 1, v 0 the defaults give tile_u1_v0.obj or
        // tile_1002.obj.
        if (options.format.empty()) options.format = names == "uv" ? "tile_u{u}_v{v}.obj" : "tile_{udim}.obj";
        return tool::worse(status, tool::runSplit(session, meshes, options));
    } catch (const std::bad_alloc&) {
        // in words, as the C interface says it: the exception's own name tells a user nothing
        tool::fail(session, "out of memory");
        return tool::exitFailed;
    } catch (const std::exception& error) {
        // bad_alloc is a std::exception as well, so its handler has to come before this one.
        tool::fail(session, error.what());
        return tool::exitFailed;
    }
}

}  // namespace

#if defined(_WIN32)
// wmain: the arguments as UTF-16, so that no character outside the code page is lost
int wmain(int argc, wchar_t** argv) {
    // Without this, Windows may answer a drive that is not ready or a crash with a dialog box, and
    // an unattended job would wait on it. The mode holds for the whole process, so it is set
    // before any other work.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    return run(tool::arguments(argc, argv));
}
#else
int main(int argc, char** argv) { return run(tool::arguments(argc, argv)); }
#endif
