"""The .pyi stubs shipped next to each extension module must describe the real functions: the same
public names, parameters, defaults and annotation texts, so editors and type checkers cannot drift
from what the modules do."""

import ast
import importlib
import inspect
import pathlib
import subprocess
import sys

import pytest

import qen.domain.crypto_layer as pkg

PACKAGE_DIR = pathlib.Path(pkg.__file__).parent
STUBS = sorted(p for p in PACKAGE_DIR.glob("*.pyi") if p.stem != "__init__")


def is_native_function(value):
    # Each extension library readies its own copy of the function type.
    t = type(value)
    return t.__name__ == "function" and t.__module__ == "qen.domain.crypto_layer"


def stub_tree(path):
    return ast.parse(path.read_text(encoding="utf-8"), filename=str(path))


def native_members(module):
    """Public functions and classes defined by the module itself (not re-exported imports)."""
    out = {}
    for name, value in vars(module).items():
        if name.startswith("__"):
            continue
        if is_native_function(value) and value.__module__ == module.__name__:
            out[name] = value
        elif isinstance(value, type) and value.__module__ == module.__name__:
            out[name] = value
    return out


def stub_signature(node: ast.FunctionDef):
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = []
    for arg, default in zip(positional, defaults):
        annotation = ast.unparse(arg.annotation) if arg.annotation else None
        value = inspect.Parameter.empty if default is None else ast.literal_eval(default)
        params.append((arg.arg, annotation, value))
    returns = ast.unparse(node.returns) if node.returns else None
    return params, returns


def typed_dicts(tree):
    """The TypedDict classes a stub declares: names for typing only, absent at run time."""
    return {n.name for n in tree.body if isinstance(n, ast.ClassDef)
            and any(ast.unparse(b) == "TypedDict" for b in n.bases)}


def refines(stub_ann, real_ann, dicts):
    """Where the module's annotation text says only `tuple` or `dict`, or a dict whose keys are in
    fact fixed, the stub gives the exact type: Tuple[...], Dict[...] or a TypedDict."""
    if stub_ann is None or real_ann is None:
        return False
    if real_ann == "tuple":
        return stub_ann.startswith("Tuple[")
    if real_ann == "dict":
        return stub_ann.startswith("Dict[") or stub_ann in dicts
    return real_ann.startswith("Dict[") and stub_ann in dicts


def widened(stub_params, real_params, dicts=frozenset()):
    """The stub may spell a parameter whose default is None as `T | None` where the module's
    annotation text says `T`: type checkers need the None spelled out.  It may also give the
    exact type where the module's text is a bare tuple or dict (see refines)."""
    out = []
    for (name, ann, default), (_, real_ann, real_default) in zip(stub_params, real_params):
        if default is None and real_default is None and ann == f"{real_ann} | None":
            ann = real_ann
        elif refines(ann, real_ann, dicts):
            ann = real_ann
        out.append((name, ann, default))
    return out


def exact_result(stub_returns, real_returns, dicts):
    return real_returns if refines(stub_returns, real_returns, dicts) else stub_returns


def real_signature(fn):
    sig = inspect.signature(fn)
    params = [
        (p.name, None if p.annotation is inspect.Parameter.empty else p.annotation, p.default)
        for p in sig.parameters.values()
    ]
    returns = None if sig.return_annotation is inspect.Signature.empty else sig.return_annotation
    return params, returns


def functions_of(body):
    return {n.name: n for n in body if isinstance(n, ast.FunctionDef)}


def test_every_extension_module_has_a_stub():
    modules = {p.name.split(".")[0] for p in PACKAGE_DIR.iterdir() if p.suffix in (".so", ".pyd")}
    modules.discard("_frame_probe")
    assert modules, "no extension modules found"
    assert modules <= {p.stem for p in STUBS}
    assert (PACKAGE_DIR / "py.typed").exists()


@pytest.mark.parametrize("stub", STUBS, ids=lambda p: p.stem)
def test_stub_matches_the_module(stub):
    module = importlib.import_module(f"qen.domain.crypto_layer.{stub.stem}")
    tree = stub_tree(stub)
    stub_functions = functions_of(tree.body)
    dicts = typed_dicts(tree)
    stub_classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef) and n.name not in dicts}
    members = native_members(module)

    assert set(members) == set(stub_functions) | set(stub_classes), stub.name
    for name, fn in members.items():
        if isinstance(fn, type):
            continue
        stub_params, stub_returns = stub_signature(stub_functions[name])
        real_params, real_returns = real_signature(fn)
        stub_params = widened(stub_params, real_params, dicts)
        stub_returns = exact_result(stub_returns, real_returns, dicts)
        assert (stub_params, stub_returns) == (real_params, real_returns), f"{stub.stem}.{name}"

    for name, node in stub_classes.items():
        cls = members[name]
        if issubclass(cls, BaseException):
            continue
        methods = functions_of(node.body)
        real = {k: v for k, v in vars(cls).items() if is_native_function(v) or isinstance(v, classmethod)}
        assert set(real) == set(methods), f"{stub.stem}.{name}"
        for method_name, value in real.items():
            node_fn = methods[method_name]
            is_classmethod = isinstance(value, classmethod)
            decorators = {ast.unparse(d) for d in node_fn.decorator_list}
            assert ("classmethod" in decorators) == is_classmethod, f"{name}.{method_name}"
            fn = value.__func__ if is_classmethod else value
            stub_params, stub_returns = stub_signature(node_fn)
            real_params, real_returns = real_signature(fn)
            stub_params = widened(stub_params, real_params, dicts)
            stub_returns = exact_result(stub_returns, real_returns, dicts)
            if method_name == "__init__" and real_returns is None and stub_returns == "None":
                stub_returns = None  # what type checkers assume for __init__ anyway
            assert (stub_params, stub_returns) == (real_params, real_returns), \
                f"{stub.stem}.{name}.{method_name}"


# ----- type checkers --------------------------------------------------------------------------------

SOURCE = pathlib.Path(__file__).resolve().parent.parent / "src"
EXTENSION_MODULES = sorted(p.stem for p in STUBS)

# A caller of the installed package under `mypy --strict`: every result must come back with its
# exact type (a result typed Any would be reported where it is returned as str, int or bool), the
# typed dicts must refuse a key they do not have (otherwise the ignore comment would be unused, an
# error under --strict), and the application components of qen.core and qen.models must be typed
# (py.typed), or the hash service would be Any.
CLIENT = '''
from typing import Dict, Tuple

from qen.domain.crypto_layer.anchor_lockbox import decrypt_root_key_data
from qen.domain.crypto_layer.host_identity import get_hardware_collection_status
from qen.domain.crypto_layer.lore_protect import LoreProtector
from qen.domain.crypto_layer.memo_scramble import extract_account_password, generate_memo_scramble
from qen.domain.crypto_layer.memo_vault import MemoVault
from qen.domain.crypto_layer.site_seal import generate_site_seal_with_fallback
from qen.domain.crypto_layer.tally_maker import parse_weight_parameter


def disk_failed() -> bool:
    return get_hardware_collection_status()["disk"]["failed"]


def no_such_identifier() -> object:
    return get_hardware_collection_status()["disc"]  # type: ignore[typeddict-item]


def seal_parts(salts: Dict[str, int]) -> Tuple[str, str, str]:
    seal, account, password = generate_site_seal_with_fallback("cpu", "disk", salts)
    return seal, account, password


def account_part(key_n: str, salts: Dict[str, int]) -> str:
    return extract_account_password(key_n, salts)[0]


def key_n(salts: Dict[str, int]) -> str:
    return generate_memo_scramble("t", "o", site_seal=None, weight_param=None, salts=salts)


def recorded_host(data: str, key_2: str) -> str:
    return decrypt_root_key_data(data, key_2)["host_identity"]


def timestamp(weight: int) -> int:
    return parse_weight_parameter(weight)["timestamp_ms"]


def hashed_parts(unit: MemoVault) -> str:
    return unit.get_ciphertext_parts()["hardware_hash"] + unit.get_plaintext_parts()["info_type"]


def digest_of(protector: LoreProtector) -> str:
    return protector.hash_crypto.hash("text")
'''


def mypy(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=600)


def test_the_package_passes_mypy_strict(tmp_path):
    """The stubs themselves, the package's Python modules and the reference components."""
    package = SOURCE / "qen/domain/crypto_layer"
    files = sorted(str(p.relative_to(SOURCE)) for p in [*package.glob("*.pyi"), *package.rglob("*.py")])
    r = mypy("mypy", "--strict", "--explicit-package-bases", "--cache-dir", str(tmp_path / "cache"),
             *files, "qen/core", "qen/models", cwd=SOURCE)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"Success: no issues found in {len(files) + 4} source files" in r.stdout


def test_a_strict_caller_of_the_installed_package(tmp_path):
    (tmp_path / "client.py").write_text(CLIENT, encoding="utf-8")
    r = mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "client.py", cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def test_stubtest_against_the_built_modules(tmp_path):
    # Run outside the source tree, so that the installed modules and their stubs are compared.
    modules = [f"qen.domain.crypto_layer.{name}" for name in EXTENSION_MODULES]
    r = mypy("mypy.stubtest", *modules, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"Success: no issues found in {len(modules)} modules" in r.stdout
