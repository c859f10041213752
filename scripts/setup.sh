#!/usr/bin/env bash
# Installs, on Debian 12, whatever the builds and the tests need and the
# machine lacks: CMake and Ninja, g++, GoogleTest, CLI11, MinGW-w64 for both Windows
# targets, Wine for 64- and 32-bit programs, clang with libFuzzer, zip, tmux,
# an OBJ reader for the tests and the stb headers (the picture's PNG writer),
# Python's pytest, Dask, setuptools, wheel, build and venv for the package,
# and for the glb's checks Node.js with npm, a second glTF reader and the
# glTF validator (an npm package, pinned, into build/npm).
# Quick when everything is there already.
set -euo pipefail

packages=(
    cmake ninja-build g++ googletest libgtest-dev libcli11-dev
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
    binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
    wine wine64 wine32:i386
    clang libclang-rt-14-dev
    zip python3 bsdutils tmux
    libtinyobjloader-dev libstb-dev
    python3-pytest python3-dask python3-distributed python3-setuptools python3-wheel python3-build python3-venv
    nodejs assimp-utils
)
validator_version=2.0.0-dev.3.10

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done
# npm comes with some builds of Node.js, else as a package of its own
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -ne 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $sudo dpkg --add-architecture i386
    fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# the glTF validator, into the build tree; nothing is fetched once it is there
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
npm_dir="$root/build/npm"
installed_version=$(node -e "try { console.log(require('$npm_dir/node_modules/gltf-validator/package.json').version) } catch (e) {}" 2>/dev/null || true)
if [ "$installed_version" != "$validator_version" ]; then
    echo "setup: installing gltf-validator $validator_version into build/npm"
    mkdir -p "$npm_dir"
    npm install --prefix "$npm_dir" --no-audit --no-fund --no-save --silent "gltf-validator@$validator_version"
fi
