"""Every extension module is in the package as a compiled library of this interpreter and imports on
its own in a fresh interpreter, whatever was imported before it: what an installed wheel must give
on any platform, and the first thing a new compiler or a wheel repair can break."""

import importlib.machinery
import pathlib
import subprocess
import sys

import pytest

import qen.domain.crypto_layer as pkg
import surface

PACKAGE_DIR = pathlib.Path(pkg.__file__).parent


def test_the_package_holds_every_module_as_a_library_of_this_interpreter():
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    libraries = {p.name.split(".")[0]: p.name for p in PACKAGE_DIR.iterdir()
                 if p.name.endswith(suffixes) and p.name.split(".")[0] != "_frame_probe"}
    assert set(libraries) == set(surface.MODULE_NAMES)


@pytest.mark.parametrize("name", surface.MODULE_NAMES)
def test_module_imports_alone_in_a_fresh_interpreter(name, tmp_path):
    full = f"{surface.PACKAGE}.{name}"
    code = ("import importlib, sys; m = importlib.import_module(sys.argv[1]); "
            "print(m.__name__, m.__spec__.origin, sep='\\n')")
    # Run from an empty folder so that nothing but the installed package can be found.
    done = subprocess.run([sys.executable, "-c", code, full], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    module_name, origin = done.stdout.splitlines()
    assert module_name == full
    assert pathlib.Path(origin).parent == PACKAGE_DIR
    assert origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
