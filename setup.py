"""The Python package tolvane, built by the project's CMake build:

    python3 -m pip install --no-build-isolation .

needs cmake, g++, python3-dev and pybind11-dev (and python3-numpy to use
it); nothing is fetched.
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(HERE, "CMakeLists.txt")) as f:
        return re.search(r"project\(tolvane VERSION ([0-9.]+)", f.read()).group(1)


class cmake_build(build_ext):
    """Builds the extension module with CMake, for the Python running pip."""

    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.run(
            ["cmake", "-S", HERE, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
             "-DTOLVANE_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
        subprocess.run(["cmake", "--build", build, "--target", "_tolvane", "-j", jobs], check=True)
        built = os.path.join(build, "python", "tolvane", os.path.basename(self.get_ext_filename(ext.name)))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="tolvane",
    version=version(),
    description="Universal kriging of PLSS section responses onto target points, bit for bit as tolvane",
    license="MIT",
    python_requires=">=3.9",
    install_requires=["numpy"],
    packages=["tolvane"],
    package_dir={"": "python"},
    package_data={"tolvane": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("tolvane._tolvane", sources=[])],
    cmdclass={"build_ext": cmake_build},
    zip_safe=False,
)
