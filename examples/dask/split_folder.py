"""Splits every OBJ mesh of a folder over a Dask cluster: one task a mesh,
the results and the failures gathered.

    python3 split_folder.py MESHES [--out OUT] [--scheduler ADDRESS] [--cut] [--unit]

Each mesh's tile files go to OUT/STEM/ (default: beside the mesh). Without
--scheduler the cluster is a local one of worker processes on this machine;
with it, the workers of that scheduler, each with the varnock package
installed and the meshes' folder at the same path. Prints a line a mesh;
exits 1 when any failed.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
from typing import Dict, List, Optional

from dask.distributed import Client, LocalCluster


def split_mesh(mesh: str, out: Optional[str], cut: bool, unit: bool) -> Dict[str, object]:
    """One task: the mesh's tile files, or what failed and what was written."""
    import varnock  # on the worker

    folder = str(pathlib.Path(out) / pathlib.Path(mesh).stem) if out else None
    try:
        tiles = varnock.split(mesh, out=folder, cut=cut, unit=unit)
        return {"mesh": mesh, "tiles": [str(path) for path in tiles], "error": None}
    except varnock.SplitError as error:
        return {"mesh": mesh, "tiles": [str(path) for path in error.written], "error": str(error)}
    except (OSError, ValueError) as error:
        return {"mesh": mesh, "tiles": [], "error": str(error)}


def split_folder(client: Client, meshes: str, out: Optional[str] = None, cut: bool = False,
                 unit: bool = False) -> List[Dict[str, object]]:
    """Every *.obj of the folder, a task each; the results in the meshes' order."""
    paths = sorted(str(path) for path in pathlib.Path(meshes).glob("*.obj"))
    futures = client.map(split_mesh, paths, out=out, cut=cut, unit=unit, pure=False)
    return client.gather(futures)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Split a folder of OBJ meshes by UV tile over a Dask cluster.")
    parser.add_argument("meshes", help="the folder of the meshes")
    parser.add_argument("--out", help="the folder of the tile files, one folder a mesh")
    parser.add_argument("--scheduler", help="the scheduler's address (default: a local cluster)")
    parser.add_argument("--cut", action="store_true", help="each file only its tile's faces")
    parser.add_argument("--unit", action="store_true", help="each file's coordinates moved into 0 to 1")
    args = parser.parse_args(argv)
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        client = Client(LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None))
    with client:
        results = split_folder(client, args.meshes, args.out, args.cut, args.unit)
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
