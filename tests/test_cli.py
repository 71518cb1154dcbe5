"""The qen-crypto command line tool, run as a user runs it: a subprocess per command."""

import json
import subprocess
import sys

import pytest

from qen.domain.crypto_layer import (access_minter, anchor_reader, host_identity, lane_cipher,
                                     memo_scramble, rolling_pepper, sha256_hash, site_seal)

ROOT_KEY = "Qk7vR2mX9pLs4TnW_1733985296417583"


def cli(*args):
    return subprocess.run([sys.executable, "-m", "qen.domain.crypto_layer", *args],
                          capture_output=True, text=True, timeout=120)


def cli_json(*args):
    r = cli(*args, "--json")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.fixture(scope="module")
def stored():
    return cli_json("store", "--root-key", ROOT_KEY, "--type", "手机号", "--owner", "agent-7",
                    "--content", "13800138000", "--diff1", "工作", "--ext", "city=上海",
                    "--ext", "note=a=b")


def test_store_walks_the_whole_road(stored):
    personal_key, weight = anchor_reader.parse_root_key(ROOT_KEY)
    salts = rolling_pepper.extract_rolling_peppers(personal_key, weight)
    cpu, disk, _ = host_identity.get_hardware_info()
    seal = site_seal.generate_site_seal_with_fallback(cpu, disk, salts)
    account, password = access_minter.generate_derived_credentials(
        "手机号", "agent-7", seal[0], weight, salts)
    key_n = memo_scramble.generate_memo_scramble(
        "手机号", "agent-7", "工作", None, None, {"city": "上海", "note": "a=b"}, seal[0], weight, salts)

    assert stored["root_key"] is None and stored["salts"] == salts
    assert stored["site_seal"]["site_seal"] == seal[0]
    assert stored["derived_credentials"] == {"extract_account": account, "extract_password": password}
    assert stored["key_n"] == key_n
    assert stored["ciphertext"] == lane_cipher.encrypt_with_lane_cipher("13800138000", key_n)
    assert stored["round_trip"] is True and stored["storage_unit_valid"] is True
    unit = stored["storage_unit"]
    assert list(unit) == ["info_type", "info_owner", "info_plaintext", "extract_account",
                          "extract_password", "hardware_hash", "key_version"]
    assert unit["info_plaintext"] == "13800138000"
    assert unit["extract_account"] == sha256_hash(account)
    assert unit["extract_password"] == sha256_hash(password)


def test_store_human_output_and_generated_root_key():
    r = cli("store", "--generate", "--type", "邮箱", "--owner", "agent", "--content", "a@b.c")
    assert r.returncode == 0, r.stderr
    lines = dict(line.split(":", 1) for line in r.stdout.splitlines() if ":" in line
                 and not line.startswith(" "))
    root_key = lines["new root key"].split()[0]
    personal_key, weight = anchor_reader.parse_root_key(root_key)
    assert len(personal_key) == 16 and len(str(weight)) == 16
    assert lines["round trip"].strip() == "ok"
    assert '"info_type": "邮箱"' in r.stdout


def test_query_and_decrypt(stored):
    personal_key, weight = anchor_reader.parse_root_key(ROOT_KEY)
    salts = rolling_pepper.extract_rolling_peppers(personal_key, weight)
    q = cli_json("query", "--root-key", ROOT_KEY, "--type", "手机号", "--agent", "agent-7")
    assert q["disk_id"] == host_identity.get_disk_id()
    assert (q["extract_account"], q["extract_password"]) == access_minter.generate_query_credentials(
        "手机号", "agent-7", q["disk_id"], weight, salts)

    r = cli("decrypt", stored["ciphertext"], stored["key_n"])
    assert r.returncode == 0 and r.stdout == "13800138000\n"
    assert cli_json("decrypt", stored["ciphertext"], stored["key_n"]) == {"plaintext": "13800138000"}


def test_host():
    h = cli_json("host")
    assert (h["cpu_serial"], h["disk_id"], h["motherboard_serial"]) == host_identity.get_hardware_info()
    assert h["status"] == host_identity.get_hardware_collection_status()
    r = cli("host")
    assert r.returncode == 0 and "host identity hash:" in r.stdout


@pytest.mark.parametrize("args, code, text", [
    (["store", "--root-key", "short_1700000000000123", "--type", "t", "--owner", "o",
      "--content", "c"], 1, "个人密钥必须至少8位字符"),
    (["decrypt", "AAAA", "zz" * 32], 1, "AES_KYE_N decrypt failed: "),
    (["decrypt", "bm90IGEgY2lwaGVydGV4dA==", "ab" * 32], 1, "AES_KYE_N decrypt failed: "),
    (["store", "--root-key", ROOT_KEY, "--type", "t", "--owner", "o"], 2, "--content"),
    (["store", "--root-key", ROOT_KEY, "--generate", "--type", "t", "--owner", "o",
      "--content", "c"], 2, "not allowed with"),
    (["store", "--root-key", ROOT_KEY, "--type", "t", "--owner", "o", "--content", "c",
      "--ext", "novalue"], 2, "NAME=VALUE"),
    (["query", "--type", "t", "--agent", "a"], 2, "--root-key"),
    (["frobnicate"], 2, "invalid choice"),
])
def test_errors_are_one_clear_line(args, code, text):
    r = cli(*args)
    assert r.returncode == code
    assert "Traceback" not in r.stderr and text in r.stderr
    if code == 1:
        assert r.stdout == "" and len(r.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize("command", ["store", "query", "host", "decrypt"])
def test_help_on_every_subcommand(command):
    r = cli(command, "--help")
    assert r.returncode == 0 and "--json" in r.stdout and r.stdout.startswith("usage: qen-crypto")
