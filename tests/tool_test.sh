#!/usr/bin/env bash
# The command-line tool as a pipeline runs it, on one build: its tile files
# against the fixtures and against the plug-in's (through varnock-host) for a
# random mesh, every exit status, the JSON list, refused names, no progress
# bytes on a pipe; natively also a progress line on a terminal and a real
# interrupt in the middle of a split.
#
#   tool_test.sh WORK FIXTURES TOOL HOST LIBRARY [EMULATOR]
# grep reads all its input (no -q after a pipe): a reader that quits early
# would fail the writer with SIGPIPE under pipefail
set -uo pipefail
work=$1 fixtures=$2 tool=$3 host=$4 library=$5 emulator=${6:-}
native=true
[ -n "$emulator" ] && native=false
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
run() { $emulator "$tool" "$@"; }
# standard output without the CRs that the Windows C runtime's text mode adds
plain() { tr -d '\r'; }

expect_status() {  # WANT WHAT COMMAND...
    local want=$1 what=$2
    shift 2
    "$@" >out.txt 2>err.txt
    local got=$?
    if [ "$got" -eq "$want" ]; then pass "$what: exit $got"; else fail "$what: exit $got, wanted $want"; cat err.txt; fi
}

same_files() {  # WHAT EXPECTED_DIR GOT_DIR: the tile files of both folders, byte for byte
    local what=$1 expected=$2 got=$3
    local want have
    want=$(cd "$expected" && ls tile_* 2>/dev/null | LC_ALL=C sort | tr '\n' ' ')
    have=$(cd "$got" && ls tile_* 2>/dev/null | LC_ALL=C sort | tr '\n' ' ')
    if [ "$want" != "$have" ]; then fail "$what: files [$have], wanted [$want]"; return; fi
    for name in $want; do
        cmp -s "$expected/$name" "$got/$name" || { fail "$what: $name differs"; return; }
    done
    pass "$what: $want"
}

# --- the golden fixtures, split by the tool, byte for byte the plug-in's
for fixture in "$fixtures"/*/; do
    name=$(basename "$fixture")
    mkdir -p "$name"
    cp "$fixture/output.obj" "$name/mesh.obj"
    names=uv
    [ "$(tr -d '[:space:]' < "$fixture/value")" = 1 ] && names=udim
    if [ "$name" = udim_collision ]; then
        # two tiles with one UDIM number: refused, nothing written, the way out named
        expect_status 2 "$name: colliding names" run split "$name/mesh.obj" --out "$name/out" --names udim
        [ -z "$(ls "$name/out" 2>/dev/null)" ] || fail "$name: files written despite the collision"
        grep -q -- "--names uv" err.txt || fail "$name: the hint names no way out"
        continue
    fi
    expect_status 0 "$name" run split "$name/mesh.obj" --out "$name/out" --names "$names"
    [ -s err.txt ] && fail "$name: standard error holds $(od -c err.txt | head -3)"
    same_files "$name" "$fixture/expected" "$name/out"
    # standard output lists each tile path written, one a line
    want=$(cd "$fixture/expected" && ls tile_* | LC_ALL=C sort)
    got=$(plain < out.txt | sed 's|.*[/\\]||' | LC_ALL=C sort)
    [ "$want" = "$got" ] || fail "$name: standard output lists [$got]"
done

# --- a random mesh: the tool's files against the plug-in's, named by u and v and by a format
python3 - <<'EOF'
import random
random.seed(2026)
lines = ["# random mesh", "mtllib hero.mtl"]
for i in range(3000):
    r = random.random()
    if r < 0.3:
        lines.append("v %.4f %.4f %.4f" % (random.uniform(-9, 9), random.uniform(-9, 9), random.uniform(-9, 9)))
    elif r < 0.8:
        u = random.choice(["%.6f" % random.uniform(0, 3), "%.3f" % random.uniform(-1, 12), "1.0", "-0.0", "nan", "0.5"])
        v = random.choice(["%.6f" % random.uniform(0, 2), "%.2f" % random.uniform(0, 3), "2", "0.25 0.0"])
        lines.append("vt %s %s" % (u, v) if random.random() > 0.02 else "vt %s" % u)
    elif r < 0.9:
        lines.append("f %d/%d %d/%d %d/%d" % tuple(random.randint(1, 999) for _ in range(6)))
    else:
        lines.append(random.choice(["g part", "usemtl skin", "", "VT 1 1", "  vt 2 2", "x" * 600]))
raw = "\r\n".join(lines[:1500]) + "\n" + "\n".join(lines[1500:])
open("random.obj", "w", newline="").write(raw)
EOF
mkdir -p random/host
cp random.obj random/host/output.obj
(cd random/host && $emulator "$host" "$library" processUvTiles "" 0 >/dev/null 2>&1) || fail "random: varnock-host failed"
expect_status 0 "random mesh" run split random.obj --out random/tool --names uv
same_files "random mesh, by u and v" random/host random/tool
expect_status 0 "random mesh, a name format" run split random.obj --out random/format --name-format 'tile_u{u}_v{v}.obj'
same_files "random mesh, a name format" random/host random/format

# --- the tile list, and the JSON that a parser reads
expect_status 0 "tiles" run tiles random.obj
count=$(plain < out.txt | wc -l)
[ "$count" -ge 10 ] || fail "tiles: $count lines"
plain < out.txt | awk 'NF != 3 || $1 != 1001 + $2 + 10 * $3 { bad = 1 } END { exit bad }' || fail "tiles: a line is not UDIM u v"
expect_status 0 "tiles --json" run tiles random.obj --json
plain < out.txt | python3 -c '
import json, sys
tiles = json.load(sys.stdin)
assert isinstance(tiles, list) and tiles, tiles
for t in tiles:
    assert set(t) == {"udim", "u", "v"} and t["udim"] == 1001 + t["u"] + 10 * t["v"], t
assert tiles == sorted(tiles, key=lambda t: (t["u"], t["v"]))
print(len(tiles), "tiles")' || fail "tiles --json: not the JSON array wanted"
[ "$(plain < out.txt | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" = "$count" ] ||
    fail "tiles --json: not the tiles of the plain list"

# --- names: {stem}, collisions, the mesh itself
cp "$fixtures/example/output.obj" hero_body.obj
expect_status 0 "{stem}.{udim}.obj" run split hero_body.obj --name-format '{stem}.{udim}.obj'
[ -f hero_body.1001.obj ] && [ -f hero_body.1012.obj ] || fail "{stem}.{udim}.obj: $(ls)"
cmp -s hero_body.1001.obj "$fixtures/example/expected/tile_1001.obj" || fail "{stem}.{udim}.obj: hero_body.1001.obj differs"
expect_status 2 "a format without u and v" run split hero_body.obj --out clash --name-format 'same.obj'
[ -z "$(ls clash 2>/dev/null)" ] || fail "a format without u and v: files written"
cp hero_body.obj before.obj
expect_status 2 "a name that is the mesh" run split hero_body.obj --name-format '{stem}.obj'
cmp -s hero_body.obj before.obj || fail "the mesh was overwritten"

printf 'v 1 2 3\nvt -0.5 0.5\n' > flat.obj
expect_status 0 "a mesh without tiles" run split flat.obj --out flat
grep -q "no tile file to write" err.txt || fail "a mesh without tiles: nothing said"
[ -s out.txt ] && fail "a mesh without tiles: paths listed"

# --- usage errors, help and version
expect_status 2 "no command" run
grep -q -- "--help" err.txt || fail "no command: no hint of --help"
expect_status 2 "no mesh" run split
expect_status 2 "--names other" run split hero_body.obj --names other
expect_status 2 "unknown placeholder" run split hero_body.obj --name-format '{w}.obj'
expect_status 2 "--names with --name-format" run split hero_body.obj --names uv --name-format '{u}_{v}.obj'
expect_status 0 "--help" run --help
for word in split tiles --out --names --name-format --quiet --json "Exit status"; do
    grep -q -- "$word" out.txt || fail "--help does not name $word"
done
expect_status 0 "--version" run --version
grep -q "^varnock [0-9]*\.[0-9]*\.[0-9]*" out.txt || fail "--version printed $(cat out.txt)"

# --- failures: exit 1 with one line each
expect_status 1 "missing mesh" run split missing.obj
grep -q "cannot open the file: missing.obj" err.txt || fail "missing mesh: $(cat err.txt)"
expect_status 1 "missing mesh, tiles" run tiles missing.obj
touch blocker
expect_status 1 "an output folder that is a file" run split hero_body.obj --out blocker

# --- many meshes a call: each as alone; names that two meshes would share refused; one that fails
cp "$fixtures/example/output.obj" prop.obj
expect_status 0 "two meshes" run split hero_body.obj random.obj --out many --name-format '{stem}_u{u}_v{v}.obj'
for tile in $(cd random/host && ls tile_*); do
    cmp -s "random/host/$tile" "many/random_${tile#tile_}" || fail "two meshes: random_${tile#tile_} differs"
done
cmp -s many/hero_body_u1_v1.obj "$fixtures/example/expected/tile_1012.obj" || fail "two meshes: hero_body_u1_v1.obj"
[ "$(plain < out.txt | wc -l)" = "$(( $(ls random/host | grep -c tile_) + 4 ))" ] || fail "two meshes: paths listed"
expect_status 2 "two meshes, one name" run split hero_body.obj prop.obj --out shared
[ -z "$(ls shared 2>/dev/null)" ] || fail "two meshes, one name: files written"
grep -q "prop.obj" err.txt || fail "two meshes, one name: the meshes are not named"
expect_status 1 "a missing mesh among others" run split missing.obj prop.obj --out partly
grep -q "cannot open the file: missing.obj" err.txt || fail "a missing mesh among others: $(cat err.txt)"
[ "$(ls partly | wc -l)" = 4 ] || fail "a missing mesh among others: the other's tiles: $(ls partly)"
expect_status 2 "an unknown command" run bogus hero_body.obj
grep -q "unknown command 'bogus'" err.txt || fail "an unknown command: $(cat err.txt)"

# --- check: a table of small meshes with known findings, as JSON
check_case() {  # WHAT STATUS JSON MESH_TEXT: the check of the mesh is that JSON line
    local what=$1 want=$2 json=$3
    printf '%b' "$4" > check.obj
    expect_status "$want" "check: $what" run check check.obj --json
    got=$(plain < out.txt)
    [ "$got" = "$json" ] || fail "check: $what: $got"
}
nothing='{"count": 0, "lines": []}'
none='"crossingFaces": '"$nothing"', "outsideGrid": '"$nothing"', "badReferences": '"$nothing"', "noTile": '"$nothing"'}'
check_case "one tile, whole faces" 0 '{"mesh": "check.obj", "tiles": [{"udim": 1001, "u": 0, "v": 0, "coordinates": 3, "faces": 2, "elements": 2}], "crossingFaces": '"$nothing"', "outsideGrid": '"$nothing"', "badReferences": '"$nothing"', "noTile": {"count": 2, "lines": [7, 8]}}' \
    'v 0 0 0\nvt 0.1 0.1\nvt 0.2 0.2\nvt 0.3 0.3\nf 1/1 1/2 1/3\nf 1/-1/1 1/-2/1 1/-3/1\nf 1//1 1//1 1//1\nf 1 1 1\n'
check_case "a face across two tiles, CR LF" 3 '{"mesh": "check.obj", "tiles": [{"udim": 1001, "u": 0, "v": 0, "coordinates": 1, "faces": 0, "elements": 0}, {"udim": 1002, "u": 1, "v": 0, "coordinates": 1, "faces": 1, "elements": 2}], "crossingFaces": {"count": 1, "lines": [3]}, "outsideGrid": '"$nothing"', "badReferences": '"$nothing"', "noTile": '"$nothing"'}' \
    'vt 0.5 0.5\r\nvt 1.5 0.5\r\nf 1/1 2/2 3/2\r\nf 1/2 2/2 3/-1\r\n'
check_case "outside the grid, bad references" 3 '{"mesh": "check.obj", "tiles": [{"udim": 1001, "u": 0, "v": 0, "coordinates": 1, "faces": 1, "elements": 2}], "crossingFaces": {"count": 1, "lines": [3]}, "outsideGrid": {"count": 1, "lines": [2]}, "badReferences": {"count": 2, "lines": [4, 4]}, "noTile": '"$nothing"'}' \
    'vt 0.5 0.5\nvt -0.5 nan\nf 1/1 2/2\nf 1/1 2/3 3/0\n'
check_case "a value kept from the line before" 0 '{"mesh": "check.obj", "tiles": [{"udim": 1003, "u": 2, "v": 0, "coordinates": 2, "faces": 1, "elements": 1}], '"$none" \
    'vt 2.5 0.5\nvt 2.25\nf 1/1 2/2\n'
check_case "no texture coordinates" 0 '{"mesh": "check.obj", "tiles": [], "crossingFaces": '"$nothing"', "outsideGrid": '"$nothing"', "badReferences": '"$nothing"', "noTile": {"count": 1, "lines": [2]}}' 'v 1 2 3\nf 1 1 1\n'
expect_status 3 "check, plain, three meshes" run check hero_body.obj check.obj random.obj
plain < out.txt | grep "faces whole in no tile: 0" > /dev/null || fail "check, plain: $(plain < out.txt | head -5)"
plain < out.txt | grep "^random.obj" > /dev/null || fail "check, plain: the third mesh is not named"
expect_status 1 "check, a missing mesh" run check missing.obj hero_body.obj
[ "$(plain < out.txt | head -1)" = hero_body.obj ] || fail "check, a missing mesh: the other was not checked"

# the check's counts against the split's own tile files of a random mesh
python3 - <<'EOF'
import random
random.seed(7)
lines = []
for i in range(4000):
    lines.append("vt %.4f %.4f" % (random.choice([0.25, 1.5, 2.75]) + random.uniform(-0.2, 0.2), random.uniform(0.05, 1.95)))
    if i > 3:
        lines.append("f " + " ".join("1/%d" % random.randint(-4, -1) for _ in range(3)))
open("faces.obj", "w").write("\n".join(lines) + "\n")
EOF
expect_status 0 "faces: split" run split faces.obj --out faces --names uv --quiet
run check faces.obj --json | plain > faces.json
python3 - faces.json faces <<'EOF' || fail "check: its counts are not those of the tile files"
import json, os, sys
check = json.load(open(sys.argv[1]))
for tile in check["tiles"]:
    rows = open(os.path.join(sys.argv[2], "tile_u%d_v%d.obj" % (tile["u"], tile["v"])), newline="").read().split("\r\n")
    own, faces = [], 0
    for row in rows:
        if row.startswith("vt "):
            own.append(row != "vt 0.000000 0.000000")
        elif row.startswith("f "):
            faces += all(own[len(own) + int(c.split("/")[1])] for c in row.split()[1:])
    assert tile["coordinates"] == sum(own), (tile, sum(own))
    assert tile["faces"] == faces, (tile, faces)
total = sum(t["faces"] for t in check["tiles"]) + check["crossingFaces"]["count"]
assert total == 3996, total
print("check matches", len(check["tiles"]), "tile files")
EOF

# --- the cut and the unpacked mesh: files whole and alone, what is left out on standard error
expect_status 0 "cut" run split hero_body.obj --cut --unit --out cut
[ "$(ls cut | wc -l)" = 4 ] || fail "cut: $(ls cut)"
[ "$(grep -c '^f ' cut/tile_1012.obj)" = 2 ] || fail "cut: the faces of tile 1012: $(cat cut/tile_1012.obj)"
grep '^vt ' cut/tile_1012.obj | plain | grep -v '^vt 0\.[0-9]* 0\.[0-9]*$' > /dev/null && fail "cut --unit: $(grep '^vt' cut/tile_1012.obj)"
printf 'v 0 0 0\nvt 0.5 0.5\nf 1/1 1/1 1/1\nf 1 1 1\ncurv 0 1 1\n' > notile.obj
expect_status 3 "cut, an element in no tile" run split notile.obj --cut --out cutnotile
grep -q "written to no file: 1, at lines 4" err.txt || fail "cut, an element in no tile: $(cat err.txt)"
grep -q "1 free-form statements" err.txt || fail "cut, free-form: $(cat err.txt)"
[ "$(ls cutnotile)" = tile_1001.obj ] || fail "cut, an element in no tile: $(ls cutnotile)"
expect_status 0 "unpack" run unpack hero_body.obj --out unpacked --names uv
[ "$(ls unpacked | tr '\n' ' ')" = "hero_body.unpacked.mtl hero_body.unpacked.obj " ] || fail "unpack: $(ls unpacked)"
grep -q '^usemtl skin_u1_v1' unpacked/hero_body.unpacked.obj || fail "unpack: $(grep usemtl unpacked/*.obj)"
grep -q "cannot read the material file" err.txt || fail "unpack: no warning of the missing library: $(cat err.txt)"
expect_status 1 "unpack, a missing mesh" run unpack missing.obj --out unpacked
if $native; then
    cp hero_body.obj self.obj
    ln -s self.obj self.unpacked.obj
    expect_status 2 "unpack over the mesh itself" run unpack self.obj
    cmp -s hero_body.obj self.obj || fail "unpack over the mesh itself: the mesh changed"
fi
ls ./*.tmp 2>/dev/null && fail "cut and unpack: a temporary file was left"

# --- the layout picture: a whole PNG, one mesh at a time
expect_status 0 "check --picture" run check hero_body.obj --picture layout.png
[ "$(head -c 8 layout.png | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "check --picture: no PNG"
expect_status 2 "check --picture, two meshes" run check hero_body.obj random.obj --picture two.png
[ -e two.png ] && fail "check --picture, two meshes: a picture was written"
expect_status 1 "check --picture into a missing folder" run check hero_body.obj --picture missing/layout.png

# --- out of memory, natively: the address space held to 20 MB (the process itself takes under 15 MB,
# the picture's pixels 16 MB) and up a MB at a time until the picture is written, so that memory runs
# out at each of its steps (the pixels, then the encoding): said in words, exit 1, no picture
# and no temporary file. Not under a sanitizer, whose shadow memory needs more room than any such limit
if $native && [ -z "${VARNOCK_SANITIZED:-}" ]; then
    before=$failures starved=0
    for limit in $(seq 20000 1000 80000); do
        (ulimit -v "$limit" && exec "$tool" check hero_body.obj --picture starved.png) >out.txt 2>err.txt
        got=$?
        [ "$got" -eq 0 ] && break
        starved=$((starved + 1))
        [ "$got" -eq 1 ] || fail "out of memory at $limit KB: exit $got, wanted 1"
        grep "varnock: out of memory" err.txt >/dev/null || fail "out of memory at $limit KB: $(cat err.txt)"
        ls starved.png* >/dev/null 2>&1 && fail "out of memory at $limit KB: a picture or its temporary file was left"
    done
    [ "$got" -eq 0 ] || fail "out of memory: no picture within 80 MB"
    [ "$starved" -gt 0 ] || fail "out of memory: the picture was written within 20 MB"
    [ "$failures" -eq "$before" ] && pass "out of memory, $starved limits short of the picture"
fi

# --- on Windows: paths in any language, wildcards
if ! $native; then
    export LC_ALL=C.UTF-8
    mkdir -p "日本/Jörg"
    cp hero_body.obj "日本/Jörg/héro.obj"
    cp hero_body.obj "日本/Jörg/Ёжик.obj"
    expect_status 0 "a Japanese and accented path" run split "日本/Jörg/héro.obj" --out "タイル"
    same_files "a Japanese and accented path" "$fixtures/example/expected" "タイル"
    plain < out.txt | grep "タイル.tile_1001.obj" > /dev/null || fail "a Japanese and accented path: listed $(plain < out.txt)"
    expect_status 0 "a Cyrillic name, {stem}" run split "日本/Jörg/Ёжик.obj" --out "Плитки" --name-format '{stem}.{udim}.obj'
    [ -f "Плитки/Ёжик.1012.obj" ] || fail "a Cyrillic name: $(ls Плитки)"
    expect_status 0 "cut and unpack, a Unicode path" run split "日本/Jörg/héro.obj" --cut --out "切り"
    [ -f "切り/tile_1002.obj" ] || fail "cut, a Unicode path: $(ls 切り)"
    run unpack "日本/Jörg/Ёжик.obj" --out "切り" > /dev/null 2>&1
    [ -f "切り/Ёжик.unpacked.obj" ] && [ -f "切り/Ёжик.unpacked.mtl" ] || fail "unpack, a Unicode path: $(ls 切り)"
    expect_status 0 "check, a Unicode path" run check "日本/Jörg/héro.obj" --picture "切り/配置.png"
    [ -s "切り/配置.png" ] || fail "check --picture, a Unicode path: $(ls 切り)"
    plain < out.txt | grep "héro.obj" > /dev/null || fail "check, a Unicode path: $(plain < out.txt | head -1)"
    expect_status 0 "a wildcard" run split '日本/Jörg/*.obj' --out wild --name-format '{stem}.{udim}.obj'
    [ "$(ls wild | wc -l)" = 8 ] && [ -f "wild/héro.1001.obj" ] && [ -f "wild/Ёжик.1001.obj" ] ||
        fail "a wildcard: $(ls wild)"
    expect_status 1 "a wildcard that matches nothing" run split '日本/*.none' hero_body.obj --out wildnone
    grep -q "no file matches 日本/\*.none" err.txt || fail "a wildcard that matches nothing: $(cat err.txt)"
    [ "$(ls wildnone | wc -l)" = 4 ] || fail "a wildcard that matches nothing: the other mesh: $(ls wildnone)"
    unset LC_ALL
fi

# --- no progress bytes when standard error is a pipe; --quiet
run split hero_body.obj --out piped 2>&1 >/dev/null | cat > piped.txt
[ -s piped.txt ] && fail "progress written to a pipe: $(od -c piped.txt | head -3)"

if $native; then
    # a progress line where standard error is a terminal (the first comes before the first read),
    # none with --quiet
    if command -v script >/dev/null; then
        script -qec "$tool split hero_body.obj --out terminal" /dev/null > terminal.txt 2>&1
        grep -q "of the mesh read" terminal.txt && pass "progress on a terminal" || fail "no progress on a terminal"
        script -qec "$tool split hero_body.obj --out quiet --quiet" /dev/null > quiet.txt 2>&1
        grep -q "of the mesh read" quiet.txt && fail "progress despite --quiet" || pass "--quiet"
    fi

    # an interrupt while the second tile file is being written: the first stays, complete, the
    # second goes, the third is never begun. The mesh's first coordinate line keeps a value, so
    # that each tile is written in a pass of its own (a smaller mesh under the sanitizers).
    LARGE_MB=${VARNOCK_LARGE_MB:-64} python3 - <<'EOF'
import os
lines = ["v 1.0 2.0 3.0"] * 50 + ["vt 0.250000 0.750000"] * 50 + ["vt 0.500000 1.250000"] * 50
lines += ["vt 1.750000 0.500000"] * 50 + ["f 1/1 2/2 3/3"] * 50
block = ("\n".join(lines) + "\n").encode()
with open("large.obj", "wb") as out:
    out.write(b"vt 0.5\n")
    for _ in range(int(os.environ["LARGE_MB"]) * 1024 * 1024 // len(block)):
        out.write(block)
EOF
    mkdir -p interrupted
    "$tool" split large.obj --out interrupted > interrupted.txt 2> interrupted.err &
    pid=$!
    for _ in $(seq 3000); do
        # the second tile file is written under its temporary name until it is complete
        [ -s interrupted.txt ] && [ -n "$(find interrupted -name 'tile_1011.obj.varnock-*.tmp' -size +0 2>/dev/null)" ] &&
            break
        sleep 0.01
    done
    kill -INT $pid
    wait $pid
    status=$?
    [ "$status" -eq 130 ] && pass "interrupt: exit 130" || fail "interrupt: exit $status"
    grep -q "removed the incomplete file: interrupted/tile_1011.obj" interrupted.err ||
        fail "interrupt: nothing said of the removed file: $(cat interrupted.err)"
    listed=$(sed 's|.*/||' interrupted.txt | tr '\n' ' ')
    present=$(cd interrupted && ls | tr '\n' ' ')
    [ "$listed" = "tile_1001.obj " ] && [ "$present" = "$listed" ] &&
        pass "interrupt: only the complete file remains ($present)" ||
        fail "interrupt: listed [$listed], present [$present]"
    mkdir -p whole && cp large.obj whole/output.obj
    (cd whole && "$host" "$library" processUvTiles "" 1 >/dev/null 2>&1)
    cmp -s interrupted/tile_1001.obj whole/tile_1001.obj || fail "interrupt: tile_1001.obj is not complete"
    rm -rf whole interrupted large.obj
fi

# --- Ctrl-C, typed on a terminal (tmux), while a large mesh is read side by side (every
# coordinate line sets both values, so that a batch's tiles are written in one pass by threads
# that read it in stretches), on every build (Wine turns it into the console's CTRL_C_EVENT):
# exit 130 within seconds, no temporary file left, every tile file listed and whole. Eighteen
# tiles, two batches: a Ctrl-C that comes once the first batch's reads are done meets the second.
if command -v tmux >/dev/null; then
    # under Wine a split takes longer than a Ctrl-C with half the mesh; with a quarter it was done
    # at times before the Ctrl-C came, the test's Wine suites side by side
    side_mb=32
    $native || side_mb=16
    socket="varnock-test-$$"
    # A split that ended whole before the Ctrl-C reached it (on a loaded machine) shows nothing of
    # the stop: it is typed again into the split of a mesh twice as large, three tries at most.
    for side_try in 1 2 3; do
        rm -rf side.obj side-whole side-interrupted side.txt side.err side.status
        LARGE_MB=${VARNOCK_LARGE_MB:-$side_mb} python3 - <<'EOF'
import os
lines = ["v 1.0 2.0 3.0"] * 50
for u in range(9):
    for v in range(2):
        lines += ["vt %d.250000 %d.750000" % (u, v)] * 10
lines += ["f 1/1 2/2 3/3"] * 50
block = ("\n".join(lines) + "\n").encode()
with open("side.obj", "wb") as out:
    for _ in range(int(os.environ["LARGE_MB"]) * 1024 * 1024 // len(block)):
        out.write(block)
EOF
        run split side.obj --out side-whole --quiet >/dev/null 2>&1
        mkdir -p side-interrupted
        tmux -L "$socket" new-session -d -x 120 -y 20 -c "$PWD" \
            "$emulator $tool split side.obj --out side-interrupted --quiet > side.txt 2> side.err; echo \$? > side.status"
        for _ in $(seq 3000); do
            [ -n "$(find side-interrupted -name '*.varnock-*.tmp' -size +0 2>/dev/null)" ] && break
            sleep 0.01
        done
        sent=$(date +%s%N)
        tmux -L "$socket" send-keys C-c
        for _ in $(seq 1000); do
            [ -s side.status ] && break
            sleep 0.01
        done
        took=$(( ($(date +%s%N) - sent) / 1000000 ))
        tmux -L "$socket" kill-server 2>/dev/null
        status=$(cat side.status 2>/dev/null || echo none)
        [ "$status" = 0 ] && [ -z "${VARNOCK_LARGE_MB:-}" ] && [ "$side_try" -lt 3 ] || break
        echo "Ctrl-C side by side: the split of $side_mb MB ended before the Ctrl-C came; again on twice as much"
        side_mb=$((side_mb * 2))
    done
    if [ "$status" = 130 ] && [ "$took" -lt 3000 ]; then
        pass "Ctrl-C side by side: exit 130 after $took ms"
    else
        fail "Ctrl-C side by side: exit $status after $took ms: $(cat side.err)"
    fi
    left=$(find side-interrupted -name '*.tmp' | tr '\n' ' ')
    [ -z "$left" ] || fail "Ctrl-C side by side: temporary files left: $left"
    listed=$(plain < side.txt | sed 's|.*[/\\]||' | sort | tr '\n' ' ')
    present=$(cd side-interrupted && ls | sort | tr '\n' ' ')
    [ "$listed" = "$present" ] && pass "Ctrl-C side by side: the files listed remain ($present)" ||
        fail "Ctrl-C side by side: listed [$listed], present [$present]"
    for name in $present; do
        cmp -s "side-interrupted/$name" "side-whole/$name" || fail "Ctrl-C side by side: $name is not whole"
    done
    rm -rf side.obj side-whole side-interrupted side.txt side.err side.status

    # Ctrl-C while the mesh is checked and while its picture is drawn (the progress line on the
    # terminal tells when): exit 130, no picture and no temporary file of it left. The mesh is four
    # times the split's, so that the command still runs when the Ctrl-C comes after the line.
    LARGE_MB=${VARNOCK_LARGE_MB:-$((side_mb * 4))} python3 - <<'EOF'
import os, random
random.seed(5)
lines = ["v 0 0 0"]
for face in range(3000):
    tile = face % 4
    lines += ["vt %.6f %.6f" % (tile % 2 + random.random(), tile // 2 + random.random()) for _ in range(3)]
    lines += ["f 1/-3 1/-2 1/-1"]
block = ("\n".join(lines) + "\n").encode()
with open("layout.obj", "wb") as out:
    for _ in range(int(os.environ["LARGE_MB"]) * 1024 * 1024 // len(block)):
        out.write(block)
EOF
    for pass in "checking" "drawing the layout"; do
        rm -f picture.status picture.png
        tmux -L "$socket" new-session -d -x 120 -y 20 -c "$PWD" \
            "$emulator $tool check layout.obj --picture picture.png > picture.txt; echo \$? > picture.status"
        for _ in $(seq 3000); do
            tmux -L "$socket" capture-pane -p 2>/dev/null | grep "$pass, " >/dev/null && break
            sleep 0.01
        done
        tmux -L "$socket" send-keys C-c
        for _ in $(seq 1000); do
            [ -s picture.status ] && break
            sleep 0.01
        done
        tmux -L "$socket" kill-server 2>/dev/null
        status=$(cat picture.status 2>/dev/null || echo none)
        [ "$status" = 130 ] && pass "Ctrl-C while $pass: exit 130" || fail "Ctrl-C while $pass: exit $status"
        left=$(ls | grep -e '^picture\.png' | tr '\n' ' ')
        [ -z "$left" ] && pass "Ctrl-C while $pass: no picture left" || fail "Ctrl-C while $pass: left $left"
    done
    rm -f layout.obj picture.txt picture.status
else
    fail "no tmux to type a Ctrl-C with (scripts/setup.sh installs it)"
fi

echo "$failures failed"
[ "$failures" -eq 0 ]
