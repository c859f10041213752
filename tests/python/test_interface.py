"""The package and the C library as their callers expect them: keyword-only options, progress
fields of every pass, texts that speak of arguments, many meshes without a clash, the library's
major version, the wheel's tag against the glibc the library needs.

Run by ctest as test_varnock.py is, with VARNOCK_LIBRARY, VARNOCK_TOOL and PYTHONPATH set."""

from __future__ import annotations

import contextlib
import os
import pathlib
import re
import shutil
import subprocess
import zipfile

import pytest

import varnock
from test_varnock import CUBE, ROOT, files_of, sculpt

LIBRARY = pathlib.Path(os.environ["VARNOCK_LIBRARY"])


# ---- the calls' arguments and reports -------------------------------------------------------------


@pytest.mark.parametrize("call,arguments", [
    (varnock.split, ("out",)),
    (varnock.split, ("out", "uv", None, True)),
    (varnock.unpack, ("out",)),
    (varnock.check, ("layout.png",)),
], ids=["split out", "split every option", "unpack out", "check picture"])
def test_options_after_the_mesh_are_keywords_only(tmp_path, monkeypatch, call, arguments):
    monkeypatch.chdir(tmp_path)
    shutil.copy(CUBE, tmp_path / "cube.obj")
    with pytest.raises(TypeError):
        call("cube.obj", *arguments)
    assert sorted(os.listdir(tmp_path)) == ["cube.obj"], "nothing written"


@pytest.mark.parametrize("call,options,files", [
    (varnock.split, {}, 6),
    (varnock.split, {"cut": True}, 6),
    (varnock.unpack, {}, 1),
], ids=["split", "cut", "unpack"])
def test_progress_fields_are_right_in_every_pass(tmp_path, call, options, files):
    mesh = sculpt(tmp_path / "sculpt.obj", 2.5, tiles=6)
    size = mesh.stat().st_size
    seen = []
    with pytest.warns(varnock.VarnockWarning) if call is varnock.unpack else contextlib.nullcontext():
        call(mesh, out=tmp_path / "out", progress=seen.append, **options)
    assert any(report.scanning for report in seen) and any(not report.scanning for report in seen)
    for report in seen:
        assert report.mesh == mesh and report.mesh_bytes == size, report
        assert 0 <= report.bytes_read <= size, report
        if not report.scanning:
            assert report.file_count == files and 0 <= report.files_done < files, report


@pytest.mark.parametrize("call,setup,flag", [
    (lambda folder: varnock.split(folder / "cube.obj", name_format="tile.obj"), None, "--names"),
    (lambda folder: varnock.split(folder / "tile_1001.obj"), "tile_1001.obj", "--out"),
], ids=["two tiles at one name", "a tile at the mesh's name"])
def test_texts_name_the_arguments_not_the_tools_flags(tmp_path, call, setup, flag):
    shutil.copy(CUBE, tmp_path / (setup or "cube.obj"))
    with pytest.raises(ValueError) as raised:
        call(tmp_path)
    text = str(raised.value)
    assert "nothing was written" in text and "--" not in text, text
    assert re.search(r"\b(names|out|name_format)\b", text), text
    # the tool's own text is as it was
    done = subprocess.run([os.environ["VARNOCK_TOOL"], "split", str(tmp_path / (setup or "cube.obj")),
                           *(["--name-format", "tile.obj"] if setup is None else [])],
                          capture_output=True, text=True)
    assert done.returncode == 2 and flag in done.stderr, done.stderr


# ---- many meshes ----------------------------------------------------------------------------------


@pytest.fixture
def library(tmp_path) -> pathlib.Path:
    folder = tmp_path / "library"
    folder.mkdir()
    shutil.copy(CUBE, folder / "cube.obj")
    sculpt(folder / "body.obj", 0.5, tiles=3, seed=2)
    sculpt(folder / "head.obj", 0.5, tiles=5, seed=3)
    return folder


def references(folder: pathlib.Path, meshes, into: pathlib.Path) -> dict:
    return {mesh: files_of(varnock.split(mesh, out=into / mesh.stem)[0].parent) for mesh in meshes}


@pytest.mark.parametrize("out", [None, "tiles"], ids=["beside the meshes", "in one folder"])
def test_split_many_gives_each_mesh_a_folder_of_its_own(library, tmp_path, monkeypatch, out):
    meshes = sorted(library.glob("*.obj"))
    expected = references(library, meshes, tmp_path / "reference")
    monkeypatch.chdir(tmp_path)
    written = varnock.split_many([mesh.relative_to(tmp_path) for mesh in meshes], out=out)
    base = tmp_path / out if out else library
    assert list(written) == meshes, "absolute paths, in the meshes' order"
    for mesh in meshes:
        assert all(path.parent == base / mesh.stem for path in written[mesh])
        assert files_of(base / mesh.stem) == expected[mesh], mesh
    assert sorted(path.name for path in library.iterdir()) == sorted(
        [mesh.name for mesh in meshes] + ([mesh.stem for mesh in meshes] if out is None else []))


def test_split_many_refuses_a_clash_before_writing(tmp_path):
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
        shutil.copy(CUBE, tmp_path / name / "cube.obj")
    cases = [
        ([tmp_path / "a" / "cube.obj", tmp_path / "b" / "cube.obj"], tmp_path / "out"),
        ([tmp_path / "a" / "cube.obj", tmp_path / "a" / ".." / "a" / "cube.obj"], None),
    ]
    for meshes, out in cases:
        with pytest.raises(ValueError, match="nothing was written"):
            varnock.split_many(meshes, out=out)
        assert sorted(os.listdir(tmp_path)) == ["a", "b"] and os.listdir(tmp_path / "a") == ["cube.obj"]


def test_the_recipe_on_three_meshes_of_one_folder_loses_no_file(cluster, library, tmp_path, monkeypatch):
    import split_folder
    from dask.distributed import Client

    meshes = sorted(library.glob("*.obj"))
    expected = references(library, meshes, tmp_path / "reference")
    monkeypatch.chdir(tmp_path)
    with Client(cluster) as client:
        results = split_folder.split_folder(client, "library")  # relative: resolved before the workers
    assert [result["mesh"] for result in results] == [str(mesh) for mesh in meshes]
    for mesh, result in zip(meshes, results):
        assert result["error"] is None and files_of(library / mesh.stem) == expected[mesh], result
        assert sorted(result["tiles"]) == sorted(str(library / mesh.stem / name) for name in expected[mesh])


# ---- the library's ABI and the wheel's tag --------------------------------------------------------


def test_the_library_names_its_major_version():
    dynamic = subprocess.run(["readelf", "-d", str(LIBRARY)], capture_output=True, text=True, check=True).stdout
    assert re.search(r"\(SONAME\)\s+Library soname: \[libvarnock\.so\.2\]", dynamic), dynamic
    assert LIBRARY.name == "libvarnock.so.2"
    symbols = subprocess.run(["objdump", "-T", str(LIBRARY)], capture_output=True, text=True, check=True).stdout
    exported = [line.split()[-2:] for line in symbols.splitlines() if " varnock_" in line]
    assert exported and all(version == "VARNOCK_2.2" for version, _ in exported), exported
    major, minor, patch = (int(part) for part in varnock.__version__.split("."))
    assert varnock._lib.varnock_version_number() == major * 10000 + minor * 100 + patch
    assert major == 2


def glibc_needed(library: pathlib.Path) -> tuple:
    symbols = subprocess.run(["objdump", "-T", str(library)], capture_output=True, text=True, check=True).stdout
    return max(tuple(int(n) for n in found.split(".")) for found in re.findall(r"GLIBC_([0-9.]+)", symbols))


def test_the_wheels_tag_is_the_glibc_the_library_needs(tmp_path):
    needed = glibc_needed(LIBRARY)
    tag = f"manylinux_{needed[0]}_{needed[1]}_x86_64"
    built = subprocess.run(["bash", str(ROOT / "scripts" / "wheel.sh"), str(LIBRARY), tag, str(tmp_path)],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    wheel = pathlib.Path(built.stdout.strip().splitlines()[-1])
    assert wheel.name == f"varnock-{varnock.__version__}-py3-none-{tag}.whl"
    with zipfile.ZipFile(wheel) as archive:
        metadata = archive.read(f"varnock-{varnock.__version__}.dist-info/WHEEL").decode()
        assert "varnock/libvarnock.so.2" in archive.namelist()
    assert "Root-Is-Purelib: false" in metadata and f"Tag: py3-none-{tag}" in metadata, metadata
    release = (ROOT / "scripts" / "release.sh").read_text(encoding="utf-8")
    assert set(re.findall(r"manylinux_\d+_\d+_x86_64", release)) == {tag}, "the release's tag is the glibc needed"
    # a tag below what the library needs is refused
    lower = subprocess.run(["bash", str(ROOT / "scripts" / "wheel.sh"), str(LIBRARY), "manylinux_2_17_x86_64",
                            str(tmp_path / "lower")], capture_output=True, text=True)
    assert lower.returncode != 0 and "GLIBC_2.36" in lower.stderr, lower.stdout + lower.stderr
