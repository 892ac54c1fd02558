"""Builds the wheel through the project's CMake files, for the interpreter
that runs the build. CMake alone knows what is compiled and where it goes:
this configures a build without tests, builds it and installs its "python"
component (the modules and their stubs) into the wheel's folder. The
metadata, and the collect command, are in pyproject.toml."""
import os
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
# The command's manual page and bash completion, which the CMake build
# writes from its parser: installed by CMake's "docs" component here, and
# from here into the wheel's data, which pip puts under the venv's share/.
DOCS = os.path.join("build-setuptools", "docs")
DOC_FILES = [("share/man/man1", "corvanta-collect.1"),
             ("share/bash-completion/completions", "corvanta-collect")]


class CompiledDistribution(Distribution):
    """Holds compiled modules, though it lists no Extension: the wheel is
    then tagged for this interpreter and platform, and installed to platlib."""

    def has_ext_modules(self):
        return True


class BuildWithCMake(build_ext):
    def run(self):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        # The site folder "." is the top of the install prefix, as a wheel
        # holds its modules.
        configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DPYTHON3=ON",
                     "-DPython3_EXECUTABLE=" + sys.executable, "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_TESTING=OFF", "-DPY_SITE=.", "-DCOLLECT_NAME=corvanta-collect"]
        jobs = str(self.parallel or os.cpu_count() or 1)
        install = ["cmake", "--install", build_dir, "--component", "python",
                   "--prefix", os.path.abspath(self.build_lib)]
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build_dir, "-j", jobs])
        subprocess.check_call(install)
        subprocess.check_call(["cmake", "--install", build_dir, "--component", "docs",
                               "--prefix", os.path.abspath(DOCS)])


setup(
    distclass=CompiledDistribution,
    cmdclass={"build_ext": BuildWithCMake},
    data_files=[(folder, [os.path.join(DOCS, folder, name)]) for folder, name in DOC_FILES],
    # Not build/: that is the Python 2.7 CMake build folder.
    options={"build": {"build_base": "build-setuptools"}},
)
