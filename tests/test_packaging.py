"""Packaging as users install it: `pip install .`, a wheel built from the sdist and the repaired wheel
that `make wheel` leaves in dist/ each install into a clean virtual environment and work outside
the source tree, console command included.

Building twice takes a few minutes, so the build test runs when QEN_PACKAGING_TEST=1 (CI's first
stage sets it).  The repaired wheel is checked when QEN_WHEELHOUSE names the folder `make wheel`
wrote it to (CI's wheel stage sets it to dist).  Elsewhere both are skipped."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import venv
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

builds_the_package = pytest.mark.skipif(
    not os.environ.get("QEN_PACKAGING_TEST"),
    reason="builds the package twice; set QEN_PACKAGING_TEST=1 (CI does)",
)
WHEELHOUSE = os.environ.get("QEN_WHEELHOUSE")
ROOT_KEY = "Qk7vR2mX9pLs4TnW_1733985296417583"
CONTENT = "13800138000"


def run(*args, cwd, env=None):
    return subprocess.run([str(a) for a in args], cwd=cwd, env=env, check=True,
                          capture_output=True, text=True, timeout=900)


def fresh_venv(path):
    venv.EnvBuilder(with_pip=True, clear=True).create(path)
    return path / "bin" / "python"


def extension_modules():
    """The extension modules the package ships: the qen_module() lines of the build, less the
    test-only ones."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return sorted(set(re.findall(r"^\s*qen_module\((\w+)", text, re.M)) - {"_frame_probe"})


def record_round_trip(cli, workdir):
    """Stores one record in a record book of its own with the command line tool and finds it
    again, as a user would (the root key from the environment): the content found is returned."""
    book = pathlib.Path(tempfile.mkdtemp(dir=workdir)) / "records.db"  # one per installation
    env = dict(os.environ, QEN_ROOT_KEY=ROOT_KEY, QEN_CRYPTO_DB=str(book))
    record = ("--type", "手机号", "--owner", "agent-7")
    run(cli, "store", *record, "--content", CONTENT, cwd=workdir, env=env)
    return run(cli, "find", *record, cwd=workdir, env=env).stdout.rstrip("\n")


def check_installed(python, workdir):
    """The installed package works from a folder that has no source tree in it: every extension
    module imports from the environment, the console command runs and a record goes round."""
    bindir = python.parent
    modules = extension_modules()
    out = run(python, "-c",
              "import importlib, sys, qen.domain.crypto_layer as p; print(p.sha256_hash('abc')); "
              "[print(importlib.import_module(p.__name__ + '.' + m).__file__) for m in sys.argv[1:]]",
              *modules, cwd=workdir).stdout.split("\n")
    assert out[0] == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    files = [pathlib.Path(f) for f in out[1:-1]]
    assert [f.name.split(".")[0] for f in files] == modules
    for f in files:
        assert f.is_relative_to(python.parent.parent) and f.suffix in (".so", ".pyd"), f
    assert "store" in run(bindir / "qen-crypto", "--help", cwd=workdir).stdout
    host = json.loads(run(bindir / "qen-crypto", "host", "--json", cwd=workdir).stdout)
    assert set(host) >= {"cpu_serial", "disk_id", "motherboard_serial"}
    assert record_round_trip(bindir / "qen-crypto", workdir) == CONTENT
    run(python, "-m", "qen.domain.crypto_layer", "--help", cwd=workdir)


@builds_the_package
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
    # Nothing but the project's own files: a stray file in the tree (an empty `fifo` once)
    # must not ship.
    tracked = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True)
    if tracked.returncode == 0:
        with tarfile.open(sdist) as tar:
            files = {m.name.split("/", 1)[1] for m in tar.getmembers() if m.isfile()}
        assert files - set(tracked.stdout.split("\n")) == {"PKG-INFO"}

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


def resolved_libraries(library, cwd):
    """ldd's view of a shared library: {needed name: the file the loader picks}."""
    out = run("ldd", library, cwd=cwd).stdout
    return {m[1]: m[2] for m in re.finditer(r"^\s*(\S+) => (\S+)", out, re.M)}


@pytest.mark.skipif(not WHEELHOUSE, reason="checks the wheel `make wheel` repaired; "
                                           "set QEN_WHEELHOUSE=dist (CI's wheel stage does)")
@pytest.mark.skipif(not shutil.which("ldd"), reason="needs ldd")
def test_repaired_wheel_carries_its_own_libcrypto(tmp_path):
    (wheel,) = pathlib.Path(WHEELHOUSE).resolve().glob("*-manylinux_*.whl")
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
    bundled = [n for n in names if re.fullmatch(r"[^/]+\.libs/libcrypto[^/]*\.so[.\d]*", n)]
    assert len(bundled) == 1, names
    libs_folder = bundled[0].split("/")[0]

    workdir = tmp_path / "elsewhere"
    workdir.mkdir()
    python = fresh_venv(tmp_path / "venv")
    run(python, "-m", "pip", "install", "--quiet", wheel, cwd=workdir)
    check_installed(python, workdir)

    site = pathlib.Path(run(python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))",
                            cwd=workdir).stdout.strip())
    own = (site / libs_folder).resolve()
    modules = sorted((site / "qen" / "domain" / "crypto_layer").glob("*.so"))
    assert [m.name.split(".")[0] for m in modules] == extension_modules()
    # A module that calls no libcrypto function does not list it at all; every one that does
    # must find the bundled copy, whatever libcrypto the system has.
    needing = []
    for module in modules:
        crypto = {name: path for name, path in resolved_libraries(module, workdir).items()
                  if name.startswith("libcrypto")}
        for path in crypto.values():
            assert pathlib.Path(path).resolve().parent == own, (module.name, path)
        if crypto:
            needing.append(module.name.split(".")[0])
    assert "digest_kernel" in needing, needing
