"""The package and the C library as their callers expect them: Ctrl-C that always stops, exceptions
that keep their class and fields across processes, the system's error numbers, a library called
again from its own callback, keyword-only options, progress fields of every pass, texts that speak
of arguments, many meshes without a clash, the wheel's tag against the glibc the library needs.

Run by ctest as test_varnock.py is, with VARNOCK_LIBRARY, VARNOCK_TOOL and PYTHONPATH set."""

from __future__ import annotations

import concurrent.futures
import contextlib
import copy
import errno
import json
import multiprocessing
import os
import pathlib
import pickle
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

import pytest

import varnock
from test_varnock import CUBE, ROOT, files_of, sculpt

LIBRARY = pathlib.Path(os.environ["VARNOCK_LIBRARY"])


def run_python(code: str, *arguments: str, timeout: float = 60, **options) -> subprocess.CompletedProcess:
    """A Python of its own running code with the package; a hang fails the test in timeout seconds."""
    try:
        return subprocess.run([sys.executable, "-c", code, *arguments], capture_output=True, text=True,
                              timeout=timeout, **options)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"no answer in {timeout} s: {expired.stdout!r} {expired.stderr!r}")


def passes_apart(path: pathlib.Path, megabytes: float, tiles: int) -> pathlib.Path:
    """A mesh whose first coordinate line keeps a value, so that each tile is written in a pass of its
    own: a split that goes on long after its first tile file is begun."""
    lines = ["v 1.0 2.0 3.0"] * 50
    for tile in range(tiles):
        lines += [f"vt {tile % 10}.250000 {tile // 10}.750000"] * 10
    lines += ["f 1/1 2/2 3/3"] * 50
    block = ("\n".join(lines) + "\n").encode()
    path.write_bytes(b"vt 0.5\n" + block * (int(megabytes * (1 << 20)) // len(block)))
    return path


# ---- Ctrl-C ---------------------------------------------------------------------------------------

INTERRUPTED = r"""
import sys, varnock
mesh, out, callback = sys.argv[1:4]
try:
    varnock.split(mesh, out=out, progress=(lambda report: None) if callback == "yes" else None)
except KeyboardInterrupt:
    print("KeyboardInterrupt")
except BaseException as error:
    print(type(error).__name__, error)
else:
    print("returned")
"""


@pytest.fixture(scope="module")
def long_split(tmp_path_factory: pytest.TempPathFactory):
    folder = tmp_path_factory.mktemp("long")
    mesh = passes_apart(folder / "long.obj", 12, 8)
    varnock.split(mesh, out=folder / "whole")
    return mesh, folder / "whole"


@pytest.mark.parametrize("callback", ["yes", "no"], ids=["with a progress callback", "without"])
def test_ctrl_c_from_outside_stops_the_split_every_time(long_split, tmp_path, callback):
    mesh, whole = long_split
    outcomes = []
    for run in range(10):
        out = tmp_path / f"run{run}"
        child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, str(mesh), str(out), callback],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # the Ctrl-C once the write pass has begun a tile file: with a file's pass to each tile, the
        # split has most of its work ahead
        deadline = time.monotonic() + 30
        while child.poll() is None and time.monotonic() < deadline:
            if out.is_dir() and any(name.endswith(".tmp") for name in os.listdir(out)):
                break
            time.sleep(0.001)
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=60)
        left = sorted(os.listdir(out)) if out.is_dir() else []
        outcomes.append((stdout.strip(), stderr.strip(), left))
    for printed, said, left in outcomes:
        assert (printed, said) == ("KeyboardInterrupt", ""), outcomes
        assert len(left) < 8 and not any(name.endswith(".tmp") for name in left), outcomes
    for run, (_, _, left) in enumerate(outcomes):
        for name in left:
            assert (tmp_path / f"run{run}" / name).read_bytes() == (whole / name).read_bytes(), name


def test_ctrl_c_off_the_main_thread_is_the_main_threads(tmp_path):
    # a split on another thread installs no handler: the interrupt goes to the main thread as ever
    code = r"""
import signal, sys, threading, varnock
out = []
def work():
    out.extend(varnock.split(sys.argv[1], out=sys.argv[2]))
thread = threading.Thread(target=work)
thread.start()
thread.join()
print(len(out), signal.getsignal(signal.SIGINT) is signal.default_int_handler)
"""
    done = run_python(code, str(CUBE), str(tmp_path / "out"))
    assert (done.stdout.strip(), done.stderr) == ("4 True", "")


# ---- exceptions -----------------------------------------------------------------------------------


def failure_of(call) -> BaseException:
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the failure is what the case is about
        return error
    pytest.fail("no failure")


def failures(folder: pathlib.Path) -> dict:
    """A failure of each kind, as the package raises it; name: (exception, class, errno, path)."""
    folder.mkdir(exist_ok=True)
    cube = folder / "cube.obj"
    shutil.copy(CUBE, cube)
    a_file = folder / "a_file"
    a_file.write_text("not a folder")
    (folder / "a_folder.obj").mkdir(exist_ok=True)
    blocked = folder / "blocked"
    (blocked / "tile_1002.obj").mkdir(parents=True, exist_ok=True)
    return {
        "missing mesh": (failure_of(lambda: varnock.split(folder / "missing.obj")),
                         FileNotFoundError, errno.ENOENT, folder / "missing.obj"),
        "a folder as the mesh": (failure_of(lambda: varnock.split(folder / "a_folder.obj")),
                                 IsADirectoryError, errno.EISDIR, folder / "a_folder.obj"),
        "a mesh under a file": (failure_of(lambda: varnock.tiles(a_file / "cube.obj")),
                                NotADirectoryError, errno.ENOTDIR, a_file / "cube.obj"),
        "stopped": (failure_of(lambda: varnock.split(cube, out=folder / "stopped", progress=lambda _: False)),
                    InterruptedError, errno.EINTR, cube),
        "an output folder that cannot be made": (failure_of(lambda: varnock.split(cube, out=a_file / "tiles")),
                                                 NotADirectoryError, errno.ENOTDIR, a_file / "tiles"),
        "a folder at a tile's name": (failure_of(lambda: varnock.split(cube, out=blocked)),
                                      IsADirectoryError, errno.EISDIR, blocked / "tile_1002.obj"),
    }


def test_failures_are_the_systems_errors(tmp_path):
    for case, (error, kind, number, path) in failures(tmp_path).items():
        assert isinstance(error, varnock.SplitError) and isinstance(error, kind), (case, repr(error))
        assert (error.errno, error.filename) == (number, str(path)), case
        # a stop before any file was begun has no failed file: the mesh is named
        assert [failed for failed, _ in error.failures[:1]] == ([] if case == "stopped" else [path]), case
        assert str(path) in str(error), case


def test_no_permission_is_a_permission_error(tmp_path):
    code = r"""
import sys, varnock
try:
    varnock.split(sys.argv[1])
except OSError as error:
    print(type(error).__mro__[2].__name__, isinstance(error, varnock.SplitError), error.errno, error.filename)
"""
    if os.getuid() != 0:
        work = tmp_path
        command, environment = [], dict(os.environ)
    else:
        # root reads any file: the mesh is refused to nobody, in a folder it can reach (pytest's are
        # its owner's alone), with copies of the library and the package
        work = pathlib.Path(tempfile.mkdtemp(prefix="varnock-unprivileged."))
        shutil.copy(LIBRARY, work / LIBRARY.name)
        shutil.copytree(ROOT / "python" / "varnock", work / "package" / "varnock")
        command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        environment = dict(os.environ, VARNOCK_LIBRARY=str(work / LIBRARY.name), PYTHONPATH=str(work / "package"))
    try:
        mesh = work / "cube.obj"
        shutil.copy(CUBE, mesh)
        for path in [work, *work.rglob("*")]:
            path.chmod(0o755)
        mesh.chmod(0)
        done = subprocess.run([*command, sys.executable, "-c", code, str(mesh)],
                              capture_output=True, text=True, env=environment, timeout=60)
    finally:
        if work != tmp_path:
            shutil.rmtree(work)
    assert done.stdout.split() == ["PermissionError", "True", str(errno.EACCES), str(mesh)], done.stderr


def same_error(a: BaseException, b: BaseException) -> None:
    assert type(a) is type(b)
    assert a.args == b.args and str(a) == str(b) and vars(a) == vars(b)
    if isinstance(a, OSError):
        assert (a.errno, a.strerror, a.filename) == (b.errno, b.strerror, b.filename)


def test_every_exception_pickles_and_copies(tmp_path):
    cases = {name: error for name, (error, *_) in failures(tmp_path).items()}
    cases.update({
        "built as no permission": varnock.SplitError(errno.EACCES, "varnock: cannot open", tmp_path / "m.obj"),
        "built with no path": varnock.SplitError(errno.EIO, "varnock: cannot read"),
        "a warning": varnock.VarnockWarning("warning: cannot read the material file x.mtl"),
    })
    assert isinstance(cases["built as no permission"], PermissionError)
    assert type(cases["built with no path"]) is varnock.SplitError
    for name, error in cases.items():
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            try:
                same_error(pickle.loads(pickle.dumps(error, protocol)), error)
            except Exception as problem:
                pytest.fail(f"{name}, protocol {protocol}: {problem!r}")
        for duplicate in (copy.copy, copy.deepcopy):
            same_error(duplicate(error), error)


def in_a_pool(call, *arguments):
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply_async(call, arguments).get(timeout=60)


def in_an_executor(call, *arguments):
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as executor:
        return executor.submit(call, *arguments).result(timeout=60)


@pytest.mark.parametrize("run", [in_a_pool, in_an_executor], ids=["multiprocessing.Pool", "ProcessPoolExecutor"])
def test_a_process_pool_hands_the_exception_back(tmp_path, run):
    missing = tmp_path / "missing.obj"
    with pytest.raises(FileNotFoundError) as raised:
        run(varnock.split, missing)
    assert isinstance(raised.value, varnock.SplitError), repr(raised.value)
    assert raised.value.filename == str(missing) and raised.value.failures == [(missing, "cannot open")]


@pytest.fixture(scope="module")
def cluster():
    from dask.distributed import LocalCluster

    # the workers, processes of their own started with this one's path, import the recipe's module
    with pytest.MonkeyPatch.context() as patch:
        patch.syspath_prepend(str(ROOT / "examples" / "dask"))
        with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None) as local:
            yield local


def test_a_dask_client_gets_the_workers_exception(cluster, tmp_path):
    from dask.distributed import Client

    missing = tmp_path / "missing.obj"
    with Client(cluster) as client:
        with pytest.raises(varnock.SplitError) as raised:
            client.submit(varnock.split, str(missing), out=str(tmp_path / "out"), pure=False).result()
    error = raised.value
    assert isinstance(error, FileNotFoundError) and error.errno == errno.ENOENT
    assert error.filename == str(missing) and error.failures == [(missing, "cannot open")]


# ---- the library called again from its own callback ----------------------------------------------


def test_a_callback_that_calls_the_library_gets_its_answer(tmp_path):
    code = r"""
import json, sys, varnock
answers = []
def progress(report):
    answers.append([tile.udim for tile in varnock.tiles(sys.argv[1])])
files = varnock.split(sys.argv[1], out=sys.argv[2], progress=progress)
print(json.dumps([len(files), answers]))
"""
    done = run_python(code, str(CUBE), str(tmp_path / "out"), timeout=30)
    assert done.returncode == 0, done.stderr
    count, answers = json.loads(done.stdout)
    assert count == 4 and answers and all(answer == [1001, 1011, 1002, 1012] for answer in answers), answers


def test_calls_on_threads_run_side_by_side(tmp_path):
    # a split that waits in its progress callback until the other thread's split is done: were the
    # calls taken one at a time, the second would never start
    in_callback = threading.Event()
    other_done = threading.Event()
    waited = []

    def progress(report):
        if not waited:
            in_callback.set()
            waited.append(other_done.wait(timeout=20))
        return True

    first = []
    worker = threading.Thread(target=lambda: first.extend(
        varnock.split(CUBE, out=tmp_path / "first", progress=progress)))
    worker.start()
    assert in_callback.wait(timeout=20)
    second = varnock.split(CUBE, out=tmp_path / "second")
    other_done.set()
    worker.join(timeout=30)
    assert waited == [True], "the second split waited for the first"
    assert len(first) == 4 and len(second) == 4
    for name in ("tile_1001.obj", "tile_1002.obj", "tile_1011.obj", "tile_1012.obj"):
        assert (tmp_path / "first" / name).read_bytes() == (tmp_path / "second" / name).read_bytes()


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
