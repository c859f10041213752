"""What the calls hand back, warn of and raise: the results, the warning and
the errors."""

from __future__ import annotations

import errno
import os  # PathLike names os.PathLike, and SplitError's hints are read with this module's names
import pathlib
from dataclasses import dataclass
from typing import Iterable, List, Optional, Tuple

from ._library import PathLike, _decode, _encode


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

# The public classes are the package's own, as it documents them: pickles, help and reprs name
# them varnock.X, which every version of the package unpickles.
for _public in (Progress, Tile, TileCheck, Finding, Check, VarnockWarning, SplitError, SplitFileNotFoundError,
                SplitIsADirectoryError, SplitNotADirectoryError, SplitPermissionError, SplitFileExistsError,
                SplitInterruptedError):
    _public.__module__ = "varnock"
del _public
