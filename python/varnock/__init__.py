"""Split OBJ meshes by UV tile, from Python.

The same core as the ``varnock`` tool and the plug-in, through the C library
that this package holds (``libvarnock``), with ``ctypes``: one package for
every Python 3. Each call does what the tool's command of the same name does,
with the same files and rules::

    import varnock

    for path in varnock.split("hero_body.obj", out="tiles"):
        print(path)                      # tiles/tile_1001.obj, ...

    varnock.split("hero_body.obj", cut=True, unit=True)   # each tile's faces alone, in 0 to 1
    varnock.split_many(["hero_body.obj", "prop.obj"], out="tiles")  # tiles/hero_body/, tiles/prop/
    varnock.unpack("hero_body.obj", out="engine")          # engine/hero_body.unpacked.obj and .mtl
    [tile.udim for tile in varnock.tiles("hero_body.obj")]
    varnock.check("hero_body.obj").crossing_faces.count

A call that fails raises :class:`SplitError`, an ``OSError`` with the
system's error number, so that a missing mesh is a ``FileNotFoundError``, a
folder given as a mesh an ``IsADirectoryError``, no permission a
``PermissionError`` and a stop an ``InterruptedError``; it names the path
that failed and holds the files already written, and pickles whole (Dask and
``multiprocessing`` hand it on). A split runs with the interpreter's lock
released; Ctrl-C stops it and raises ``KeyboardInterrupt`` once it has
stopped, a progress callback that returns ``False`` stops it too, and no file
is left half written. Calls on other threads run side by side, each as it
would alone, and a progress callback may call the package again.
"""

from __future__ import annotations

import ctypes
import errno
import json
import os
import pathlib
import signal
import sys
import threading
import warnings
from dataclasses import dataclass
from typing import Callable, Dict, Iterable, List, Optional, Tuple, Union

__all__ = [
    "Check",
    "Finding",
    "Progress",
    "SplitError",
    "SplitFileExistsError",
    "SplitFileNotFoundError",
    "SplitInterruptedError",
    "SplitIsADirectoryError",
    "SplitNotADirectoryError",
    "SplitPermissionError",
    "Tile",
    "TileCheck",
    "VarnockWarning",
    "check",
    "split",
    "split_many",
    "tile_folders",
    "tiles",
    "unpack",
    "__version__",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


@dataclass(frozen=True)
class Progress:
    """How far a call has come: handed to a progress callback about every MiB read."""

    mesh: pathlib.Path
    scanning: bool  # the first read of the mesh, else one that writes files
    bytes_read: int  # of the mesh, in this read
    mesh_bytes: int  # the mesh's size
    files_done: int  # files finished in earlier batches
    file_count: int  # files this read writes: the tiles (unpack: 1, the unpacked mesh)


@dataclass(frozen=True)
class Tile:
    """An occupied UV tile: its UDIM number and its u and v indices from 0."""

    udim: int
    u: int
    v: int


@dataclass(frozen=True)
class TileCheck:
    """A tile as ``check`` counts it."""

    udim: int
    u: int
    v: int
    coordinates: int  # texture coordinates in it
    faces: int  # faces whole in it
    elements: int  # faces, lines and points that a cut gives it


@dataclass(frozen=True)
class Finding:
    """How many, and the first line numbers (from 1)."""

    count: int
    lines: Tuple[int, ...]


@dataclass(frozen=True)
class Check:
    """What a split will do to a mesh's faces."""

    mesh: pathlib.Path
    tiles: Tuple[TileCheck, ...]
    crossing_faces: Finding  # faces whole in no tile
    outside_grid: Finding  # texture coordinates outside the tile grid
    bad_references: Finding  # face corners naming no texture coordinate
    no_tile: Finding  # elements that a cut gives to no tile


class VarnockWarning(UserWarning):
    """What the tool would warn of: a material file that cannot be read, elements in no tile."""


class SplitError(OSError):
    """A mesh or a file failed, or the call was stopped.

    ``errno`` is the system's error number of the first failure, and the
    class follows it as ``OSError``'s own do: ``SplitError(errno.ENOENT,
    ...)`` is a :class:`SplitFileNotFoundError`, both a ``SplitError`` and a
    ``FileNotFoundError``. ``filename`` is the first path that failed (the
    output folder, when it could not be made), ``failures`` each failed path
    with what failed (``"cannot open"``, ``"cannot read"``, ``"cannot
    create"``, ``"cannot write"``, ``"interrupted"``), ``written`` the files
    written complete before or beside the failure, ``messages`` what the
    tool would have said, ``status`` the tool's exit status (1, or 130 when
    stopped). Pickles and copies with its class and every attribute.
    """

    def __new__(cls, code: int = errno.EIO, message: str = "", path: Optional[PathLike] = None, **_fields):
        if cls is SplitError:
            cls = _SPLIT_ERRORS.get(code, SplitError)
        # OSError takes its fields here, as its own subclasses do; path as it is named
        if path is None:
            return super().__new__(cls, code, message)
        return super().__new__(cls, code, message, _decode(_encode(path) or b""))

    def __init__(
        self,
        code: int = errno.EIO,
        message: str = "",
        path: Optional[PathLike] = None,
        *,
        failures: Iterable[Tuple[pathlib.Path, str]] = (),
        written: Iterable[pathlib.Path] = (),
        messages: Iterable[str] = (),
        status: int = 1,
    ) -> None:
        self.failures: List[Tuple[pathlib.Path, str]] = list(failures)
        self.written: List[pathlib.Path] = list(written)
        self.messages: List[str] = list(messages)
        self.status = status

    def __reduce__(self):
        # the class, OSError's fields, then every attribute of the error's own
        return type(self), (self.errno, self.strerror, self.filename), dict(vars(self))

    def __str__(self) -> str:
        return self.strerror if self.filename is None else f"{self.strerror}: {self.filename}"


class SplitFileNotFoundError(SplitError, FileNotFoundError):
    """A path that does not exist (ENOENT)."""


class SplitIsADirectoryError(SplitError, IsADirectoryError):
    """A folder where a file was to be (EISDIR)."""


class SplitNotADirectoryError(SplitError, NotADirectoryError):
    """A file where a folder was to be (ENOTDIR)."""


class SplitPermissionError(SplitError, PermissionError):
    """No permission (EACCES, EPERM)."""


class SplitFileExistsError(SplitError, FileExistsError):
    """A file in the way of a folder to make (EEXIST)."""


class SplitInterruptedError(SplitError, InterruptedError):
    """Stopped, by a progress callback that returned ``False`` (EINTR, status 130)."""


_SPLIT_ERRORS = {
    errno.ENOENT: SplitFileNotFoundError,
    errno.EISDIR: SplitIsADirectoryError,
    errno.ENOTDIR: SplitNotADirectoryError,
    errno.EACCES: SplitPermissionError,
    errno.EPERM: SplitPermissionError,
    errno.EEXIST: SplitFileExistsError,
    errno.EINTR: SplitInterruptedError,
}

_STATUS_USAGE = 2
_STATUS_FINDINGS = 3
_STATUS_STOPPED = 130


class _Progress(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("mesh", ctypes.c_char_p),
        ("scanning", ctypes.c_int),
        ("bytes_read", ctypes.c_uint64),
        ("mesh_bytes", ctypes.c_uint64),
        ("files_done", ctypes.c_int),
        ("file_count", ctypes.c_int),
    ]


_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_Progress))


class _Options(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("out", ctypes.c_char_p),
        ("names", ctypes.c_char_p),
        ("name_format", ctypes.c_char_p),
        ("cut", ctypes.c_int),
        ("unit", ctypes.c_int),
        ("picture", ctypes.c_char_p),
        ("progress", _CALLBACK),
        ("context", ctypes.c_void_p),
        ("format", ctypes.c_char_p),
    ]


def _library_name() -> str:
    """The library's file, named with its major version as its soname is."""
    return "libvarnock-2.dll" if sys.platform == "win32" else "libvarnock.so.2"


def _load() -> ctypes.CDLL:
    # VARNOCK_LIBRARY names a build of the library, for the tests of a build tree
    path = os.environ.get("VARNOCK_LIBRARY")
    if not path:
        path = str(pathlib.Path(__file__).resolve().parent / _library_name())
    library = ctypes.CDLL(path)
    result = ctypes.c_void_p
    options = ctypes.POINTER(_Options)
    calls = {
        "varnock_version": ([], ctypes.c_char_p),
        "varnock_version_number": ([], ctypes.c_int),
        "varnock_split": ([ctypes.c_char_p, options], result),
        "varnock_unpack": ([ctypes.c_char_p, options], result),
        "varnock_tiles": ([ctypes.c_char_p, options], result),
        "varnock_check": ([ctypes.c_char_p, options], result),
        "varnock_status": ([result], ctypes.c_int),
        "varnock_status_text": ([ctypes.c_int], ctypes.c_char_p),
        "varnock_failure_text": ([ctypes.c_int], ctypes.c_char_p),
        "varnock_file_count": ([result], ctypes.c_size_t),
        "varnock_file": ([result, ctypes.c_size_t], ctypes.c_char_p),
        "varnock_failure_count": ([result], ctypes.c_size_t),
        "varnock_failure_path": ([result, ctypes.c_size_t], ctypes.c_char_p),
        "varnock_failure_kind": ([result, ctypes.c_size_t], ctypes.c_int),
        "varnock_failure_error": ([result, ctypes.c_size_t], ctypes.c_int),
        "varnock_message_count": ([result], ctypes.c_size_t),
        "varnock_message": ([result, ctypes.c_size_t], ctypes.c_char_p),
        "varnock_text": ([result], ctypes.c_char_p),
        "varnock_free": ([result], None),
    }
    for name, (arguments, returns) in calls.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = returns
    number = library.varnock_version_number()
    if number // 10000 != 2:
        raise ImportError(f"varnock: the library at {path} is of version {number}, not 2.x")
    return library


_lib = _load()

__version__: str = _lib.varnock_version().decode("ascii")


def _encode(path: Optional[PathLike]) -> Optional[bytes]:
    """A path as the library takes it: UTF-8 (on Linux, the bytes a name has)."""
    if path is None:
        return None
    given = os.fspath(path)
    encoded = given if isinstance(given, bytes) else given.encode("utf-8", "surrogateescape")
    if b"\0" in encoded:
        # the library would read the path up to it: another file than the one named
        raise ValueError("embedded null byte in a path")
    return encoded


def _word(text: Optional[str]) -> Optional[bytes]:
    """A name or a name format, as the library takes it."""
    return None if text is None else _encode(text)


def _decode(text: bytes) -> str:
    return text.decode("utf-8", "surrogateescape")


class _Outcome:
    """What a call of the library handed back, read out and freed."""

    def __init__(self, handle: Optional[int]) -> None:
        if not handle:
            raise MemoryError("varnock: no memory for the result")
        try:
            self.status: int = _lib.varnock_status(handle)
            self.files = [
                pathlib.Path(_decode(_lib.varnock_file(handle, k))) for k in range(_lib.varnock_file_count(handle))
            ]
            count = _lib.varnock_failure_count(handle)
            self.failures = [
                (
                    pathlib.Path(_decode(_lib.varnock_failure_path(handle, k))),
                    _decode(_lib.varnock_failure_text(_lib.varnock_failure_kind(handle, k))),
                )
                for k in range(count)
            ]
            self.errors = [_lib.varnock_failure_error(handle, k) for k in range(count)]
            self.messages = [_decode(_lib.varnock_message(handle, k)) for k in range(_lib.varnock_message_count(handle))]
            self.text = _decode(_lib.varnock_text(handle))
        finally:
            _lib.varnock_free(handle)

    def raise_failure(self, mesh: PathLike) -> None:
        """Raises what the status says went wrong; warns of what the tool would warn of."""
        if self.status == _STATUS_USAGE:
            raise ValueError("varnock: " + "; ".join(self.messages or ["usage error"]))
        if self.status not in (0, _STATUS_FINDINGS):
            stopped = self.status == _STATUS_STOPPED
            path = self.failures[0][0] if self.failures else pathlib.Path(_decode(_encode(mesh) or b""))
            what = self.failures[0][1] if self.failures else "failed"
            if stopped:
                code = errno.EINTR
            else:
                code = (self.errors[0] if self.errors else 0) or errno.EIO
            message = "stopped" if stopped else f"varnock: {what}"
            raise SplitError(code, message, path, failures=self.failures, written=self.files,
                             messages=self.messages, status=self.status)
        for message in self.messages:
            warnings.warn(message, VarnockWarning, stacklevel=3)


def _on_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


class _Watch:
    """A call's progress and stop: the caller's callback, and Ctrl-C.

    A ctypes callback cannot raise into the library, and a Ctrl-C during
    the call runs Python's handler only when Python code runs: in the
    callback. So, on the main thread and where Ctrl-C raises
    ``KeyboardInterrupt`` (Python's own handler), the call installs a handler
    of its own that only notes the interrupt, and always hands the library
    a callback, which stops the call when it sees the note; the wrapper
    raises ``KeyboardInterrupt`` once the library has returned, stopped and
    cleaned up. Off the main thread no signal comes, and without a progress
    callback the library gets none."""

    def __init__(self, progress: Optional[Callable[[Progress], Optional[bool]]]) -> None:
        self.progress = progress
        self.error: Optional[BaseException] = None
        self.interrupted = False
        self.previous = None
        self.catching = _on_main_thread() and signal.getsignal(signal.SIGINT) is signal.default_int_handler
        # the main thread's signals run only in Python code: in the callback
        watched = progress is not None or _on_main_thread()
        self.callback = _CALLBACK(self._call) if watched else _CALLBACK()

    def __enter__(self) -> "_Watch":
        if self.catching:
            try:
                self.previous = signal.signal(signal.SIGINT, self._note)
            except ValueError:  # not the main interpreter
                self.catching = False
        return self

    def __exit__(self, *_exception) -> None:
        if self.catching:
            signal.signal(signal.SIGINT, self.previous)

    def _note(self, _signal: int, _frame) -> None:
        self.interrupted = True

    def _call(self, _context: Optional[int], given: "ctypes._Pointer[_Progress]") -> int:
        try:
            if self.interrupted or self.error is not None:
                return 0
            if self.progress is None:
                return 1
            at = given.contents
            report = Progress(
                pathlib.Path(_decode(at.mesh or b"")),
                bool(at.scanning),
                int(at.bytes_read),
                int(at.mesh_bytes),
                int(at.files_done),
                int(at.file_count),
            )
            go_on = self.progress(report) is not False
            return 1 if go_on and not self.interrupted else 0
        except BaseException as error:  # KeyboardInterrupt too: the call stops, and it is raised after
            self.error = error
            return 0

    def raise_caught(self) -> None:
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        if self.interrupted:
            raise KeyboardInterrupt


def _call(function, mesh: PathLike, progress, **fields) -> _Outcome:
    """Calls the library with the options given, watched; the outcome, read out and freed."""
    encoded = _encode(mesh)
    with _Watch(progress) as watch:
        options = _Options(ctypes.sizeof(_Options), progress=watch.callback, **fields)
        outcome = _Outcome(function(encoded, ctypes.byref(options)))
    watch.raise_caught()
    return outcome


def split(
    mesh: PathLike,
    *,
    out: Optional[PathLike] = None,
    names: str = "udim",
    name_format: Optional[str] = None,
    cut: bool = False,
    unit: bool = False,
    progress: Optional[Callable[[Progress], Optional[bool]]] = None,
) -> List[pathlib.Path]:
    """Writes one OBJ file per occupied UV tile of the mesh; returns their paths.

    ``out``: the folder of the tile files, made where missing (default: the
    mesh's). ``names``: ``"udim"`` (``tile_1001.obj``) or ``"uv"``
    (``tile_u0_v0.obj``); ``name_format`` in its place: names from ``{udim}``,
    ``{u}``, ``{v}`` and ``{stem}``. ``cut``: each file only its tile's faces,
    lines and points and the vertex lines they use. ``unit``: each file's
    texture coordinates moved by its tile's corner into 0 to 1. ``progress``:
    called about every MiB read with a :class:`Progress`; ``False`` stops.

    Raises :class:`SplitError` (of the class its error number gives) when the
    mesh, the output folder or a tile file fails (the files written complete
    are on it) or when stopped, ``KeyboardInterrupt`` at Ctrl-C once the
    split has stopped, ``ValueError`` for names that cannot be used or would
    clash (nothing written); warns (:class:`VarnockWarning`) of elements that
    a cut gives to no tile.
    """
    outcome = _call(_lib.varnock_split, mesh, progress, out=_encode(out), names=_word(names),
                    name_format=_word(name_format), cut=1 if cut else 0, unit=1 if unit else 0)
    outcome.raise_failure(mesh)
    return outcome.files


def _absolute(path: PathLike) -> pathlib.Path:
    given = os.fspath(path)
    return pathlib.Path(os.path.abspath(_decode(given) if isinstance(given, bytes) else given))


def tile_folders(meshes: Iterable[PathLike], *, out: Optional[PathLike] = None) -> Dict[pathlib.Path, pathlib.Path]:
    """Each mesh's own folder of tile files, ``OUT/STEM/`` (default: ``STEM/``
    beside the mesh), every path absolute, in the meshes' order. Raises
    ``ValueError`` when two meshes would share a folder (a mesh given twice,
    or two of one stem into one ``out``)."""
    folders: Dict[pathlib.Path, pathlib.Path] = {}
    taken: Dict[str, pathlib.Path] = {}
    for given in meshes:
        mesh = _absolute(given)
        folder = _absolute(out) / mesh.stem if out is not None else mesh.parent / mesh.stem
        key = os.path.normcase(str(folder))
        if key in taken or mesh in folders:
            raise ValueError(f"varnock: the meshes {taken.get(key, mesh)} and {mesh} would both write their tiles "
                             f"to {folder}; nothing was written. Give each mesh a stem of its own, or split them "
                             f"into other out folders")
        taken[key] = mesh
        folders[mesh] = folder
    return folders


def split_many(
    meshes: Iterable[PathLike],
    *,
    out: Optional[PathLike] = None,
    names: str = "udim",
    name_format: Optional[str] = None,
    cut: bool = False,
    unit: bool = False,
    progress: Optional[Callable[[Progress], Optional[bool]]] = None,
) -> Dict[pathlib.Path, List[pathlib.Path]]:
    """Splits each mesh into a folder of its own (:func:`tile_folders`), so
    that no mesh's tile files can take another's place; returns each mesh's
    (absolute) tile files, in the meshes' order. Refuses meshes that would
    share a folder with ``ValueError`` before anything is written; the
    options are :func:`split`'s. A mesh that fails raises its
    :class:`SplitError` after the meshes before it are written, as a loop of
    splits would."""
    written: Dict[pathlib.Path, List[pathlib.Path]] = {}
    for mesh, folder in tile_folders(meshes, out=out).items():
        written[mesh] = split(mesh, out=folder, names=names, name_format=name_format, cut=cut, unit=unit,
                              progress=progress)
    return written


def unpack(
    mesh: PathLike,
    *,
    out: Optional[PathLike] = None,
    names: str = "udim",
    format: str = "obj",
    progress: Optional[Callable[[Progress], Optional[bool]]] = None,
) -> List[pathlib.Path]:
    """Writes one mesh in place of a mesh of tiles, for engines and formats
    without UDIMs: ``STEM.unpacked.obj`` (every texture coordinate moved into
    0 to 1 by its face's tile, a material per tile: ``M_1001``, or ``M_u0_v0``
    with ``names="uv"``) and ``STEM.unpacked.mtl``, in ``out`` or beside the
    mesh; with ``format="glb"`` one binary glTF file, ``STEM.unpacked.glb``,
    a primitive and a material per tile. Returns their paths. Fails, stops and
    warns as :func:`split` does."""
    outcome = _call(
        _lib.varnock_unpack, mesh, progress, out=_encode(out), names=_word(names), format=_word(format)
    )
    outcome.raise_failure(mesh)
    return outcome.files


def tiles(mesh: PathLike, *, progress: Optional[Callable[[Progress], Optional[bool]]] = None) -> List[Tile]:
    """The occupied UV tiles of the mesh, u outer and v inner."""
    outcome = _call(_lib.varnock_tiles, mesh, progress)
    outcome.raise_failure(mesh)
    return [Tile(t["udim"], t["u"], t["v"]) for t in json.loads(outcome.text)]


def _finding(data: dict) -> Finding:
    return Finding(int(data["count"]), tuple(int(line) for line in data["lines"]))


def check(
    mesh: PathLike,
    *,
    picture: Optional[PathLike] = None,
    progress: Optional[Callable[[Progress], Optional[bool]]] = None,
) -> Check:
    """What a split will do to the mesh's faces: its tiles and the faces whole
    in no tile, as ``varnock check --json`` tells it; ``picture``: a PNG of
    the UV layout written there too."""
    outcome = _call(_lib.varnock_check, mesh, progress, picture=_encode(picture))
    if outcome.status == _STATUS_FINDINGS:
        outcome.status = 0  # broken faces are what the check is for: they are in its result
    outcome.raise_failure(mesh)
    data = json.loads(outcome.text)
    return Check(
        pathlib.Path(data["mesh"]),
        tuple(
            TileCheck(t["udim"], t["u"], t["v"], t["coordinates"], t["faces"], t["elements"]) for t in data["tiles"]
        ),
        _finding(data["crossingFaces"]),
        _finding(data["outsideGrid"]),
        _finding(data["badReferences"]),
        _finding(data["noTile"]),
    )
