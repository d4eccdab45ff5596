# Builds the module quillon with the project's CMake, for the interpreter
# that runs this file (pip's, or python3 -m build's), and nothing else of the
# tree: the module links the library in, so the wheel holds one file.
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

top = pathlib.Path(__file__).resolve().parent
# Its own folder, build-python/ beside CMake's build/ (or QUILLON_PYTHON_BUILD).
work = os.environ.get("QUILLON_PYTHON_BUILD", str(top / "build-python"))
os.makedirs(work, exist_ok=True)
version = re.search(r"project\(quillon VERSION (\d+\.\d+)", (top / "CMakeLists.txt").read_text()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        folder = pathlib.Path(self.build_temp).resolve() / "cmake"
        # The module is asked for by name: an interpreter without its headers
        # or numpy stops the build with CMake's reason instead of leaving it out.
        subprocess.run(["cmake", "-S", str(top), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release",
                        "-DQUILLON_TESTS=OFF", "-DQUILLON_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"],
                       check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        subprocess.run(["cmake", "--build", str(folder), "--target", "quillon_python", "-j", jobs], check=True)
        built = sorted((folder / "python").glob("quillon*.so"))
        if len(built) != 1:
            raise RuntimeError(f"CMake built {len(built)} modules in {folder / 'python'}, not one")
        into = pathlib.Path(self.get_ext_fullpath(ext.name))
        into.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], into)


setup(
    name="quillon",
    version=version,
    description="Resampling of high-resolution PCM through long linear-phase filters",
    long_description=(top / "docs" / "python.md").read_text() if (top / "docs" / "python.md").exists() else "",
    long_description_content_type="text/markdown",
    python_requires=">=3.10",
    install_requires=["numpy"],
    ext_modules=[Extension("quillon", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": work}, "egg_info": {"egg_base": work}},
    zip_safe=False,
)
