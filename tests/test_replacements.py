"""Which replacements a later call honours, beyond the module globals the other tests replace.

Each row is a change a caller can make to something the layer reads (a module's class, a
metaclass, a class whose internals a native path stands for, a reloaded layer module), a call,
the undo, and the same call again.  Both calls must give what the plain-Python rendering in
tests/reference gives under the same change, and after the undo the native path must be taken
again: no native path of any module may decline during that call.
"""
import abc
import hashlib
import importlib
import logging
import pathlib
import subprocess
import sys
import types
import uuid
from dataclasses import dataclass
from typing import Callable

import pytest
from cryptography.hazmat.primitives.ciphers import algorithms
from outcomes import outcome
from reference import anchor_reader as ref_anchor_reader
from reference import digest_kernel as ref_digest_kernel
from reference import lane_cipher as ref_lane_cipher
from reference import lore_protect as ref_lore_protect
from reference import memo_scramble as ref_memo_scramble
from reference import site_seal as ref_site_seal

import qen.domain.crypto_layer as package
from qen.domain.crypto_layer import _frame_probe as probe
from qen.domain.crypto_layer import anchor_reader, digest_kernel, lane_cipher, lore_protect
from qen.domain.crypto_layer import memo_scramble, site_seal
from qen.models.cognition_model import CognitionRule

KEY = "ab" * 32
SALTS = {f"salt{i}": i + 2 for i in range(1, 11)}


def refuse_aes(call):
    """A metaclass __call__ that refuses to make AES keys and makes every other class as before."""

    def __call__(cls, *args, **kwargs):
        if cls is algorithms.AES:
            raise ValueError("AES refused by policy")
        return call(cls, *args, **kwargs)

    return __call__


class FakeDigest:
    def __init__(self, data):
        self.data = data

    def hexdigest(self):
        return "0" * 64


class HashlibSub(types.ModuleType):
    """hashlib's class, changed: its sha256 answers with another digest."""

    @property
    def sha256(self):
        return FakeDigest


class PackageSub(types.ModuleType):
    """The package's class, changed: its sha256_hash answers "F" * 64."""

    @property
    def sha256_hash(self):
        return lambda text: "F" * 64


class RefusingMeta(abc.ABCMeta):
    __call__ = refuse_aes(abc.ABCMeta.__call__)


def set_class(obj, cls):
    def change():
        original = obj.__class__
        obj.__class__ = cls
        return lambda: setattr(obj, "__class__", original)

    return change


def set_attribute(owner, name, value):
    def change():
        had = name in vars(owner)
        original = vars(owner).get(name)
        setattr(owner, name, value)

        def undo():
            if had:
                setattr(owner, name, original)
            else:
                delattr(owner, name)

        return undo

    return change


def refuse_aes_on_abcmeta():
    return set_attribute(abc.ABCMeta, "__call__", refuse_aes(type.__call__))()


def cache_that_enables_everything():
    return set_attribute(logging.Logger, "_cache", property(lambda self: {10: True, 20: True}))()


def fixed_uuid():
    return set_attribute(uuid.UUID, "__new__", staticmethod(lambda cls, *a, **k: "fixed-id"))()


def fake_digest_then_reload():
    """site_seal's sha256_hash replaced, then the module reloaded on both sides."""
    originals = [(module, module.sha256_hash) for module in (site_seal, ref_site_seal)]
    for module, _ in originals:
        module.sha256_hash = lambda text: "F" * 64
        importlib.reload(module)

    def undo():  # nothing to undo once reloading has bound the originals again
        for module, original in originals:
            module.sha256_hash = original

    return undo


def logged(module, fn, *args):
    """What fn(*args) gives, with the records module.logger passed on (its level is WARNING,
    so a debug record is normally dropped)."""
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))

    handler = Keep()
    module.logger.addHandler(handler)
    try:
        return outcome(fn, *args), records
    finally:
        module.logger.removeHandler(handler)


def unit_id(module):
    rule = CognitionRule(rule_id="r", rule_type="contact", info_type="手机号", info_owner="agent",
                         content="13800138000")
    unit_id = module.LoreProtector(dict(SALTS)).encrypt(rule).unit_id
    # The undone call makes a random identifier: only its form can be compared.
    return unit_id if unit_id == "fixed-id" else ("random", len(unit_id), unit_id.count("-"))


def unit_id_outcome(module):
    return outcome(unit_id, module)


@dataclass
class Row:
    change: Callable[[], Callable[[], None]]  # makes the change, returns its undo
    call: Callable[[object], object]  # the call on one side (native module or reference)
    native: object
    reference: object


ROWS = {
    "hashlib's class": Row(set_class(hashlib, HashlibSub),
                           lambda m: outcome(m.sha256_hash, "abc"),
                           digest_kernel, ref_digest_kernel),
    "the package's class": Row(set_class(package, PackageSub),
                               lambda m: outcome(m.generate_memo_scramble, "t", "o",
                                                 site_seal="s", weight_param=1234, salts=SALTS),
                               memo_scramble, ref_memo_scramble),
    "ABCMeta.__call__": Row(refuse_aes_on_abcmeta,
                            lambda m: outcome(m.encrypt_with_lane_cipher, "text", KEY),
                            lane_cipher, ref_lane_cipher),
    "AES's metaclass": Row(set_class(algorithms.AES, RefusingMeta),
                           lambda m: outcome(m.encrypt_with_lane_cipher, "text", KEY),
                           lane_cipher, ref_lane_cipher),
    "Logger._cache": Row(cache_that_enables_everything,
                         lambda m: logged(m, m.parse_root_key, "no-weight"),
                         anchor_reader, ref_anchor_reader),
    "UUID.__new__": Row(fixed_uuid, unit_id_outcome, lore_protect, ref_lore_protect),
    "reload": Row(fake_digest_then_reload,
                  lambda m: outcome(m.generate_site_seal, "CPU", "DISK", dict(SALTS)),
                  site_seal, ref_site_seal),
}


# Deleting a replaced __new__ cannot give a class back the instance-creation slot it had: the
# interpreter keeps calling __new__ through the MRO, and object.__new__ then refuses UUID's
# arguments.  Python fails from then on, and so must the layer; the row runs in a process of
# its own, and its native path rightly stays declined.
OWN_PROCESS = {"UUID.__new__"}


def run_row(name):
    row = ROWS[name]
    # The two anchor_reader loggers drop debug records, as a production logger does.
    loggers = [anchor_reader.logger, ref_anchor_reader.logger]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.WARNING)
    try:
        row.call(row.native), row.call(row.reference)  # warm: caches filled, native path taken
        undo = row.change()
        try:
            changed = row.call(row.native), row.call(row.reference)
        finally:
            undo()
        assert changed[0] == changed[1]
        before = probe.declined()
        restored = row.call(row.native)
        resumed = probe.declined() == before
        assert restored == row.call(row.reference)
        assert resumed != (name in OWN_PROCESS), "the native path after the undo"
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)


@pytest.mark.parametrize("name", ROWS)
def test_a_replacement_is_honoured_and_its_undo_resumes_the_native_path(name):
    if name not in OWN_PROCESS:
        run_row(name)
        return
    here = pathlib.Path(__file__).resolve().parent
    child = subprocess.run([sys.executable, "-c", f"import test_replacements as t; t.run_row({name!r})"],
                           cwd=here, capture_output=True, text=True)
    assert child.returncode == 0, child.stderr
