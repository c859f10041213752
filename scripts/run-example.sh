#!/usr/bin/env bash
# Installs what is missing, builds the three targets and splits the bundled
# example mesh with each Windows build of Varnock.dll under Wine, as the host
# application would: one OBJ per UDIM tile, in build/example/<build>/; then
# once more with the command-line tool, into build/example/varnock/; then cut
# by tile, unpacked (as OBJ and as glb), and the pictures of their layouts and
# of the glb (build/example/*.png).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native win64 win32

source "$root/scripts/wine-session.sh"
trap stop_wine EXIT

for build in win64 win32; do
    work="$root/build/example/$build"
    rm -rf "$work"
    mkdir -p "$work"
    cp examples/cube/output.obj "$work/"
    # the host passes a Windows folder path that ends in a separator
    prefix="$(winepath -w "$work")\\"
    echo "== $build: processUvTiles \"$prefix\" 1"
    (cd "build/$build/bin" && "$root/scripts/wine-run.sh" varnock-host.exe Varnock.dll processUvTiles "$prefix" 1)
    ls -l "$work"
done

echo "== varnock split examples/cube/output.obj --out build/example/varnock --name-format cube.{udim}.obj"
rm -rf build/example/varnock
build/native/bin/varnock split examples/cube/output.obj --out build/example/varnock --name-format 'cube.{udim}.obj'

echo "== varnock split examples/cube/output.obj --cut --unit --out build/example/varnock-cut"
rm -rf build/example/varnock-cut build/example/varnock-unpacked
build/native/bin/varnock split examples/cube/output.obj --cut --unit --out build/example/varnock-cut
echo "== varnock unpack examples/cube/output.obj --out build/example/varnock-unpacked"
build/native/bin/varnock unpack examples/cube/output.obj --out build/example/varnock-unpacked
echo "== varnock check --picture: the layouts of the mesh, of its cut tile 1002 and of the unpacked mesh"
build/native/bin/varnock check examples/cube/output.obj --picture build/example/layout.png
build/native/bin/varnock check build/example/varnock-cut/tile_1002.obj --picture build/example/layout-cut-1002.png
build/native/bin/varnock check build/example/varnock-unpacked/output.unpacked.obj \
    --picture build/example/layout-unpacked.png
echo "== varnock unpack examples/cube/output.obj --glb --out build/example/varnock-unpacked, and its picture"
build/native/bin/varnock unpack examples/cube/output.obj --glb --out build/example/varnock-unpacked
python3 scripts/glb-picture.py build/example/varnock-unpacked/output.unpacked.glb build/example/glb.png
ls -l build/example/*.png
