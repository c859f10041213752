"""What the package's tests share: the folder pytest works in, and a local Dask cluster."""

from __future__ import annotations

import pathlib
import shutil

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def pytest_configure(config: pytest.Config) -> None:
    # pytest makes --basetemp but not the folder it is in: this suite may start before any other
    # test of the build has made the build's scratch folder
    basetemp = config.getoption("basetemp")
    if basetemp:
        pathlib.Path(basetemp).resolve().parent.mkdir(parents=True, exist_ok=True)


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    # a passing run's folders go, as the other suites' do: the builds' suites run side by side and
    # their meshes would fill a small disk; a failing run's stay to be looked at
    basetemp = session.config.getoption("basetemp")
    if basetemp and exitstatus == 0:
        shutil.rmtree(basetemp, ignore_errors=True)


@pytest.fixture(scope="module")
def cluster():
    from dask.distributed import LocalCluster

    # the workers, processes of their own started with this one's path, import the recipe's module
    with pytest.MonkeyPatch.context() as patch:
        patch.syspath_prepend(str(ROOT / "examples" / "dask"))
        with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None) as local:
            yield local
