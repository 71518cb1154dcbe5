"""One command's run: what it gathers once and hands from step to step.

The host identifiers are collected here, once per command (Run.host), and nowhere else.  The
derivations every record command shares (root key material, site seal, derived credentials,
key N) are here too."""

from __future__ import annotations

import argparse
import contextlib
import secrets
import signal
import types
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from .reporting import Failure, Reporter, step
from .secret_input import ROOT_KEY, Secret, secret

IDENTIFIER_NAMES = types.MappingProxyType({"cpu_serial": "CPU serial", "disk_id": "disk ID",
                                          "motherboard_serial": "motherboard serial"})


class Run:
    """What one command gathers once and hands from step to step: the reporter, the root key
    material, the host identifiers, and the ids of the records it has saved so far (a failure
    after a commit names them)."""

    def __init__(self, args: argparse.Namespace, reporter: Reporter,
                 cleanup: contextlib.ExitStack,
                 emit: Optional[Callable[[Dict[str, Any]], None]] = None) -> None:
        self.args, self.reporter, self.cleanup = args, reporter, cleanup
        self.saved: List[int] = []
        self.answered = False  # the answer was written already (before a commit)
        self._emit = emit
        self._host: Optional[Dict[str, Any]] = None

    def answer(self, result: Dict[str, Any]) -> None:
        """Writes the command's answer now rather than after the command."""
        if self._emit is not None:
            self._emit(result)
        self.answered = True

    def secret(self, wanted: Secret) -> str:
        return secret(self.args, wanted, self.reporter)

    # ----- host identifiers ----------------------------------------------------------------------

    def host(self) -> Dict[str, Any]:
        """Collects the host identifiers once for the whole command.  For the rest of the command
        the layer's host_identity.get_hardware_info answers with this collection, so that
        get_host_identity, check_hardware_change and the status reuse it instead of running
        findmnt, df and their kin again (the module looks that name up at call time).

        Degraded identifiers are a warning where the binding to this host is made or checked
        (commands that set warn_degraded: store, check-host), elsewhere only with -v, and a
        refusal under --require-stable-host."""
        if self._host is not None:
            return self._host
        from qen.domain.crypto_layer import host_identity, sha256_hash

        with step("collect host identifiers"):
            triple = host_identity.get_hardware_info()
            cpu_serial, disk_id, motherboard_serial = triple
        original = host_identity.get_hardware_info

        def collected() -> Tuple[str, str, str]:
            return triple

        host_identity.get_hardware_info = collected
        self.cleanup.callback(setattr, host_identity, "get_hardware_info", original)

        identity: Optional[str]
        with step("collect host identifiers"):
            try:
                identity, refused = host_identity.get_host_identity(), None
            except host_identity.HardwareCollectionError as e:
                identity, refused = None, str(e)
            status = host_identity.get_hardware_collection_status()
        values = {"cpu_serial": cpu_serial, "disk_id": disk_id,
                  "motherboard_serial": motherboard_serial}
        degraded = [key for key, value in values.items() if value.endswith("_FAIL")]
        named = ", ".join(f"{IDENTIFIER_NAMES[k]} = {values[k]}" for k in degraded)
        if degraded and self.args.require_stable_host:
            raise Failure("collect host identifiers",
                          f"refused by --require-stable-host: degraded host identifiers: {named}")
        if degraded and (getattr(self.args, "warn_degraded", False) or self.args.verbose):
            self.reporter.warn("collect host identifiers",
                               f"degraded host identifiers (weaker bindings to this host): {named}")
        self._host = {
            **values,
            "status": status,
            "host_identity": identity,
            "host_identity_error": refused,
            # what a storage unit records as the host's hardware hash
            "hardware_hash": identity or sha256_hash(cpu_serial + disk_id + motherboard_serial),
            "degraded": degraded,
        }
        return self._host

    # ----- root key material --------------------------------------------------------------------

    def root_key(self) -> str:
        return self.secret(ROOT_KEY)

    def material(self, root_key: Optional[str] = None) -> Dict[str, Any]:
        """The root key split into personal key and weight parameter, and the ten salts."""
        from qen.domain.crypto_layer import anchor_reader, rolling_pepper, tally_maker

        generated = root_key is None and getattr(self.args, "generate", False)
        if generated:
            with step("generate root key"):
                personal_key = secrets.token_hex(8)
                weight_param = tally_maker.generate_weight_parameter()
                root_key = f"{personal_key}_{weight_param}"
        else:
            if root_key is None:
                root_key = self.root_key()
            with step("parse root key"):
                personal_key, weight_param = anchor_reader.parse_root_key(root_key)
                usable = weight_part_usable(root_key)
            if not usable:
                self.reporter.warn(
                    "parse root key",
                    "the root key has no usable weight part (PERSONALKEY_WEIGHT with an "
                    "underscore and digits); the default weight "
                    f"{anchor_reader.DEFAULT_WEIGHT_PARAM} is used")
        with step("derive salts"):
            salts = rolling_pepper.extract_rolling_peppers(personal_key, weight_param)
        return {"root_key": root_key, "generated": generated, "personal_key": personal_key,
                "weight_param": weight_param, "salts": salts}

    def seal(self, material: Dict[str, Any]) -> Tuple[str, str, str]:
        """The site seal of this host, with the account and password cut from it."""
        from qen.domain.crypto_layer import site_seal

        host = self.host()
        with step("site seal"):
            seal, account, password = site_seal.generate_site_seal_with_fallback(
                host["cpu_serial"], host["disk_id"], material["salts"])
        return seal, account, password

    def derive(self, info_type: str, owner: str,
               material: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        """Root key material, site seal and derived credentials of (type, owner) on this host."""
        from qen.domain.crypto_layer import access_minter

        if material is None:
            material = self.material()
        seal, seal_account, seal_password = self.seal(material)
        with step("derived credentials"):
            account, password = access_minter.generate_derived_credentials(
                info_type, owner, seal, material["weight_param"], material["salts"])
        return {**material, "site_seal": seal, "seal_account": seal_account,
                "seal_password": seal_password, "account": account, "password": password}


def key_n_of(info_type: str, owner: str, diffs: Sequence[Optional[str]],
             ext_fields: Optional[Dict[str, str]], d: Dict[str, Any]) -> str:
    """Key N of one record: its fields, the site seal and the root key material."""
    from qen.domain.crypto_layer import memo_scramble

    with step("key N"):
        return memo_scramble.generate_memo_scramble(
            info_type, owner, diffs[0], diffs[1], diffs[2], ext_fields, d["site_seal"],
            d["weight_param"], d["salts"])


def weight_part_usable(root_key: str) -> bool:
    """Whether parse_root_key takes the weight parameter from the root key rather than falling
    back to its default: there is an underscore and safe_int accepts the text after it."""
    from qen.domain.crypto_layer.utils import safe_int

    _, separator, weight_text = root_key.partition("_")
    if not separator:
        return False
    try:
        safe_int(weight_text)
    except ValueError:
        return False
    return True


class HeldInterrupts:
    """Holds Ctrl-C back from the start of a commit until the saved id is noted, so that an
    interrupt cannot fall between the two and leave a saved record reported as lost.  Outside
    the main thread it does nothing."""

    def __init__(self) -> None:
        self._previous: Any = None
        self._holding = False
        self._pending = False

    def start(self) -> None:
        def hold(signum: int, frame: Any) -> None:
            self._pending = True

        try:
            previous = signal.signal(signal.SIGINT, hold)
        except ValueError:  # not the main thread
            return
        if previous is signal.SIG_IGN:  # Ctrl-C is ignored here anyway
            signal.signal(signal.SIGINT, previous)
            return
        self._previous, self._holding = previous, True

    def stop(self) -> None:
        if self._holding:
            signal.signal(signal.SIGINT,
                          signal.SIG_DFL if self._previous is None else self._previous)
            self._holding = False
            if self._pending:
                self._pending = False
                raise KeyboardInterrupt
