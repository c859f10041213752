"""The wheel's build: pyproject.toml holds the package's metadata; this makes
the wheel platform-specific, as the library inside it is.

The wheel is platlib (Root-Is-Purelib: false: the distribution counts as one
with compiled code) and tagged py3-none-PLATFORM with the platform of
setup.cfg's [bdist_wheel] plat_name, which scripts/wheel.sh writes: one wheel
for every Python 3 (the package calls the library through ctypes), installed
only where its library loads."""

from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel


class LibraryDistribution(Distribution):
    def has_ext_modules(self) -> bool:
        return True


class PlatformWheel(bdist_wheel):
    def get_tag(self):
        return "py3", "none", self.plat_name.replace("-", "_").replace(".", "_")


setup(distclass=LibraryDistribution, cmdclass={"bdist_wheel": PlatformWheel})
