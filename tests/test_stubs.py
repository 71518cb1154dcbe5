"""The .pyi stubs shipped next to each extension module must describe the real functions: the same
public names, parameters, defaults and annotation texts, so editors and type checkers cannot drift
from what the modules do."""

import ast
import importlib
import inspect
import pathlib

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


def widened(stub_params, real_params):
    """The stub may spell a parameter whose default is None as `T | None` where the module's
    annotation text says `T`: type checkers need the None spelled out."""
    out = []
    for (name, ann, default), (_, real_ann, real_default) in zip(stub_params, real_params):
        if default is None and real_default is None and ann == f"{real_ann} | None":
            ann = real_ann
        out.append((name, ann, default))
    return out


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
    stub_classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    members = native_members(module)

    assert set(members) == set(stub_functions) | set(stub_classes), stub.name
    for name, fn in members.items():
        if isinstance(fn, type):
            continue
        stub_params, stub_returns = stub_signature(stub_functions[name])
        real_params, real_returns = real_signature(fn)
        stub_params = widened(stub_params, real_params)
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
            stub_params = widened(stub_params, real_params)
            if method_name == "__init__" and real_returns is None and stub_returns == "None":
                stub_returns = None  # what type checkers assume for __init__ anyway
            assert (stub_params, stub_returns) == (real_params, real_returns), \
                f"{stub.stem}.{name}.{method_name}"
