#!/usr/bin/env bash
# The unpacked mesh as a glb, on one build: for each mesh of the table, the
# glTF validator's report (no error, no warning), a second reader's counts of
# vertices, faces and materials, and every corner against the unpacked OBJ;
# the Windows builds' glbs byte for byte the native build's. The failures of
# the OBJ's unpacking: a mesh that cannot be read, a file that cannot be
# written, each leaving no file.
#
#   glb_test.sh WORK FIXTURES EXAMPLE TOOL VALIDATOR NATIVE_TOOL [EMULATOR]
set -uo pipefail
work=$1 fixtures=$2 example=$3 tool=$4 validator=$5 native_tool=$6 emulator=${7:-}
checker=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/glb/check_glb.js
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
run() { $emulator "$tool" "$@"; }

# a PNG of one pixel at each path, for the validator to read the images
pngs() {
    for name in "$@"; do
        printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde\0\0\0\x0cIDATx\x9cc\xf8\xcf\xc0\0\0\x03\x01\x01\0\xc9\xfe\x92\xef\0\0\0\0IEND\xaeB`\x82' > "$name"
    done
}

# a grid of W by H vertices, each with its texture coordinate, in tile 1001
grid() {  # W H
    awk -v w="$1" -v h="$2" 'BEGIN {
        for (y = 0; y < h; ++y) for (x = 0; x < w; ++x) printf "v %d %d 0\nvt %.6f %.6f\n", x, y, (x + 0.5) / w, (y + 0.5) / h
        for (y = 0; y + 1 < h; ++y) for (x = 0; x + 1 < w; ++x) {
            a = y * w + x + 1; b = a + 1; c = a + w + 1; d = a + w
            printf "f %d/%d %d/%d %d/%d %d/%d\n", a, a, b, b, c, c, d, d
        }
    }'
}

mkdir -p meshes
cp "$example"/output.obj "$example"/output.mtl meshes/
cp "$fixtures"/* meshes/
grid 300 240 > meshes/large.obj
(cd meshes && pngs skin.1001.png skin.1002.png skin.1011.png skin.1012.png paint.1001.png paint.1002.png)

# mesh, then the counts a second reader gives, reading the file as it is
# (no vertices joined): vertices (the distinct corners of each primitive),
# faces (triangles, segments and points) and materials (with one of its own)
cases=(
    "output 24 12 5"
    "groups 16 6 5"
    "polygons 10 8 3"
    "normals 9 3 3"
    "lines_points 13 9 4"
    "large 72000 142922 2"
    "odd 3 1 2"
)
for row in "${cases[@]}"; do
    read -r mesh vertices faces materials <<<"$row"
    run unpack "meshes/$mesh.obj" --glb --quiet >out.txt 2>err.txt
    status=$?
    # a mesh with elements of no tile exits 3, as the OBJ's unpacking does
    [ "$status" -eq 0 ] || [ "$status" -eq 3 ] || { fail "$mesh: exit $status: $(cat err.txt)"; continue; }
    glb=meshes/$mesh.unpacked.glb
    [ -f "$glb" ] || { fail "$mesh: no glb"; continue; }
    if [ -n "$emulator" ]; then
        # the Windows builds write the native build's bytes
        mkdir -p native
        "$native_tool" unpack "meshes/$mesh.obj" --glb --quiet --out native >/dev/null 2>&1
        cmp -s "$glb" "native/$mesh.unpacked.glb" && pass "$mesh: the native build's bytes" ||
            fail "$mesh: other bytes than the native build's"
    fi
    "$native_tool" unpack "meshes/$mesh.obj" --quiet --out obj >/dev/null 2>&1
    if node "$checker" "$validator" "$glb" "obj/$mesh.unpacked.obj" "$mesh" >check.txt 2>&1; then
        pass "$mesh: $(head -1 check.txt), $(grep 'corners compared' check.txt)"
    else
        fail "$mesh: $(cat check.txt)"
    fi
    assimp info "$glb" -r >assimp.txt 2>&1
    got=$(awk '/^Vertices:/ {v=$2} /^Faces:/ {f=$2} /^Materials:/ {m=$2} END {print v, f, m}' assimp.txt)
    [ "$got" = "$vertices $faces $materials" ] && pass "$mesh: the second reader's counts $got" ||
        fail "$mesh: the second reader counts $got, wanted $vertices $faces $materials"
done

# the failures of the OBJ's unpacking, each leaving no file
run unpack meshes/missing.obj --glb --quiet >out.txt 2>err.txt
[ $? -eq 1 ] && grep -q "missing.obj" err.txt && pass "a mesh that cannot be read" || fail "a missing mesh: $(cat err.txt)"
mkdir -p blocked/normals.unpacked.glb
run unpack meshes/normals.obj --glb --quiet --out blocked >out.txt 2>err.txt
[ $? -eq 1 ] && [ -d blocked/normals.unpacked.glb ] && pass "a file that cannot be written" ||
    fail "a glb over a folder: $(cat err.txt)"
ls meshes/*.tmp blocked/*.tmp 2>/dev/null && fail "a temporary file was left"

if [ -z "$emulator" ]; then
    # an interrupt while the glb's data are written: exit 130, and neither the glb nor its temporary file
    grid 1000 1000 > meshes/stopped.obj
    mkdir -p stopped
    "$tool" unpack meshes/stopped.obj --glb --quiet --out stopped >/dev/null 2>stopped.err &
    pid=$!
    for _ in $(seq 1 400); do
        [ -n "$(find stopped -name '*.varnock-*.tmp' -size +0 2>/dev/null)" ] && break
        sleep 0.01
    done
    kill -INT $pid
    wait $pid
    status=$?
    [ "$status" -eq 130 ] && pass "interrupt: exit 130, $(tail -1 stopped.err)" || fail "interrupt: exit $status: $(cat stopped.err)"
    [ -z "$(ls stopped)" ] && pass "interrupt: no file left" || fail "interrupt: left $(ls stopped)"
    rm -f meshes/stopped.obj
fi

echo "$failures failures"
[ "$failures" -eq 0 ]
