"""Split OBJ meshes by UV tile, from Python.

The same core as the ``varnock`` tool and the plug-in, through the C library
that this package holds (``libvarnock``), with ``ctypes``: one package for
every Python 3. Each call does what the tool's command of the same name does,
with the same files and rules::

    import varnock

    for path in varnock.split("hero_body.obj", out="tiles"):
        print(path)                      # tiles/tile_1001.obj, ...

    varnock.split("hero_body.obj", cut=True, unit=True)   # each tile's faces alone, in 0 to 1
    varnock.unpack("hero_body.obj", out="engine")          # engine/hero_body.unpacked.obj and .mtl
    [tile.udim for tile in varnock.tiles("hero_body.obj")]
    varnock.check("hero_body.obj").crossing_faces.count

A call that fails raises :class:`SplitError`, an ``OSError`` that names the
path and what failed and holds the files already written. A split runs with
the interpreter's lock released; Ctrl-C (``KeyboardInterrupt``) or a progress
callback that returns ``False`` stops it, and no file is left half written.
One call runs at a time in a process; calls from other threads wait.
"""

from __future__ import annotations

import ctypes
import errno
import json
import os
import pathlib
import sys
import warnings
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple, Union

__all__ = [
    "Check",
    "Finding",
    "Progress",
    "SplitError",
    "Tile",
    "TileCheck",
    "VarnockWarning",
    "check",
    "split",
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
    mesh_bytes: int
    files_done: int  # tile files finished in earlier batches
    file_count: int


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
    """A mesh or a file failed.

    ``filename`` is the first path that failed, ``failures`` each failed path
    with what failed (``"cannot open"``, ``"cannot read"``, ``"cannot create"``,
    ``"cannot write"``, ``"interrupted"``), ``written`` the files written
    complete before or beside the failure, ``messages`` what the tool would
    have said, ``status`` the tool's exit status (1, or 130 when stopped).
    """

    def __init__(
        self,
        message: str,
        path: Optional[pathlib.Path],
        failures: List[Tuple[pathlib.Path, str]],
        written: List[pathlib.Path],
        messages: List[str],
        status: int,
    ) -> None:
        code = errno.EINTR if status == 130 else errno.EIO
        if path is None:
            super().__init__(code, message)
        else:
            super().__init__(code, message, str(path))
        self.failures = failures
        self.written = written
        self.messages = messages
        self.status = status

    def __str__(self) -> str:
        return self.strerror if self.filename is None else f"{self.strerror}: {self.filename}"


_KINDS = {1: "cannot open", 2: "cannot read", 3: "cannot create", 4: "cannot write", 5: "interrupted"}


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
    ]


def _load() -> ctypes.CDLL:
    # VARNOCK_LIBRARY names a build of the library, for the tests of a build tree
    path = os.environ.get("VARNOCK_LIBRARY")
    if not path:
        # named with its major version, as its soname is
        name = "libvarnock-2.dll" if sys.platform == "win32" else "libvarnock.so.2"
        path = str(pathlib.Path(__file__).resolve().parent / name)
    library = ctypes.CDLL(path)
    result = ctypes.c_void_p
    options = ctypes.POINTER(_Options)
    calls = {
        "varnock_version": ([], ctypes.c_char_p),
        "varnock_split": ([ctypes.c_char_p, options], result),
        "varnock_unpack": ([ctypes.c_char_p, options], result),
        "varnock_tiles": ([ctypes.c_char_p, options], result),
        "varnock_check": ([ctypes.c_char_p, options], result),
        "varnock_status": ([result], ctypes.c_int),
        "varnock_file_count": ([result], ctypes.c_size_t),
        "varnock_file": ([result, ctypes.c_size_t], ctypes.c_char_p),
        "varnock_failure_count": ([result], ctypes.c_size_t),
        "varnock_failure_path": ([result, ctypes.c_size_t], ctypes.c_char_p),
        "varnock_failure_kind": ([result, ctypes.c_size_t], ctypes.c_int),
        "varnock_message_count": ([result], ctypes.c_size_t),
        "varnock_message": ([result, ctypes.c_size_t], ctypes.c_char_p),
        "varnock_text": ([result], ctypes.c_char_p),
        "varnock_free": ([result], None),
    }
    for name, (arguments, returns) in calls.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = returns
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
            self.failures = [
                (
                    pathlib.Path(_decode(_lib.varnock_failure_path(handle, k))),
                    _KINDS.get(_lib.varnock_failure_kind(handle, k), "failed"),
                )
                for k in range(_lib.varnock_failure_count(handle))
            ]
            self.messages = [_decode(_lib.varnock_message(handle, k)) for k in range(_lib.varnock_message_count(handle))]
            self.text = _decode(_lib.varnock_text(handle))
        finally:
            _lib.varnock_free(handle)

    def raise_failure(self, mesh: PathLike) -> None:
        """Raises what the status says went wrong; warns of what the tool would warn of."""
        if self.status == 2:
            raise ValueError("varnock: " + "; ".join(self.messages or ["usage error"]))
        if self.status in (1, 130):
            path = self.failures[0][0] if self.failures else pathlib.Path(_decode(_encode(mesh) or b""))
            what = self.failures[0][1] if self.failures else "failed"
            message = "stopped" if self.status == 130 else f"varnock: {what}"
            raise SplitError(message, path, self.failures, self.files, self.messages, self.status)
        for message in self.messages:
            warnings.warn(message, VarnockWarning, stacklevel=3)


class _Watch:
    """The progress callback that the library calls: the caller's, and the
    place where a Ctrl-C that comes during the call is caught."""

    def __init__(self, progress: Optional[Callable[[Progress], Optional[bool]]]) -> None:
        self.progress = progress
        self.error: Optional[BaseException] = None
        self.callback = _CALLBACK(self._call)

    def _call(self, _context: Optional[int], given: "ctypes._Pointer[_Progress]") -> int:
        try:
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
            return 0 if self.progress(report) is False else 1
        except BaseException as error:  # KeyboardInterrupt too: the call stops, and it is raised after
            self.error = error
            return 0

    def raise_caught(self) -> None:
        if self.error is not None:
            raise self.error


def split(
    mesh: PathLike,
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

    Raises :class:`SplitError` when the mesh or a tile file fails (the files
    written complete are on it) or when stopped, ``ValueError`` for names
    that cannot be used; warns (:class:`VarnockWarning`) of elements that a
    cut gives to no tile.
    """
    watch = _Watch(progress)
    options = _Options(
        ctypes.sizeof(_Options),
        _encode(out) or b"",
        _word(names),
        _word(name_format),
        1 if cut else 0,
        1 if unit else 0,
        None,
        watch.callback,
        None,
    )
    outcome = _Outcome(_lib.varnock_split(_encode(mesh), ctypes.byref(options)))
    watch.raise_caught()
    outcome.raise_failure(mesh)
    return outcome.files


def unpack(
    mesh: PathLike,
    out: Optional[PathLike] = None,
    names: str = "udim",
    progress: Optional[Callable[[Progress], Optional[bool]]] = None,
) -> List[pathlib.Path]:
    """Writes one mesh in place of a mesh of tiles, for engines and formats
    without UDIMs: ``STEM.unpacked.obj`` (every texture coordinate moved into
    0 to 1 by its face's tile, a material per tile: ``M_1001``, or ``M_u0_v0``
    with ``names="uv"``) and ``STEM.unpacked.mtl``, in ``out`` or beside the
    mesh; returns their paths. Fails, stops and warns as :func:`split` does."""
    watch = _Watch(progress)
    options = _Options(ctypes.sizeof(_Options), out=_encode(out) or b"", names=_word(names), progress=watch.callback)
    handle = _lib.varnock_unpack(_encode(mesh), ctypes.byref(options))
    outcome = _Outcome(handle)
    watch.raise_caught()
    outcome.raise_failure(mesh)
    return outcome.files


def tiles(mesh: PathLike) -> List[Tile]:
    """The occupied UV tiles of the mesh, u outer and v inner."""
    outcome = _Outcome(_lib.varnock_tiles(_encode(mesh), None))
    outcome.raise_failure(mesh)
    return [Tile(t["udim"], t["u"], t["v"]) for t in json.loads(outcome.text)]


def _finding(data: dict) -> Finding:
    return Finding(int(data["count"]), tuple(int(line) for line in data["lines"]))


def check(mesh: PathLike, picture: Optional[PathLike] = None) -> Check:
    """What a split will do to the mesh's faces: its tiles and the faces whole
    in no tile, as ``varnock check --json`` tells it; ``picture``: a PNG of
    the UV layout written there too."""
    options = _Options(ctypes.sizeof(_Options), picture=_encode(picture))
    outcome = _Outcome(_lib.varnock_check(_encode(mesh), ctypes.byref(options)))
    if outcome.status == 3:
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
