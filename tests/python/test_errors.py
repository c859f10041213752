"""The package's exceptions as their callers expect them: the system's error numbers, and the
class and fields kept across processes (pickles, copies, process pools, a Dask client).

Run by ctest as test_varnock.py is, with VARNOCK_LIBRARY, VARNOCK_TOOL and PYTHONPATH set."""

from __future__ import annotations

import concurrent.futures
import copy
import errno
import multiprocessing
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import tempfile

import pytest

import varnock
from test_varnock import CUBE, ROOT

LIBRARY = pathlib.Path(os.environ["VARNOCK_LIBRARY"])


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


def test_a_dask_client_gets_the_workers_exception(cluster, tmp_path):
    from dask.distributed import Client

    missing = tmp_path / "missing.obj"
    with Client(cluster) as client:
        with pytest.raises(varnock.SplitError) as raised:
            client.submit(varnock.split, str(missing), out=str(tmp_path / "out"), pure=False).result()
    error = raised.value
    assert isinstance(error, FileNotFoundError) and error.errno == errno.ENOENT
    assert error.filename == str(missing) and error.failures == [(missing, "cannot open")]
