"""Packaging as users install it: `pip install .` and a wheel built from the sdist both install into
a clean virtual environment and work outside the source tree, console command included.

Building twice takes a few minutes, so this runs when QEN_PACKAGING_TEST=1 (CI's first stage
sets it); elsewhere it is skipped."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import venv
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(
    not os.environ.get("QEN_PACKAGING_TEST"),
    reason="builds the package twice; set QEN_PACKAGING_TEST=1 (CI does)",
)


def run(*args, cwd, env=None):
    return subprocess.run([str(a) for a in args], cwd=cwd, env=env, check=True,
                          capture_output=True, text=True, timeout=900)


def fresh_venv(path):
    venv.EnvBuilder(with_pip=True, clear=True).create(path)
    return path / "bin" / "python"


def check_installed(python, workdir):
    """The installed package works from a folder that has no source tree in it."""
    bindir = python.parent
    out = run(python, "-c",
              "import qen.domain.crypto_layer as p, sys; print(p.__file__); "
              "print(p.sha256_hash('abc'))", cwd=workdir).stdout.split()
    assert not out[0].startswith(str(ROOT / "src"))
    assert out[1] == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    assert "store" in run(bindir / "qen-crypto", "--help", cwd=workdir).stdout
    host = json.loads(run(bindir / "qen-crypto", "host", "--json", cwd=workdir).stdout)
    assert set(host) >= {"cpu_serial", "disk_id", "motherboard_serial"}
    run(python, "-m", "qen.domain.crypto_layer", "--help", cwd=workdir)


def test_sdist_wheel_and_pip_install(tmp_path):
    # The wheel is built from the sdist, so the sdist must hold everything the build needs.
    build_python = pathlib.Path(sys.executable)
    sdist_dir = tmp_path / "sdist"
    run(build_python, "-c",
        f"import scikit_build_core.build as b; print(b.build_sdist({str(sdist_dir)!r}))", cwd=ROOT)
    (sdist,) = sdist_dir.glob("*.tar.gz")
    with tarfile.open(sdist) as tar:
        names = tar.getnames()
    assert any(n.endswith("src/frame/frame.hpp") for n in names)
    assert not any("/build/" in n or "/.venv" in n for n in names)

    wheel_dir = tmp_path / "wheels"
    run(build_python, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-w", wheel_dir,
        sdist, cwd=tmp_path)
    (wheel,) = wheel_dir.glob("*.whl")
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
    package = "qen/domain/crypto_layer/"
    libraries = [n for n in names if n.startswith(package) and n.endswith(".so")]
    stubs = {n[len(package):-4] for n in names if n.startswith(package) and n.endswith(".pyi")}
    assert libraries and package + "py.typed" in names
    assert {"qen/core/py.typed", "qen/models/py.typed"} <= set(names)  # typed reference components
    assert {n[len(package):].split(".")[0] for n in libraries} <= stubs
    assert not any(n.endswith((".cpp", ".hpp")) for n in names)
    assert not any("_frame_probe" in n for n in names)

    # Each library exports nothing but its PyInit_ function.
    if shutil.which("nm"):
        with zipfile.ZipFile(wheel) as zf:
            zf.extractall(tmp_path / "unpacked", members=libraries)
        for lib in libraries:
            symbols = run("nm", "-D", "--defined-only", tmp_path / "unpacked" / lib,
                          cwd=tmp_path).stdout.split("\n")
            exported = {line.split()[-1] for line in symbols if line.strip()}
            name = pathlib.Path(lib).name.split(".")[0]
            assert exported == {f"PyInit_{name}"}, lib

    workdir = tmp_path / "elsewhere"
    workdir.mkdir()
    python = fresh_venv(tmp_path / "venv-wheel")
    run(python, "-m", "pip", "install", "--quiet", wheel, cwd=workdir)
    check_installed(python, workdir)

    python = fresh_venv(tmp_path / "venv-source")
    run(python, "-m", "pip", "install", "--quiet", "scikit-build-core>=0.10", cwd=workdir)
    run(python, "-m", "pip", "install", "--quiet", "--no-build-isolation", ROOT, cwd=workdir)
    check_installed(python, workdir)
