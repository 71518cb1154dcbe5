"""Every parameter of every public function, constructor and method, given each awkward value:
the frame refuses what its check refuses with its own TypeError (and the subclass note), and
whatever it lets through ends as the Python rendering ends, or in a documented error."""

import pytest

import surface
from qen.domain.crypto_layer import _frame_probe as probe

ENTRIES = surface.all_entries()


def check_bad_values(entry):
    """Mismatches for every parameter of `entry` and every value of BAD_VALUES."""
    problems = []
    base = entry.base()
    for p in entry.params:
        for label, value in surface.BAD_VALUES.items():
            kwargs = dict(base, **{p.name: value})
            where = f"{entry.key}({p.name}={label})"
            outcomes = [surface.call(entry, kwargs, positional=pos) for pos in (False, True)]
            result, error = outcomes[0]
            if surface.describe(*outcomes[1]) != surface.describe(result, error):
                problems.append((where, "positional and keyword calls differ", outcomes))
            if surface.frame_refuses(p, value):
                subclass = isinstance(value, {"str": str, "bytes": bytes, "dict": dict, "int": int}[p.kind])
                if type(error) is not TypeError or str(error) != surface.type_error_text(p, value):
                    problems.append((where, "expected the frame's TypeError", surface.describe(result, error)))
                elif bool(getattr(error, "__notes__", None)) != subclass:
                    problems.append((where, "subclass note", getattr(error, "__notes__", None)))
                continue
            expected = surface.reference_outcome(entry, kwargs)
            if expected is not None:
                if surface.describe(result, error) != expected:
                    problems.append((where, surface.describe(result, error), "Python gives", expected))
            elif error is not None and not surface.documented(entry, error):
                problems.append((where, "undocumented error", surface.describe(result, error)))
    return problems


@pytest.mark.parametrize("entry", ENTRIES, ids=[e.key for e in ENTRIES])
def test_bad_values_give_the_frame_error_or_the_python_outcome(entry):
    with surface.deterministic():
        assert check_bad_values(entry) == []


@pytest.mark.parametrize("entry", ENTRIES, ids=[e.key for e in ENTRIES])
def test_base_arguments_succeed_and_error_rows_fail_as_documented(entry):
    with surface.deterministic():
        base = entry.base()
        result, error = surface.call(entry, base)
        if surface.complete(entry.module):
            assert error is None, (entry.key, surface.describe(result, error))
        for change in [{}] + entry.errors:
            kwargs = dict(base, **change)
            result, error = surface.call(entry, kwargs)
            expected = surface.reference_outcome(entry, kwargs)
            if expected is not None:
                assert surface.describe(result, error) == expected, (entry.key, change)
            assert error is None or surface.documented(entry, error), (entry.key, change, error)


def test_introspection_reaches_constructors_methods_and_class_methods():
    found = {e.qualname: e for e in surface.entries("_frame_probe", probe)}
    assert {"Counter", "Counter.add", "Counter.create", "three", "echo_int"} <= set(found)
    assert [(p.name, p.kind, p.has_default) for p in found["Counter"].params] == [("start", "int", True)]
    assert [(p.name, p.kind) for p in found["Counter.add"].params] == [("step", "int")]
    assert found["Counter.create"].target()(5).value == 5
    assert [(p.kind, p.accepts_none) for p in found["echo_optional_dict"].params] == [("dict", True)]
    assert found["Counter.add"].target()(2) == 2


def test_every_module_of_the_layer_is_covered_once_built():
    for name in surface.present_modules():
        assert surface.entries(name), f"{name} has no public callable"
    assert "digest_kernel" in surface.present_modules()
