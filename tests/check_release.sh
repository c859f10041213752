#!/usr/bin/env bash
# Builds the release packages twice and checks them as a user gets them: the
# two builds identical, SHA256SUMS matching, each zip unpacked holding just
# its files and the example cube's (its tiles cut and its unpacked mesh as
# the package's own tool makes them, the README's pictures), the images stripped (no debug sections, no symbol table) with a
# debug link to their file in the symbols zip, the DLL's export table, imports
# and version resource as the tests require, varnock-host.exe calling the DLL
# beside it and varnock.exe answering under Wine, the Linux tool needing
# no C++ runtime of the system, and the wheels: each holding the package and
# its build's stripped library, platlib and tagged for the systems it loads
# on (the Linux tag the newest glibc the library needs), pip refusing the
# ones this system cannot load, the Linux one installed into a fresh virtual
# environment running the README's Python example. Needs the win64 and win32
# test builds.
#
#   check_release.sh [--build-only | --built]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
work="$root/build/release-check"

# The packages, twice: into WORK/first and WORK/second.
build_packages() {
    rm -rf "$1"
    mkdir -p "$1"
    bash scripts/release.sh "$1/first" >"$1/first.log" 2>&1 || { cat "$1/first.log"; exit 1; }
    bash scripts/release.sh "$1/second" >"$1/second.log" 2>&1 || { cat "$1/second.log"; exit 1; }
}
case "${1:-}" in
    --build-only) build_packages "$work"; exit 0 ;;
    --built) ;;  # a --build-only run made them already
    *) build_packages "$work" ;;
esac
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The example cube in an unpacked package: PACKAGE_FOLDER NAME TOOL...; TOOL
# runs the package's varnock from the package's folder.
check_examples() {
    local folder=$1 name=$2
    shift 2
    local listed want
    listed=$(cd "$folder" && find examples -type f | LC_ALL=C sort | tr '\n' ' ')
    want="examples/cube/cut/tile_1001.obj examples/cube/cut/tile_1002.obj examples/cube/cut/tile_1011.obj "
    want+="examples/cube/cut/tile_1012.obj examples/cube/output.mtl examples/cube/output.obj "
    want+="examples/cube/pictures/glb.png examples/cube/pictures/layout-cut-1002.png "
    want+="examples/cube/pictures/layout-unpacked.png examples/cube/pictures/layout.png "
    want+="examples/cube/unpacked/output.unpacked.glb examples/cube/unpacked/output.unpacked.mtl "
    want+="examples/cube/unpacked/output.unpacked.obj "
    [ "$listed" = "$want" ] || fail "$name holds the examples $listed"
    local file
    for file in output.obj output.mtl pictures/layout.png pictures/layout-cut-1002.png pictures/layout-unpacked.png \
        pictures/glb.png; do
        cmp -s "$root/examples/cube/$file" "$folder/examples/cube/$file" || fail "$name's examples/cube/$file differs"
    done
    # every picture the README shows is in the package beside it
    for file in $(grep -o '](examples/[^)]*)' "$folder/README.md" | sed 's/^](//; s/)$//'); do
        [ -f "$folder/$file" ] || fail "$name lacks $file, which its README shows"
    done
    # the package's own tool makes the same cut tiles and unpacked mesh
    rm -rf "$folder/remade"
    (cd "$folder" && "$@" split examples/cube/output.obj --cut --unit --out remade/cut --quiet >/dev/null &&
        "$@" unpack examples/cube/output.obj --out remade/unpacked --quiet >/dev/null &&
        "$@" unpack examples/cube/output.obj --glb --out remade/unpacked --quiet >/dev/null) ||
        fail "$name's tool could not cut or unpack the example cube"
    diff -r "$folder/examples/cube/cut" "$folder/remade/cut" >/dev/null || fail "$name's cut tiles differ from its tool's"
    diff -r "$folder/examples/cube/unpacked" "$folder/remade/unpacked" >/dev/null ||
        fail "$name's unpacked mesh differs from its tool's"
    rm -rf "$folder/remade"
}

cmp -s "$work/first/SHA256SUMS" "$work/second/SHA256SUMS" || fail "two builds of one commit differ"
(cd "$work/first" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the zips"

version=$(sed -n 's/^project(Varnock VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
source "$root/scripts/wine-session.sh"
trap stop_wine EXIT
for build in win64 win32; do
    case $build in
        win64) triple=x86_64-w64-mingw32 ;;
        win32) triple=i686-w64-mingw32 ;;
    esac
    package="Varnock-$version-$build"
    for zip in "$package" "$package-symbols"; do
        [ -f "$work/first/$zip.zip" ] || fail "$zip.zip is missing"
        (cd "$work" && unzip -q -o "first/$zip.zip")
    done
    files=$(cd "$work/$package" && LC_ALL=C ls | tr '\n' ' ')
    [ "$files" = "CHANGELOG.md LICENSE README.md Varnock.dll examples varnock-host.exe varnock.exe " ] ||
        fail "$package.zip holds $files"
    check_examples "$work/$package" "$package.zip" "$root/scripts/wine-run.sh" varnock.exe
    symbols=$(cd "$work/$package-symbols" && ls | tr '\n' ' ')
    [ "$symbols" = "Varnock.dll.debug varnock-host.exe.debug varnock.exe.debug " ] ||
        fail "$package-symbols.zip holds $symbols"

    for image in Varnock.dll varnock-host.exe varnock.exe; do
        file="$work/$package/$image"
        sections=$("$triple-objdump" -h "$file" | awk '$1 ~ /^[0-9]+$/ {print $2}')
        if grep -q '^\.debug' <<<"$sections"; then fail "$build $image has debug sections"; fi
        "$triple-objdump" -t "$file" | grep -q "^no symbols" || fail "$build $image has a symbol table"
        # objcopy writes a copy elsewhere: the file itself stays as it was
        rm -f "$work/link"
        "$triple-objcopy" --dump-section .gnu_debuglink="$work/link" "$file" "$work/copy" 2>/dev/null || true
        link=$(tr -d '\0' <"$work/link" 2>/dev/null | head -c 64 || true)
        case "$link" in
            "$image.debug"*) ;;
            *) fail "$build $image has no debug link to $image.debug" ;;
        esac
        imports=$("$triple-objdump" -p "$file" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')
        [ "$imports" = "KERNEL32.dll msvcrt.dll " ] || fail "$build $image imports $imports"
    done

    # the export table and the version resource, read by the Windows tests
    (cd "build/$build/bin" && "$root/scripts/wine-run.sh" varnock_export_tests.exe \
        "$(winepath -w "$work/$package/Varnock.dll")" --gtest_filter='PeImage.*' >"$work/$build-pe.log" 2>&1) ||
        { cat "$work/$build-pe.log"; fail "$build Varnock.dll fails the image tests"; }
    # the README's first try, from the unpacked folder
    result=$(cd "$work/$package" && "$root/scripts/wine-run.sh" varnock-host.exe Varnock.dll Version 2>&1 | tr -d '\r')
    [ "$result" = "Version returned 2" ] || fail "$build varnock-host.exe Varnock.dll Version printed: $result"
    result=$(cd "$work/$package" && "$root/scripts/wine-run.sh" varnock.exe --version 2>&1 | tr -d '\r')
    [ "$result" = "varnock $version" ] || fail "$build varnock.exe --version printed: $result"
    echo "$package.zip: checked"
done

# the tool for Linux
package="Varnock-$version-linux-x86_64"
for tarball in "$package" "$package-symbols"; do
    [ -f "$work/first/$tarball.tar.gz" ] || fail "$tarball.tar.gz is missing"
    tar -xzf "$work/first/$tarball.tar.gz" -C "$work"
done
files=$(cd "$work/$package" && LC_ALL=C ls | tr '\n' ' ')
[ "$files" = "CHANGELOG.md LICENSE README.md examples varnock " ] || fail "$package.tar.gz holds $files"
check_examples "$work/$package" "$package.tar.gz" ./varnock
symbols=$(cd "$work/$package-symbols" && ls | tr '\n' ' ')
[ "$symbols" = "varnock.debug " ] || fail "$package-symbols.tar.gz holds $symbols"
file="$work/$package/varnock"
if readelf -S "$file" | grep -q '\.debug_info\|\.symtab'; then fail "linux varnock is not stripped"; fi
readelf -p .gnu_debuglink "$file" 2>/dev/null | grep -q "varnock.debug" || fail "linux varnock has no debug link"
needed=$(readelf -d "$file" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
case "$needed" in
    *libstdc++*|*libgcc_s*) fail "linux varnock needs $needed" ;;
esac
result=$("$file" --version 2>&1)
[ "$result" = "varnock $version" ] || fail "linux varnock --version printed: $result"
cp "$root/examples/cube/output.obj" "$work/cube.obj"
listed=$("$file" split "$work/cube.obj" --out "$work/cube" --quiet | wc -l)
[ "$listed" -eq 4 ] || fail "linux varnock split the example cube into $listed tiles"
"$file" unpack "$work/cube.obj" --glb --out "$work/cube-glb" --quiet >/dev/null 2>&1
[ "$(head -c 4 "$work/cube-glb/cube.unpacked.glb" 2>/dev/null)" = glTF ] ||
    fail "linux varnock wrote no glb of the example cube"
echo "$package.tar.gz: checked"

# the wheels
linux_tag=manylinux_2_36_x86_64
for platform in win_amd64 win32 $linux_tag; do
    wheel="$work/first/varnock-$version-py3-none-$platform.whl"
    [ -f "$wheel" ] || { fail "$(basename "$wheel") is missing"; continue; }
    library="libvarnock.so.${version%%.*}"
    case $platform in
        win_amd64) library="libvarnock-${version%%.*}.dll" objdump=x86_64-w64-mingw32-objdump format=pei-x86-64 ;;
        win32) library="libvarnock-${version%%.*}.dll" objdump=i686-w64-mingw32-objdump format=pei-i386 ;;
        *) objdump=objdump format=elf64-x86-64 ;;
    esac
    files=$(unzip -Z1 "$wheel" | LC_ALL=C sort | tr '\n' ' ')
    want="varnock-$version.dist-info/METADATA varnock-$version.dist-info/RECORD varnock-$version.dist-info/WHEEL "
    want+="varnock-$version.dist-info/top_level.txt varnock/__init__.py varnock/_calls.py varnock/_library.py "
    want+="varnock/_types.py varnock/$library varnock/py.typed "
    [ "$files" = "$want" ] || fail "$(basename "$wheel") holds $files"
    metadata=$(unzip -p "$wheel" "varnock-$version.dist-info/WHEEL")
    grep -qx "Root-Is-Purelib: false" <<<"$metadata" || fail "$platform wheel is not platlib: $metadata"
    grep -qx "Tag: py3-none-$platform" <<<"$metadata" || fail "$platform wheel is tagged otherwise: $metadata"
    rm -rf "$work/wheel-$platform" && mkdir -p "$work/wheel-$platform"
    unzip -q "$wheel" -d "$work/wheel-$platform"
    image="$work/wheel-$platform/varnock/$library"
    "$objdump" -f "$image" | grep -q "file format $format" || fail "$platform wheel's $library is not $format"
    if "$objdump" -h "$image" | grep -q ' \.debug'; then fail "$platform wheel's $library has debug sections"; fi
done
# the Linux tag is the newest glibc the library needs
needed=$(objdump -T "$work/wheel-$linux_tag/varnock/libvarnock.so.${version%%.*}" | grep -o 'GLIBC_[0-9][0-9.]*' |
    sed 's/GLIBC_//' | sort -u -V | tail -1)
[ "manylinux_${needed/./_}_x86_64" = "$linux_tag" ] || fail "the Linux library needs GLIBC_$needed, tagged $linux_tag"
# from the release's wheel in a fresh virtual environment, the README's example as it stands
environment="$work/venv"
rm -rf "$environment" "$work/project"
/usr/bin/python3 -m venv "$environment"
# pip installs each wheel whose tag this system has, and refuses the others: the Windows ones, and the
# Linux one retagged for a glibc newer than this system's
for platform in win_amd64 win32 manylinux_2_99_x86_64; do
    wheel="$work/varnock-$version-py3-none-$platform.whl"
    if [ "$platform" = manylinux_2_99_x86_64 ]; then
        cp "$work/first/varnock-$version-py3-none-$linux_tag.whl" "$wheel"
    else
        cp "$work/first/varnock-$version-py3-none-$platform.whl" "$wheel"
    fi
    if refused=$("$environment/bin/python" -m pip install -q --no-index "$wheel" 2>&1); then
        fail "pip installed the $platform wheel on $(uname -m) with glibc $(ldd --version | head -1 | awk '{print $NF}')"
    else
        grep -q "is not a supported wheel on this platform" <<<"$refused" ||
            fail "pip refused the $platform wheel for another reason: $refused"
        echo "pip refuses the $platform wheel: $refused"
    fi
    rm -f "$wheel"
done
"$environment/bin/python" -m pip install -q --no-index "$work/first/varnock-$version-py3-none-$linux_tag.whl" ||
    fail "the Linux wheel does not install"
mkdir -p "$work/project/examples/cube"
cp "$root/examples/cube/output.obj" "$work/project/examples/cube/"
/usr/bin/python3 -c 'import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
print(re.search(r"## Python[^\n]*\n.*?```python\n(.*?)```", text, re.S).group(1))' "$root/README.md" >"$work/example.py"
printed=$(cd "$work/project" && env -u PYTHONPATH -u VARNOCK_LIBRARY "$environment/bin/python" "$work/example.py" | wc -l)
[ "$printed" -eq 4 ] || fail "the README's Python example printed $printed tiles from the installed wheel"
echo "wheels: checked"

if [ "$failures" -ne 0 ]; then
    echo "release packages: $failures failures"
    exit 1
fi
echo "release packages: all checks passed"
