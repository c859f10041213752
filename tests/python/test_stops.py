"""The package's stops and threads as their callers expect them: Ctrl-C that always stops the
split, and stays the main thread's when the split runs on another, a library called again from its
own callback, calls on threads side by side.

Run by ctest as test_varnock.py is, with VARNOCK_LIBRARY, VARNOCK_TOOL and PYTHONPATH set."""

from __future__ import annotations

import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

import varnock
from test_varnock import CUBE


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
