"""The Python package zubo, built by setuptools for `pip install .`.

The compiled module zubo._zubo is the binding (python/zubo_module.cpp)
compiled together with the library's own sources, so the package needs
nothing beside itself, as the module CMake builds links the static library.
Which sources make the library, and the version, are read from the files
CMake reads them from (CMakeLists.txt, include/zubo/version.h), so the two
builds cannot disagree.  Only the public interface is exported from the
module: ZUBO_API is defined empty, and pybind11 hides everything else.
"""

import os
import re
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension
from setuptools import setup

ROOT = Path(__file__).resolve().parent


def version():
    header = (ROOT / "include" / "zubo" / "version.h").read_text()
    parts = [re.search(r"#define ZUBO_VERSION_%s (\d+)" % part, header).group(1) for part in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


def library_sources():
    """The sources of the library's objects, as CMakeLists.txt lists them."""
    listed = re.search(r"add_library\(zubo_objects OBJECT(.*?)\)", (ROOT / "CMakeLists.txt").read_text(), re.S)
    sources = listed.group(1).split()
    missing = [s for s in sources if not (ROOT / s).is_file()]
    if not sources or missing:
        raise RuntimeError("CMakeLists.txt does not list the library's sources as expected: %r" % (missing or sources))
    return sources


# Sources compile on every core; ZUBO_SETUP_JOBS sets how many.
ParallelCompile("ZUBO_SETUP_JOBS", default=0).install()

# setuptools wants paths relative to the project.
os.chdir(ROOT)

setup(
    name="zubo",
    version=version(),
    description="Compress and restore in a format fixed to the bit",
    long_description=(ROOT / "README.md").read_text(encoding="utf-8"),
    long_description_content_type="text/markdown",
    python_requires=">=3.10",
    packages=["zubo"],
    package_dir={"": "python"},
    package_data={"zubo": ["py.typed", "_zubo.pyi"]},
    ext_modules=[
        Pybind11Extension(
            "zubo._zubo",
            ["python/zubo_module.cpp", *library_sources()],
            include_dirs=[".", "include"],
            define_macros=[("ZUBO_API", ""), ("NDEBUG", None)],
            cxx_std=20,
            extra_compile_args=["-O3", "-pthread"],
            extra_link_args=["-pthread"],
        )
    ],
    zip_safe=False,
)
