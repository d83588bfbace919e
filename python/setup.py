"""Builds the extension mox._mox from the binding and the library's own
sources (../lib), with pybind11's setuptools helpers.  CMake builds the same
extension for the tests (CMakeLists.txt beside this file)."""
import os
import pathlib
import re

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
LIB = ROOT / "lib"

if not (LIB / "mox.h").is_file():
    raise SystemExit("the library sources (%s) are missing: build from a libmox source tree" % LIB)

# One version for the library and the package: the CMake project's.
VERSION = re.search(r"project\(mox VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)

# setuptools takes only paths relative to this directory.
BINDING = sorted("src/" + p.name for p in (HERE / "src").glob("*.cpp"))

# MOX_SHARED_LIBRARY_DIR=DIR links the extension with the shared library
# libmox.so in DIR (a distribution's build, whose package depends on the
# library's); otherwise the library's sources are compiled into it.
SHARED_DIR = os.environ.get("MOX_SHARED_LIBRARY_DIR")
if SHARED_DIR:
    extension = Pybind11Extension(
        "mox._mox", BINDING, include_dirs=["../lib"], cxx_std=20,
        library_dirs=[SHARED_DIR], libraries=["mox"],
    )
else:
    extension = Pybind11Extension(
        "mox._mox",
        BINDING + sorted("../lib/" + p.relative_to(LIB).as_posix() for p in LIB.rglob("*.cpp")),
        include_dirs=["../lib"],
        cxx_std=20,
    )

setup(
    version=VERSION,
    packages=["mox"],
    package_data={"mox": ["py.typed", "*.pyi"]},
    ext_modules=[extension],
    cmdclass={"build_ext": build_ext},
    zip_safe=False,
)
