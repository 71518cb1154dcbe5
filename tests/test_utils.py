import pytest

from qen.domain.crypto_layer.utils import safe_int


@pytest.mark.parametrize(
    "text, value",
    [("0", 0), ("7", 7), ("00012", 12), ("17000000000001234567", 17000000000001234567), (" 42 ", 42), ("-5", -5), ("1_000", 1000)],
)
def test_safe_int_accepts_what_int_accepts(text, value):
    assert safe_int(text) == value == int(text)


@pytest.mark.parametrize("text", ["", "abc", "12a", "1.5", "_1", "1__0", "0x10"])
def test_safe_int_refuses_other_texts_with_value_error(text):
    with pytest.raises(ValueError):
        safe_int(text)


@pytest.mark.parametrize("value", [None, 5, b"5", 5.0])
def test_safe_int_refuses_non_texts(value):
    with pytest.raises(TypeError, match="safe_int"):
        safe_int(value)
