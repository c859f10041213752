#!/usr/bin/env bash
# The split benchmark on all three builds: first the byte-identity check of the
# tiles against the reference model, then the timed runs, one row per build
# and mesh.
#
#   bash bench/run.sh [MEGABYTES [FOLDER]]     (default: 120 build/bench)
#
# FOLDER should be on the disk the host application saves to; a RAM disk
# (/dev/shm) shows the plug-in's own share of the time more plainly.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
megabytes=${1:-120}
folder=${2:-$root/build/bench}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native win64 win32
source "$root/scripts/wine-session.sh"
trap 'stop_wine; rm -rf "$folder"/native "$folder"/win64 "$folder"/win32' EXIT

run() {  # BUILD ARGS...: the split's bench
    local build=$1
    shift
    mkdir -p "$folder/$build"
    if [ "$build" = native ]; then
        build/native/bin/varnock-bench build/native/bin/libVarnock.so "$folder/$build" "$@"
    else
        (cd "build/$build/bin" && "$root/scripts/wine-run.sh" varnock-bench.exe Varnock.dll "$folder/$build" "$@")
    fi | tr -d '\r' | grep -v -e '^Opening file:' -e '^writing: '
}

for build in native win64 win32; do
    run "$build" check
done
echo
echo "split: processUvTiles; copies: one binary copy of the mesh per tile; writes: the tile files' bytes alone,"
echo "one file after another; /copies and /writes: the split's time over theirs; again: the split and the copies"
echo "into the folder that holds their files of the run before, and their ratio; at once: the files written all"
echo "at once, a thread each, and the split over it; peak: the process's peak memory; blocks and wakes: the"
echo "blocks handed to the writers and the wakes of a waiting thread in one split; reader and writer: the busy"
echo "share of the reading thread and of the busiest writer"
echo "build  mesh            source tiles    split    copies    writes  /copies  /writes    again    copies   /copies  at once /at once     peak blocks  wakes reader writer"
for build in native win64 win32; do
    for mesh in runs4-lf runs4-crlf every12-crlf; do
        run "$build" time "$megabytes" "$mesh"
    done
    rm -rf "${folder:?}/$build"
done

echo
echo "the cut and the unpacked mesh beside the full split (all through the core linked in): cut/split: the cut's"
echo "time over the split's; unpack/copy and unpack/split: the unpacking's over one plain copy of the mesh and over"
echo "the split; cut peak and unpack peak: the peak memory of one cut and of one unpacking, each in a process of its"
echo "own; allowed: 64 MB and 16 bytes per vertex line; glb: the unpacked mesh as a glb, timed in turn with the"
echo "unpacking, and its time over the unpacking's (at most 2); glb peak: of one glb in a process of its own;"
echo "allowed: 64 MB and 16 bytes per distinct corner"
echo "build  mesh            source tiles  split    cut cut/split copies unpack   copy unpack/copy unpack/split      glb glb/unpack cut peak unpack peak allowed glb peak allowed"
cut_bench() {  # BUILD ARGS...
    local build=$1
    shift
    if [ "$build" = native ]; then
        build/native/bin/varnock-cut-bench "$@"
    else
        (cd "build/$build/bin" && "$root/scripts/wine-run.sh" varnock-cut-bench.exe "$@")
    fi | tr -d '\r' | grep -v -e '^Opening file:' -e '^writing: '
}
for build in native win64 win32; do
    mkdir -p "$folder/$build"
    for mesh in runs4-lf runs4-crlf every12-crlf; do
        row=$(cut_bench "$build" "$folder/$build" "$megabytes" "$mesh")
        cut=$(cut_bench "$build" "$folder/$build" "$megabytes" "$mesh" cut)
        unpack=$(cut_bench "$build" "$folder/$build" "$megabytes" "$mesh" unpack)
        glb=$(cut_bench "$build" "$folder/$build" "$megabytes" "$mesh" glb)
        echo "$row $cut $unpack $glb"
        rm -f "$folder/$build/output.obj"
    done
    rm -rf "${folder:?}/$build"
done

echo
echo "the same to the disk (natively: a sync before each, untimed, and the time to the end of a sync after it;"
echo "the median of five rounds in turn)"
echo "build  mesh            source tiles  split    cut cut/split unpack unpack/split"
mkdir -p "$folder/native"
for mesh in runs4-lf runs4-crlf every12-crlf; do
    cut_bench native "$folder/native" "$megabytes" "$mesh" disk
    rm -f "$folder/native/output.obj"
done
rm -rf "${folder:?}/native"

echo
echo "the layout picture (drawLayout, 2048 pixels) beside the check of the same mesh (checkUvTiles), best of 3:"
echo "faces: whole in a tile, across: whole in no tile (millions); allowed: twice the check, or the check and 1 s"
echo "build  mesh            source tiles    faces   across   check  picture picture/check allowed    peak"
picture_bench() {  # BUILD ARGS...
    local build=$1
    shift
    if [ "$build" = native ]; then
        build/native/bin/varnock-picture-bench "$@"
    else
        (cd "build/$build/bin" && "$root/scripts/wine-run.sh" varnock-picture-bench.exe "$@")
    fi | tr -d '\r'
}
for build in native win64 win32; do
    mkdir -p "$folder/$build"
    for mesh in runs4-lf runs4-crlf every12-crlf laid4 across4; do
        picture_bench "$build" "$folder/$build" "$megabytes" "$mesh"
    done
    rm -rf "${folder:?}/$build"
done

echo
echo "the split on fewer processors: the same rows with the process (and under Wine its server) held to"
echo "2 and to 4 processors by taskset, as a laptop or a small build agent has them"
echo "cpus build  mesh            source tiles    split    copies    writes  /copies  /writes    again    copies   /copies  at once /at once     peak blocks  wakes reader writer"
for cpus in 0,1 0-3; do
    # this shell's own affinity, so that every program it starts, the Wine server too, has just these
    taskset -cp "$cpus" $$ >/dev/null
    count=$(nproc)
    stop_wine
    wineserver -p 300 </dev/null >/dev/null 2>&1 || true
    for build in native win64 win32; do
        for mesh in runs4-lf runs4-crlf every12-crlf; do
            run "$build" time "$megabytes" "$mesh" | sed "s/^/$count    /"
        done
        rm -rf "${folder:?}/$build"
    done
done
