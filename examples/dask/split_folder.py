"""Splits every OBJ mesh of a folder over a Dask cluster: one task a mesh,
the results and the failures gathered.

    python3 split_folder.py MESHES [--out OUT] [--scheduler ADDRESS] [--cut] [--unit]

Each mesh's tile files go to a folder of its own, OUT/STEM/ (default: STEM/
beside the mesh), so that no mesh's tiles take another's place; meshes that
would share a folder are refused before anything is written. The paths are
made absolute here, before they go to the workers. Without --scheduler the
cluster is a local one of worker processes on this machine; with it, the
workers of that scheduler, each with the varnock package installed and the
meshes' folder at the same path. Prints a line a mesh, a failed one with its
reason; exits 1 when any failed.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
from typing import Dict, List, Optional

import varnock
from dask.distributed import Client, LocalCluster


def split_mesh(mesh: str, folder: str, cut: bool, unit: bool) -> List[str]:
    """One task: the mesh's tile files, in its folder; a failure is raised, and reaches the client
    whole (a varnock.SplitError pickles with its class, path and the files written)."""
    import varnock  # on the worker

    return [str(path) for path in varnock.split(mesh, out=folder, cut=cut, unit=unit)]


def split_folder(client: Client, meshes: str, out: Optional[str] = None, cut: bool = False,
                 unit: bool = False) -> List[Dict[str, object]]:
    """Every *.obj of the folder, a task each; the results in the meshes' order, each with the mesh, its
    tile files and None, or what failed: the error's class and text, and the files written before it.
    Raises ValueError, with nothing written, when two meshes would share a folder."""
    folders = varnock.tile_folders(sorted(pathlib.Path(meshes).glob("*.obj")), out=out)
    futures = [client.submit(split_mesh, str(mesh), str(folder), cut, unit, pure=False)
               for mesh, folder in folders.items()]
    results: List[Dict[str, object]] = []
    for mesh, future in zip(folders, futures):
        try:
            results.append({"mesh": str(mesh), "tiles": future.result(), "error": None})
        except Exception as error:  # noqa: BLE001 - every failure of a mesh is its result
            written = [str(path) for path in getattr(error, "written", [])]
            results.append({"mesh": str(mesh), "tiles": written, "error": f"{type(error).__name__}: {error}"})
    return results


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Split a folder of OBJ meshes by UV tile over a Dask cluster.")
    parser.add_argument("meshes", help="the folder of the meshes")
    parser.add_argument("--out", help="the folder of the tile files, one folder a mesh (default: beside each)")
    parser.add_argument("--scheduler", help="the scheduler's address (default: a local cluster)")
    parser.add_argument("--cut", action="store_true", help="each file only its tile's faces")
    parser.add_argument("--unit", action="store_true", help="each file's coordinates moved into 0 to 1")
    args = parser.parse_args(argv)
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        client = Client(LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None))
    with client:
        try:
            results = split_folder(client, args.meshes, args.out, args.cut, args.unit)
        except ValueError as error:
            print(error, file=sys.stderr)
            return 2
    failed = 0
    for result in results:
        if result["error"]:
            failed += 1
            print(f"{result['mesh']}: FAILED: {result['error']}")
        else:
            print(f"{result['mesh']}: {len(result['tiles'])} tile files")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
