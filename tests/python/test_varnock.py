"""The Python package against the tool: the same files byte for byte, the
failures raised with their paths, stops that leave no half file, paths in any
script, the lock released, the Dask recipe, and the wheel in a fresh virtual
environment running the README's example.

Run by ctest with VARNOCK_LIBRARY (the build's libvarnock) and VARNOCK_TOOL
(the build's varnock) set, and python/ on PYTHONPATH."""

from __future__ import annotations

import json
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import threading

import pytest

import varnock

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = os.environ["VARNOCK_TOOL"]
CUBE = ROOT / "examples" / "cube" / "output.obj"


def sculpt(path: pathlib.Path, megabytes: float, tiles: int = 4, seed: int = 1) -> pathlib.Path:
    """A mesh as a modeller exports it: groups of vertices, each group's coordinates in one tile, two
    triangles a vertex, some faces across tiles."""
    rng = random.Random(seed)
    lines = ["# sculpt\n", "mtllib sculpt.mtl\n", "o body\n"]
    size = 0
    count = 0
    group = 0
    while size < megabytes * (1 << 20):
        tile = group % tiles
        lines.append(f"g part{group}\nusemtl skin{tile % 2}\n")
        first = count + 1
        for k in range(200):
            u = tile % 5 + rng.random()
            v = tile // 5 + rng.random()
            text = (
                f"v {rng.uniform(-1, 1):.6f} {rng.uniform(-1, 1):.6f} {rng.uniform(-1, 1):.6f}\n"
                f"vt {u:.6f} {v:.6f}\nvn 0 0 1\n"
            )
            lines.append(text)
            size += len(text)
            count += 1
            if k >= 2:
                a, b, c = count - 2, count - 1, count
                face = f"f {a}/{a}/{a} {b}/{b}/{b} {c}/{c}/{c}\nf {first}/{first}/{first} {b}/{b}/{b} {c}/{c}/{c}\n"
                if k == 2 and first > 1:  # across the border to the group before
                    p = first - 1
                    face += f"f {p}/{p}/{p} {first}/{first}/{first} {b}/{b}/{b}\n"
                lines.append(face)
                size += len(face)
        group += 1
    path.write_text("".join(lines), newline="\n")
    return path


def tool(*arguments: str, cwd: pathlib.Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([TOOL, *arguments], capture_output=True, text=True, cwd=cwd)


def files_of(folder: pathlib.Path) -> dict:
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir()) if path.is_file()}


@pytest.fixture(scope="module")
def meshes(tmp_path_factory: pytest.TempPathFactory) -> dict:
    folder = tmp_path_factory.mktemp("meshes")
    cube = folder / "cube.obj"
    shutil.copy(CUBE, cube)
    return {"cube": cube, "sculpt": sculpt(folder / "sculpt.obj", 2.5, tiles=6)}


SPLITS = [
    ({}, []),
    ({"names": "uv"}, ["--names", "uv"]),
    ({"name_format": "{stem}.{udim}.obj"}, ["--name-format", "{stem}.{udim}.obj"]),
    ({"unit": True}, ["--unit"]),
    ({"cut": True}, ["--cut"]),
    ({"cut": True, "unit": True}, ["--cut", "--unit"]),
]


@pytest.mark.parametrize("mesh", ["cube", "sculpt"])
@pytest.mark.parametrize("options,arguments", SPLITS, ids=[" ".join(a) or "full" for _, a in SPLITS])
def test_split_writes_the_tools_files(meshes, tmp_path, mesh, options, arguments):
    source = meshes[mesh]
    done = tool("split", str(source), "--out", str(tmp_path / "tool"), "--quiet", *arguments)
    assert done.returncode == 0, done.stderr
    written = varnock.split(source, out=tmp_path / "package", **options)
    assert [str(path) for path in written] == [
        line.replace(str(tmp_path / "tool"), str(tmp_path / "package")) for line in done.stdout.splitlines()
    ], "the files, in the tool's order"
    assert files_of(tmp_path / "package") == files_of(tmp_path / "tool")


@pytest.mark.parametrize("names", ["udim", "uv"])
def test_unpack_tiles_and_check_are_the_tools(meshes, tmp_path, names):
    source = meshes["sculpt"]
    done = tool("unpack", str(source), "--out", str(tmp_path / "tool"), "--quiet", "--names", names)
    with pytest.warns(varnock.VarnockWarning, match="cannot read the material file"):
        written = varnock.unpack(str(source), out=str(tmp_path / "package"), names=names)
    assert [path.name for path in written] == ["sculpt.unpacked.obj", "sculpt.unpacked.mtl"]
    assert done.returncode == 0 and files_of(tmp_path / "package") == files_of(tmp_path / "tool")

    done = tool("unpack", str(source), "--out", str(tmp_path / "tool-glb"), "--quiet", "--names", names, "--glb")
    with pytest.warns(varnock.VarnockWarning, match="cannot read the material file"):
        written = varnock.unpack(str(source), out=str(tmp_path / "package-glb"), names=names, format="glb")
    assert [path.name for path in written] == ["sculpt.unpacked.glb"]
    assert done.returncode == 0 and files_of(tmp_path / "package-glb") == files_of(tmp_path / "tool-glb")

    listed = json.loads(tool("tiles", str(source), "--json").stdout)
    assert [(t.udim, t.u, t.v) for t in varnock.tiles(source)] == [(t["udim"], t["u"], t["v"]) for t in listed]

    checked = json.loads(tool("check", str(source), "--json").stdout)
    got = varnock.check(source, picture=tmp_path / "layout.png")
    assert [(t.udim, t.coordinates, t.faces, t.elements) for t in got.tiles] == [
        (t["udim"], t["coordinates"], t["faces"], t["elements"]) for t in checked["tiles"]
    ]
    for name, key in [("crossing_faces", "crossingFaces"), ("outside_grid", "outsideGrid"),
                      ("bad_references", "badReferences"), ("no_tile", "noTile")]:
        finding = getattr(got, name)
        assert (finding.count, list(finding.lines)) == (checked[key]["count"], checked[key]["lines"]), name
    assert got.crossing_faces.count > 0, "the sculpt has faces across tiles"
    assert (tmp_path / "layout.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_failures_raise_with_their_paths(meshes, tmp_path):
    missing = tmp_path / "missing.obj"
    with pytest.raises(varnock.SplitError) as raised:
        varnock.split(missing)
    error = raised.value
    assert isinstance(error, OSError) and error.status == 1
    assert error.filename == str(missing) and error.failures == [(missing, "cannot open")]
    assert "cannot open" in str(error) and str(missing) in str(error)

    # a folder where one tile file would go: that one fails, the others are written whole
    out = tmp_path / "out"
    (out / "tile_1002.obj").mkdir(parents=True)
    with pytest.raises(varnock.SplitError) as raised:
        varnock.split(meshes["cube"], out=out)
    error = raised.value
    assert error.failures == [(out / "tile_1002.obj", "cannot create")]
    assert [path.name for path in error.written] == ["tile_1001.obj", "tile_1011.obj", "tile_1012.obj"]
    reference = tmp_path / "reference"
    varnock.split(meshes["cube"], out=reference)
    for path in error.written:
        assert path.read_bytes() == (reference / path.name).read_bytes()

    with pytest.raises(ValueError, match="unknown placeholder"):
        varnock.split(meshes["cube"], name_format="{tile}.obj")
    with pytest.raises(ValueError, match="udim or uv"):
        varnock.split(meshes["cube"], names="xy")
    with pytest.raises(ValueError, match="null byte"):
        varnock.split(str(meshes["cube"]) + "\0.txt")


def left_whole(out: pathlib.Path, written, reference: pathlib.Path) -> None:
    """The folder holds the files written and nothing else (no temporary file), each whole."""
    assert sorted(path.name for path in out.iterdir()) == sorted(path.name for path in written)
    for path in written:
        assert path.read_bytes() == (reference / path.name).read_bytes()


@pytest.mark.parametrize("cut", [False, True])
def test_a_stop_from_the_callback_leaves_no_half_file(meshes, tmp_path, cut):
    reference = tmp_path / "reference"
    varnock.split(meshes["sculpt"], out=reference, cut=cut)
    seen = []

    def progress(report: varnock.Progress) -> bool:
        seen.append(report)
        return report.scanning or report.bytes_read < report.mesh_bytes // 2

    out = tmp_path / "out"
    with pytest.raises(varnock.SplitError) as raised:
        varnock.split(meshes["sculpt"], out=out, cut=cut, progress=progress)
    assert raised.value.status == 130 and str(raised.value).startswith("stopped")
    assert any(not report.scanning for report in seen), "stopped while the files were written"
    assert all(report.mesh == meshes["sculpt"] for report in seen)
    left_whole(out, raised.value.written, reference)


def test_ctrl_c_stops_the_split_and_is_raised(meshes, tmp_path):
    reference = tmp_path / "reference"
    varnock.split(meshes["sculpt"], out=reference)
    raised_at = []

    def progress(report: varnock.Progress) -> None:
        if not report.scanning and report.bytes_read > 0 and not raised_at:
            raised_at.append(report.bytes_read)
            signal.raise_signal(signal.SIGINT)  # as a Ctrl-C in the terminal

    out = tmp_path / "out"
    with pytest.raises(KeyboardInterrupt):
        varnock.split(meshes["sculpt"], out=out, progress=progress)
    assert raised_at
    left_whole(out, [path for path in out.iterdir()], reference)
    assert len(list(out.iterdir())) < len(list(reference.iterdir())), "the split ended before its last file"


def test_paths_in_any_script(meshes, tmp_path):
    folder = tmp_path / "Würfel"
    folder.mkdir()
    mesh = folder / "网格.obj"
    shutil.copy(meshes["cube"], mesh)
    written = varnock.split(mesh, out=folder / "тайлы", name_format="{stem}_{udim}.obj")
    assert [path.name for path in written] == ["网格_1001.obj", "网格_1011.obj", "网格_1002.obj", "网格_1012.obj"]
    assert all(path.parent == folder / "тайлы" and path.is_file() for path in written)
    assert [tile.udim for tile in varnock.tiles(str(mesh))] == [1001, 1011, 1002, 1012]


def test_the_split_lets_other_threads_run(meshes, tmp_path):
    big = sculpt(tmp_path / "big.obj", 12, tiles=4, seed=7)
    ticks = []
    done = threading.Event()

    def count() -> None:
        while not done.is_set():
            ticks.append(1)
            done.wait(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    before = len(ticks)
    try:
        varnock.split(big, out=tmp_path / "out", cut=True)
    finally:
        done.set()
        counter.join()
    assert len(ticks) - before > 5, "another thread ran while the split did"
    # two threads' splits at once: each waits for the other's, and both are whole
    results = {}

    def split(name: str) -> None:
        results[name] = varnock.split(meshes["cube"], out=tmp_path / name)

    threads = [threading.Thread(target=split, args=(name,)) for name in ("a", "b")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert files_of(tmp_path / "a") == files_of(tmp_path / "b") and len(results["a"]) == 4


def test_the_dask_recipe_splits_a_folder_on_a_local_cluster(meshes, tmp_path, monkeypatch):
    # the workers, processes of their own started with this one's path, import the recipe's module
    monkeypatch.syspath_prepend(str(ROOT / "examples" / "dask"))
    import split_folder
    from dask.distributed import Client, LocalCluster

    folder = tmp_path / "library"
    folder.mkdir()
    shutil.copy(meshes["cube"], folder / "cube.obj")
    shutil.copy(meshes["sculpt"], folder / "sculpt.obj")
    (folder / "broken.obj").mkdir()  # no mesh: it fails, and the others go on
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    with cluster, Client(cluster) as client:
        results = split_folder.split_folder(client, str(folder), out=str(tmp_path / "tiles"))
    assert [pathlib.Path(result["mesh"]).name for result in results] == ["broken.obj", "cube.obj", "sculpt.obj"]
    assert "cannot open" in results[0]["error"] and results[0]["tiles"] == []
    assert results[1]["error"] is None and len(results[1]["tiles"]) == 4
    reference = tmp_path / "reference"
    varnock.split(meshes["sculpt"], out=reference)
    assert files_of(tmp_path / "tiles" / "sculpt") == files_of(reference)


def test_the_wheel_in_a_fresh_environment_runs_the_readme_example(tmp_path):
    wheel = subprocess.run(
        ["bash", str(ROOT / "scripts" / "wheel.sh"), os.environ["VARNOCK_LIBRARY"], "manylinux_2_36_x86_64",
         str(tmp_path / "dist")],
        capture_output=True, text=True, check=True,
    ).stdout.strip().splitlines()[-1]
    assert pathlib.Path(wheel).name == f"varnock-{varnock.__version__}-py3-none-manylinux_2_36_x86_64.whl"
    environment = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(environment)], check=True)
    python = environment / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", wheel], check=True)
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    example = re.search(r"## Python[^\n]*\n.*?```python\n(.*?)```", readme, re.S).group(1)
    work = tmp_path / "project"
    (work / "examples" / "cube").mkdir(parents=True)
    shutil.copy(CUBE, work / "examples" / "cube" / "output.obj")
    clean = {key: value for key, value in os.environ.items() if key not in ("VARNOCK_LIBRARY", "PYTHONPATH")}
    done = subprocess.run([str(python), "-c", example], capture_output=True, text=True, cwd=work, env=clean)
    assert done.returncode == 0, done.stderr
    assert sorted(path.name for path in (work / "tiles").iterdir()) == [
        "tile_1001.obj", "tile_1002.obj", "tile_1011.obj", "tile_1012.obj"]
    assert "tile_1001.obj" in done.stdout
