"""Small helpers shared by the crypto_layer modules."""

__all__ = ["safe_int"]


def safe_int(text: str) -> int:
    """Convert a decimal text to int, strictly.

    Accepts exactly what ``int(text)`` accepts for a text (surrounding blanks, a sign,
    underscores between digits) and raises ``ValueError`` for anything else; leading
    zeros are fine and long texts keep full precision. Non-text arguments raise
    ``TypeError``.
    """
    if not isinstance(text, str):
        raise TypeError(f"safe_int() argument must be str, not {type(text).__name__}")
    return int(text)
