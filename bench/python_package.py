"""The Python package built for the benchmarks: Release, in MOX_BUILD_DIR
(build-bench by default), against the Python that runs the benchmark."""
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def build_package():
    """The folder to put on sys.path (or PYTHONPATH) to import mox."""
    build = pathlib.Path(os.environ.get("MOX_BUILD_DIR", ROOT / "build-bench"))
    if not (build / "python" / "mox").is_dir():
        print("building the Python package (Release) in %s" % build, file=sys.stderr)
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DMOX_PYTHON=ON", "-DPython3_EXECUTABLE=" + sys.executable],
                       check=True, stdout=subprocess.DEVNULL)
    # Built every time: cheap when up to date, and never a stale module.
    subprocess.run(["cmake", "--build", str(build), "-j", "2", "--target", "mox_python"],
                   check=True, stdout=subprocess.DEVNULL)
    return build / "python"
