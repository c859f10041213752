// The tool's commands: split, tiles and check, over the split's core.
#include "commands.h"

#include <map>
#include <utility>

#include "console.h"
#include "picture.h"
#include "tiles/cut/cut_tiles.h"
#include "tiles/glb/glb_mesh.h"
#include "tiles/unpack/unpack_mesh.h"
#include "system.h"
#include "tiles/files/tile_names.h"
#include "tiles/system/crew.h"

namespace tool {
namespace {

using varnock::formatName;
using varnock::NameFormat;
using varnock::nameTile;

using Tile = std::pair<int, int>;

// The occupied tiles of a scan's grid, u outer and v inner.
std::vector<Tile> occupiedTiles(const std::vector<std::uint8_t>& grid) {
    // The grid holds one byte for each tile, row by row of u: (u, v) sits at u * uvTileCount + v,
    // so it must hold uvTileCount squared bytes. The list comes out in that order, (0, 1) before
    // (1, 0), and runTiles prints it as it stands.
    std::vector<Tile> tiles;
    for (int u = 0; u < varnock::uvTileCount; ++u) {
        for (int v = 0; v < varnock::uvTileCount; ++v) {
            if (grid[static_cast<std::size_t>(u * varnock::uvTileCount + v)] != 0) tiles.emplace_back(u, v);
        }
    }
    return tiles;
}

// The folder prefix that tile names are put after.
std::string folderPrefix(const std::string& mesh, const std::string& out) {
    std::string folder = out.empty() ? parentFolder(mesh) : out;
    // A mesh named without a folder keeps an empty prefix, so its tiles land in the current
    // folder; a separator added here would name the root instead.
    if (folder.empty()) return "";
    char last = folder.back();
#if defined(_WIN32)
    // A prefix ending in a colon, such as "C:", means the current folder of that drive; a
    // backslash after it would turn it into the drive's root.
    if (last == '\\' || last == '/' || last == ':') return folder;
    return folder + '\\';
#else
    return last == '/' ? folder : folder + '/';
#endif
}

// One mesh of a split: its job and what it reports.
struct MeshSplit {
    // Owns the text that jobOf points into, as it does naming and report.
    std::string mesh;
    std::string prefix;
    NameFormat naming;
    Report report;
    // Filled from the scan's grid, or by planCut from the plan's cells; empty when no tile file is
    // to be written.
    std::vector<Tile> tiles;
    bool scanned;
    // Handed to every job made of this split.
    bool unit;
    varnock::SplitState state;  // what its scan hands its write pass
    varnock::Crew* crew = nullptr;  // the threads of its calls, one after another
    varnock::SplitWorkspace* workspace = nullptr;  // the blocks of its scan and write pass, one after the other
};

// The job is given pointers into split: the characters of its strings and the addresses of naming
// and report. It is therefore made anew for each call, after a split has moved into runSplit's
// vector, and must not be used once split moves or ends.
varnock::SplitJob jobOf(MeshSplit* split) {
    varnock::SplitJob job{split->mesh.c_str(), split->prefix.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{&split->naming, nameTile}, receiverFor(&split->report), split->unit};
    job.crew = split->crew;
    return job;
}

// Scans the mesh afresh: nothing of the mesh before it carries over.
bool scan(MeshSplit* split) {
    varnock::SplitJob job = jobOf(split);
    // The call starts from an empty state, so a second scan of the same split can't pick up what
    // the first one left or what writeTiles moved away.
    varnock::SplitCall call(job, varnock::SplitState{}, split->workspace);
    bool scanned = varnock::scanUvTiles(&call);
    // The state is taken back whether or not the scan succeeded; callers look at the result before
    // they use the grid.
    split->state = std::move(call.state);
    clearProgress(&split->report);
    return scanned;
}

// The write pass from what the scan left.
bool writeTiles(MeshSplit* split) {
    varnock::SplitJob job = jobOf(split);
    // The write pass consumes the state: split->state is moved from afterwards, and another write
    // pass needs a scan first.
    varnock::SplitCall call(job, std::move(split->state), split->workspace);
    return varnock::writeUvTiles(&call);
}

// Plans the cut of the mesh, with its tiles: the ones its elements go to.
bool planCut(MeshSplit* split, varnock::CutPlan* plan) {
    bool planned = varnock::planCut(jobOf(split), varnock::PlanFor::cut, plan);
    clearProgress(&split->report);
    // runSplit may plan the same mesh twice, once for its names and once before its cut; without
    // the clear each tile would be listed twice.
    split->tiles.clear();
    for (std::uint32_t cell : plan->cells) {
        split->tiles.emplace_back(varnock::cellU(cell), varnock::cellV(cell));
    }
    return planned;
}

// The lines given of a finding: "N, first at lines a, b" or "N, at lines a".
std::string linesOf(const varnock::CheckFinding& finding, bool json);

// What the cut leaves out, on standard error; whether elements went to no tile.
bool reportLeftOut(const Session& session, const std::string& mesh, const varnock::CutPlan& plan) {
    // Only elements that went to no tile decide the result, which callers turn into exitFindings.
    // Bad corners and free-form statements are said below but leave the exit status alone.
    if (plan.noTile.count != 0) {
        fail(session, mesh + ": elements with no texture corner in the tile grid, written to no file: " +
             linesOf(plan.noTile, false));
    }
    if (plan.badReferences.count != 0) {
        fail(session, mesh + ": elements with corners that name no vertex line (those corners left out): " +
             linesOf(plan.badReferences, false));
    }
    if (plan.freeForm != 0) {
        fail(session, mesh + ": " + std::to_string(plan.freeForm) +
             " free-form statements (curves and surfaces), written to no file");
    }
    return plan.noTile.count != 0;
}

// A stop counts as the cause only when no failure was reported for this mesh: with one failure and
// a stop, the result is exitFailed.
int scanFailed(const Report& report) {
    return *report.session->stop && report.failures == 0 ? exitInterrupted : exitFailed;
}

// The first path that two tiles would share, or a tile that would be a mesh;
// said on standard error. False when every path is a mesh's own.
bool namesClash(const Session& session, const std::vector<MeshSplit>& splits) {
    // Keyed by the full path, with the split and tile that claimed it first. The pointers go into
    // splits, which doesn't change while this runs.
    std::map<std::string, std::pair<const MeshSplit*, Tile>> paths;
    for (const MeshSplit& split : splits) {
        for (Tile tile : split.tiles) {
            std::string path = split.prefix + formatName(split.naming, tile.first, tile.second);
            // emplace leaves an existing entry as it is, so on a clash other still holds the first
            // owner and the message can name both. Two meshes with a tile at (0, 0), one output
            // folder and the format "tile_{udim}.obj" meet here. One mesh can also clash with
            // itself: in the usual numbering, 1001 + u + 10 * v, the tiles (10, 0) and (0, 1) both
            // give 1011.
            auto [other, isNew] = paths.emplace(path, std::make_pair(&split, tile));
            auto name = [](const MeshSplit* of, Tile t) {
                return "(" + std::to_string(t.first) + ", " + std::to_string(t.second) + ") of " + of->mesh;
            };
            if (!isNew) {
                const char* remedy = session.wording == Wording::flags
                                         ? "Use --names uv, or a --name-format with {u} and {v} (and {stem} for many "
                                           "meshes)."
                                         : "Use names \"uv\", or a name_format with {u} and {v} (and {stem} for many "
                                           "meshes).";
                fail(session, "tiles " + name(other->second.first, other->second.second) + " and " +
                                  name(&split, tile) + " would both be written to " + path +
                                  "; nothing was written.\n" + remedy);
                return true;
            }
            // Compared with every mesh of the run and not just its own: a tile of the first mesh
            // could otherwise replace the second before that one is read for its write pass.
            for (const MeshSplit& mesh : splits) {
                if (!sameFile(path, mesh.mesh)) continue;
                fail(session, "the tile file of " + name(&split, tile) + " would be the mesh " + mesh.mesh + ", " +
                                  path + "; nothing was written.\n" +
                                  (session.wording == Wording::flags
                                       ? "Use --out for another folder, or another --name-format."
                                       : "Give out another folder, or give another name_format."));
                return true;
            }
        }
    }
    return false;
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character below; as unsigned it is 195.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            // An escape is six characters and the closing null, seven in all.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string linesOf(const varnock::CheckFinding& finding, bool json) {
    std::string out;
    for (std::size_t i = 0; i < finding.lines.size(); ++i) {
        out += (i == 0 ? "" : ", ") + std::to_string(finding.lines[i]);
    }
    if (json) return "{\"count\": " + std::to_string(finding.count) + ", \"lines\": [" + out + "]}";
    std::string text = std::to_string(finding.count);
    if (!out.empty()) text += finding.count > finding.lines.size() ? ", first at lines " + out : ", at lines " + out;
    return text;
}

// In JSON, each mesh is one object on one line, so a check of several meshes prints one object
// after another and not an array. The text form gives the same numbers over several lines.
std::string checkText(const std::string& mesh, const varnock::MeshCheck& check, bool json) {
    std::string out;
    if (json) {
        out = "{\"mesh\": " + jsonText(mesh) + ", \"tiles\": [";
        for (std::size_t i = 0; i < check.tiles.size(); ++i) {
            const varnock::CheckedTile& tile = check.tiles[i];
            // The std::string is needed for the + after it: two plain literals are pointers and
            // can't be added.
            out += std::string(i == 0 ? "" : ", ") + "{\"udim\": " + std::to_string(varnock::udimOf(tile.u, tile.v)) +
                   ", \"u\": " + std::to_string(tile.u) + ", \"v\": " + std::to_string(tile.v) +
                   ", \"coordinates\": " + std::to_string(tile.coordinates) +
                   ", \"faces\": " + std::to_string(tile.faces) + ", \"elements\": " + std::to_string(tile.elements) +
                   "}";
        }
        return out + "], \"crossingFaces\": " + linesOf(check.crossingFaces, true) +
               ", \"outsideGrid\": " + linesOf(check.outsideGrid, true) +
               ", \"badReferences\": " + linesOf(check.badReferences, true) +
               ", \"noTile\": " + linesOf(check.noTile, true) + "}\n";
    }
    out = mesh + "\n";
    for (const varnock::CheckedTile& tile : check.tiles) {
        out += "  tile " + std::to_string(varnock::udimOf(tile.u, tile.v)) + " (u " + std::to_string(tile.u) + ", v " +
               std::to_string(tile.v) + "): " + std::to_string(tile.coordinates) + " texture coordinates, " +
               std::to_string(tile.faces) + " faces whole in it, " + std::to_string(tile.elements) +
               " elements cut to it\n";
    }
    out += "  faces whole in no tile: " + linesOf(check.crossingFaces, false) + "\n";
    out += "  texture coordinates outside the grid: " + linesOf(check.outsideGrid, false) + "\n";
    out += "  face corners naming no texture coordinate: " + linesOf(check.badReferences, false) + "\n";
    out += "  elements cut to no tile (no texture corner in the grid): " + linesOf(check.noTile, false) + "\n";
    return out;
}

}  // namespace

int worse(int a, int b) {
    // Severity is ranked here, apart from the numeric values of the exit codes: success, findings,
    // failure, wrong usage, then anything else. worse(exitFindings, exitFailed) is exitFailed in
    // either order.
    auto rank = [](int status) {
        switch (status) {
            case 0: return 0;
            case exitFindings: return 1;
            case exitFailed: return 2;
            case exitUsage: return 3;
            default: return 4;  // interrupted
        }
    };
    return rank(a) >= rank(b) ? a : b;
}

// Expands the arguments in their order. One that matches nothing is reported and worsens *status,
// which the caller must have set, while the others go on. Duplicates are kept: a mesh given twice
// has the same tile paths twice, which runSplit refuses as a clash.
std::vector<std::string> meshesOf(const Session& session, const std::vector<std::string>& arguments, int* status) {
    std::vector<std::string> meshes;
    for (const std::string& argument : arguments) {
        std::vector<std::string> found = expandMeshArgument(argument);
        if (found.empty()) {
            fail(session, "no file matches " + argument);
            *status = worse(*status, exitFailed);
        }
        meshes.insert(meshes.end(), found.begin(), found.end());
    }
    return meshes;
}

namespace {

// Makes the output folder where one is given; false, said as the folder's
// failure, when it cannot be made.
bool madeFolder(const Session& session, const std::string& out) {
    int error = 0;
    // An empty out means the mesh's own folder, so there is nothing to make.
    if (out.empty() || makeFolders(out, &error)) return true;
    session.voice->folderFailed(session.voice->context, error, out);
    return false;
}

}  // namespace

// Works in two passes. The first finds the tiles of every mesh and writes nothing; namesClash then
// judges all paths together; the second writes mesh by mesh. A mesh that fails is skipped and
// worsens the status, while a stop or a clash ends the run.
int runSplit(const Session& session, const std::vector<std::string>& meshes, const SplitOptions& options) {
    if (!madeFolder(session, options.out)) return exitFailed;
    int status = 0;
    varnock::Crew crew;  // for every mesh's calls: their threads start once
    varnock::SplitWorkspace workspace;  // and their blocks are made once
    // every mesh's tiles first: names that would clash are refused before anything is written
    std::vector<MeshSplit> splits;
    varnock::CutPlan lastPlan;  // of plannedMesh
    std::string plannedMesh;
    for (const std::string& mesh : meshes) {
        MeshSplit split{mesh, folderPrefix(mesh, options.out), NameFormat{options.format, stem(mesh)},
                        reportFor(session, mesh, options.quiet), {}, false, options.unit, {}, &crew, &workspace};
        if (options.cut) {
            // the plan of a mesh among others is made again right before its
            // cut, so that one is in memory at a time; one mesh's is kept
            split.scanned = planCut(&split, &lastPlan);
            plannedMesh = mesh;
        } else {
            split.scanned = scan(&split);
        }
        // Asked before the scan's own result, since an interrupted scan would otherwise be treated
        // as a failed mesh and the loop would go on.
        if (*session.stop) {
            fail(session, "interrupted before any tile file was written");
            return exitInterrupted;
        }
        if (!split.scanned) {
            status = worse(status, scanFailed(split.report));
            continue;
        }
        // With the cut, planCut has already set the tiles; state.grid is filled by scan alone.
        if (!options.cut) split.tiles = occupiedTiles(split.state.grid);
        // Said but not counted in the status. The split still joins the list below, so that
        // namesClash also keeps other meshes' tiles from replacing this mesh.
        if (split.tiles.empty()) {
            fail(session, mesh + (options.cut ? " has no element with a texture corner in the tile grid"
                                     : " has no texture coordinate in the tile grid") +
                 "; no tile file to write");
        }
        splits.push_back(std::move(split));
    }
    // This must come before the first write: its messages promise that nothing was written.
    if (namesClash(session, splits)) return exitUsage;

    for (MeshSplit& split : splits) {
        if (split.tiles.empty()) continue;
        bool complete = false;
        if (options.cut) {
            if (plannedMesh != split.mesh && !planCut(&split, &lastPlan)) {
                status = worse(status, scanFailed(split.report));
                continue;
            }
            plannedMesh = split.mesh;
            complete = varnock::writeCutTiles(jobOf(&split), lastPlan, options.unit);
            clearProgress(&split.report);
            if (!*session.stop && reportLeftOut(session, split.mesh, lastPlan)) status = worse(status, exitFindings);
        } else {
            // the split goes on from the scan's grid and coordinate: a mesh
            // among others is scanned again right before it
            if (splits.size() > 1 && !scan(&split)) {
                status = worse(status, scanFailed(split.report));
                continue;
            }
            complete = writeTiles(&split);
        }
        clearProgress(&split.report);
        if (*session.stop) {
            int written = 0;
            // Files kept are summed over all meshes, since earlier ones may be complete, while the
            // removed ones are those of the mesh at work when the stop came.
            for (const MeshSplit& each : splits) written += each.report.written;
            const char* kept = session.wording == Wording::flags ? " kept (listed on standard output), "
                                                                 : " kept (the result's files), ";
            fail(session, "interrupted; " + std::to_string(written) + " complete tile file" +
                              (written == 1 ? "" : "s") + kept + std::to_string(split.report.removed) + " removed");
            return exitInterrupted;
        }
        // Both are asked: a pass that ran to its end still fails the mesh if its report counted a
        // failure.
        status = worse(status, complete && split.report.failures == 0 ? 0 : exitFailed);
    }
    return status;
}

// Each mesh is planned and written before the next is begun, so a refused or failed mesh leaves
// the others to go on. A mesh with the stem rock becomes rock.unpacked.obj and rock.unpacked.mtl,
// or rock.unpacked.glb alone.
int runUnpack(const Session& session, const std::vector<std::string>& meshes, const std::string& out, bool uvNames,
              bool quiet, bool glb) {
    if (!madeFolder(session, out)) return exitFailed;
    int status = 0;
    varnock::Crew crew;  // for every mesh's plan and write pass: their threads start once
    for (const std::string& mesh : meshes) {
        std::string meshName = stem(mesh) + (glb ? ".unpacked.glb" : ".unpacked.obj");
        std::string materialsName = stem(mesh) + ".unpacked.mtl";
        MeshSplit split{mesh, folderPrefix(mesh, out), NameFormat{"", ""}, reportFor(session, mesh, quiet), {}, false,
                        false, {}, &crew};
        // The materials file is compared only for the OBJ form, as the GLB form has none. This
        // comes before the plan, so a refused mesh costs no reading.
        if (sameFile(split.prefix + meshName, mesh) || (!glb && sameFile(split.prefix + materialsName, mesh))) {
            fail(session, "the unpacked mesh of " + mesh + " would be the mesh itself; nothing was written");
            status = worse(status, exitUsage);
            continue;
        }
        varnock::CutPlan plan;
        bool planned = varnock::planCut(jobOf(&split), glb ? varnock::PlanFor::glb : varnock::PlanFor::unpacking, &plan);
        clearProgress(&split.report);
        if (*session.stop) return exitInterrupted;
        if (!planned) {
            status = worse(status, scanFailed(split.report));
            continue;
        }
        // The folder the mesh itself lies in, whatever out says: for scans/rock.obj and out "done"
        // this is "scans/", while split.prefix is "done/".
        std::string folder = folderPrefix(mesh, "");
        varnock::UnpackWarnings warnings;
        bool complete = false;
        if (glb) {
            // Kept in a variable because the job below takes a pointer to its characters; a
            // temporary would be gone before writeGlb runs.
            std::string unnamed = stem(mesh);
            varnock::GlbJob file{meshName.c_str(), folder.c_str(), unnamed.c_str(), uvNames};
            complete = varnock::writeGlb(jobOf(&split), plan, file, &warnings);
        } else {
            varnock::UnpackJob unpack{meshName.c_str(), materialsName.c_str(), folder.c_str(), uvNames};
            complete = varnock::writeUnpacked(jobOf(&split), plan, unpack, &warnings);
        }
        clearProgress(&split.report);
        if (*session.stop) {
            fail(session, "interrupted; the unpacked mesh of " + mesh + " was not written");
            return exitInterrupted;
        }
        // Both kinds of warning leave the status as it is.
        for (const std::string& library : warnings.unreadLibraries) {
            fail(session, "warning: cannot read the material file " + library +
                              "; its materials are written without statements");
        }
        for (const std::string& material : warnings.missingMaterials) {
            fail(session, "warning: no material file of " + mesh + " holds the material " + material +
                 "; it is written without statements");
        }
        bool leftOut = reportLeftOut(session, mesh, plan);
        // Failure goes before findings: elements left out give exitFindings only when the file
        // itself was written without a failure.
        status = worse(status, complete && split.report.failures == 0 ? (leftOut ? exitFindings : 0) : exitFailed);
    }
    return status;
}

// Needs the scan alone, without a write pass, and runs it without a shared crew or workspace. The
// text is built whole before it is listed, so a failed scan prints no half list.
int runTiles(const Session& session, const std::string& mesh, bool json) {
    MeshSplit split{mesh, "", NameFormat{"tile_{udim}.obj", ""}, reportFor(session, mesh, true), {}, false, false, {}};
    if (!scan(&split)) return scanFailed(split.report);
    std::vector<Tile> tiles = occupiedTiles(split.state.grid);
    std::string out = json ? "[" : "";
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        auto [u, v] = tiles[i];
        std::string udim = std::to_string(varnock::udimOf(u, v));
        if (json) {
            // Each entry opens with its own line break, and the comma goes before every entry but
            // the first, so none trails.
            out += std::string(i == 0 ? "" : ",") + "\n  {\"udim\": " + udim + ", \"u\": " + std::to_string(u) +
                   ", \"v\": " + std::to_string(v) + "}";
        } else {
            out += udim + " " + std::to_string(u) + " " + std::to_string(v) + "\n";
        }
    }
    // With no tiles the bracket closes at once and the output is "[]"; otherwise it gets a line of
    // its own.
    if (json) out += tiles.empty() ? "]\n" : "\n]\n";
    return list(session, out) ? 0 : exitFailed;
}

int runCheck(const Session& session, const std::vector<std::string>& meshes, bool json, const std::string& picture) {
    // The picture is one path, which a second mesh would write over; a call with no mesh is
    // refused as well.
    if (!picture.empty() && meshes.size() != 1) {
        const char* option = session.wording == Wording::flags ? "--picture" : "picture";
        fail(session, std::string(option) + " draws one mesh; " + std::to_string(meshes.size()) + " were given");
        return exitUsage;
    }
    int status = 0;
    for (const std::string& mesh : meshes) {
        // a progress line where standard error is a terminal, as the split's
        MeshSplit split{mesh, "", NameFormat{"", ""}, reportFor(session, mesh, false), {}, false, false, {}};
        // The word that the report holds for the step under way; it changes again before the
        // layout is drawn.
        split.report.reading = "checking";
        varnock::MeshCheck check;
        bool read = varnock::checkUvTiles(jobOf(&split), &check);
        clearProgress(&split.report);
        if (*session.stop) return exitInterrupted;
        if (!read) {
            status = worse(status, exitFailed);
            continue;
        }
        // Once the output can't be written, checking further meshes would yield nothing to show,
        // so the run ends here.
        if (!list(session, checkText(mesh, check, json))) return exitFailed;
        if (!picture.empty()) {
            varnock::LayoutPicture layout{};
            split.report.reading = "drawing the layout";
            // The drawing is given the check's results, so it can only follow a check that
            // succeeded.
            bool drawn = varnock::drawLayout(jobOf(&split), check, 2048, &layout);
            clearProgress(&split.report);
            // stopped while drawn or before its file is begun: no picture at all
            if (*session.stop) return exitInterrupted;
            if (!drawn) return exitFailed;
            if (!writePng(session, picture, layout)) {
                // A stop can also make the writing fail; asked first, it isn't reported as a file
                // that can't be written.
                if (*session.stop) return exitInterrupted;
                fail(session, "cannot write the file: " + picture);
                return exitFailed;
            }
        }
        // Only these two findings change the exit status. Bad references and elements without a
        // tile are listed in the text, yet a mesh with nothing else still ends with 0.
        bool broken = check.crossingFaces.count != 0 || check.outsideGrid.count != 0;
        status = worse(status, broken ? exitFindings : 0);
    }
    return status;
}

}  // namespace tool
