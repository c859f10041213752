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

import json
import os
import pathlib
# Tuple: the results' hints are read with this module's names
from typing import Callable, Dict, Iterable, List, Optional, Tuple

from ._calls import _STATUS_FINDINGS, _call
from ._library import PathLike, _decode, _encode, _lib, _word
from ._types import (
    Check,
    Finding,
    Progress,
    SplitError,
    SplitFileExistsError,
    SplitFileNotFoundError,
    SplitInterruptedError,
    SplitIsADirectoryError,
    SplitNotADirectoryError,
    SplitPermissionError,
    Tile,
    TileCheck,
    VarnockWarning,
)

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

__version__: str = _lib.varnock_version().decode("ascii")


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
