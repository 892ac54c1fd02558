"""Builds the wheel through the project's CMake files, for the interpreter
that runs the build: CMake alone knows what is compiled, and this only
copies its modules and their stubs into the wheel. The metadata is in
pyproject.toml."""
import os
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
MODULES = ["corvanta", "quillery"]


class CMakeModule(Extension):
    """A module that the CMake build makes; it lists no sources here."""

    def __init__(self, name):
        Extension.__init__(self, name, sources=[])


class BuildWithCMake(build_ext):
    def run(self):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DPYTHON3=ON",
                     "-DPython3_EXECUTABLE=" + sys.executable, "-DCMAKE_BUILD_TYPE=Release"]
        jobs = str(self.parallel or os.cpu_count() or 1)
        make = ["cmake", "--build", build_dir, "-j", jobs, "--target"] + MODULES
        subprocess.check_call(configure)
        subprocess.check_call(make)
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        for ext in self.extensions:
            target = self.get_ext_fullpath(ext.name)
            folder = os.path.dirname(os.path.abspath(target))
            os.makedirs(folder, exist_ok=True)
            shutil.copyfile(os.path.join(build_dir, ext.name + suffix), target)
            # The stubs beside the module, where editors look, and as the
            # stub-only package <name>-stubs, the one place mypy looks for
            # the types of a lone installed module.
            stub = os.path.join(build_dir, ext.name + ".pyi")
            shutil.copyfile(stub, os.path.join(folder, ext.name + ".pyi"))
            stub_package = os.path.join(folder, ext.name + "-stubs")
            os.makedirs(stub_package, exist_ok=True)
            shutil.copyfile(stub, os.path.join(stub_package, "__init__.pyi"))


setup(
    ext_modules=[CMakeModule(name) for name in MODULES],
    cmdclass={"build_ext": BuildWithCMake},
    # Not build/: that is the Python 2.7 CMake build folder.
    options={"build": {"build_base": "build-setuptools"}},
)
