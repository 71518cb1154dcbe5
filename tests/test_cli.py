"""The qen-crypto command line tool, run as a user runs it: a subprocess per command, with its own
home folder, record book and environment."""

import json
import os
import pathlib
import pty
import select
import signal
import sqlite3
import subprocess
import sys
from dataclasses import dataclass
from importlib import metadata

import pytest

from qen.domain.crypto_layer import (access_minter, anchor_lockbox, anchor_reader, host_identity,
                                     lane_cipher, memo_scramble, rolling_pepper, sha256_hash,
                                     site_seal)

ROOT_KEY = "Qk7vR2mX9pLs4TnW_1733985296417583"
OTHER_ROOT_KEY = "Zx8cV1bN3mQw5ErT_1733985296417999"
PERSONAL_KEY, WEIGHT = anchor_reader.parse_root_key(ROOT_KEY)
SALTS = rolling_pepper.extract_rolling_peppers(PERSONAL_KEY, WEIGHT)
linux_only = pytest.mark.skipif(sys.platform != "linux", reason="Linux host identifiers")


@dataclass
class Ran:
    returncode: int
    stdout: str
    stderr: str

    @property
    def errors(self):
        """stderr without the warning lines."""
        return [line for line in self.stderr.splitlines() if not line.startswith("qen-crypto: warning:")]

    @property
    def warnings(self):
        return [line for line in self.stderr.splitlines() if line.startswith("qen-crypto: warning:")]


class Tool:
    """qen-crypto in a clean environment: HOME and the record book under `root`, no QEN_ variable
    of the caller, standard input empty unless given."""

    def __init__(self, root: pathlib.Path):
        self.root = root
        self.db = root / "book.db"
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("QEN_") and k != "XDG_DATA_HOME"}
        self.env.update(HOME=str(root / "home"), QEN_CRYPTO_DB=str(self.db))

    def command(self, *args):
        return [sys.executable, "-m", "qen.domain.crypto_layer", *args]

    def __call__(self, *args, input=None, env=None, **popen):
        given = {**self.env, **(env or {})}
        given = {k: v for k, v in given.items() if v is not None}
        if input is None:
            popen.setdefault("stdin", subprocess.DEVNULL)
        elif isinstance(input, str):
            input = input.encode("utf-8")
        r = subprocess.run(self.command(*args), input=input, env=given, timeout=120,
                           stdout=popen.pop("stdout", subprocess.PIPE), stderr=subprocess.PIPE,
                           **popen)
        return Ran(r.returncode, (r.stdout or b"").decode("utf-8"), r.stderr.decode("utf-8"))

    def ok(self, *args, **kw):
        r = self(*args, **kw)
        assert r.returncode == 0, r.stderr
        return r

    def json(self, *args, **kw):
        return json.loads(self.ok(*args, "--json", **kw).stdout)

    def secret_file(self, name, text, mode=0o600):
        path = self.root / name
        path.write_text(text + "\n", encoding="utf-8")
        path.chmod(mode)
        return str(path)


@pytest.fixture
def tool(tmp_path):
    return Tool(tmp_path)


@pytest.fixture(scope="module")
def shared_tool(tmp_path_factory):
    return Tool(tmp_path_factory.mktemp("cli"))


def this_host():
    cpu, disk, board = host_identity.get_hardware_info()
    seal = site_seal.generate_site_seal_with_fallback(cpu, disk, SALTS)[0]
    return cpu, disk, board, seal


RECORD = ("--type", "手机号", "--owner", "agent-7")


@pytest.fixture(scope="module")
def stored(shared_tool):
    return shared_tool.json("store", "--show-secrets", "--root-key", ROOT_KEY, *RECORD, "--content", "13800138000",
                            "--diff1", "工作", "--ext", "city=上海", "--ext", "note=a=b")


# ----- the road of one record ------------------------------------------------------------------------


def test_store_walks_the_whole_road(stored, shared_tool):
    _, _, _, seal = this_host()
    account, password = access_minter.generate_derived_credentials("手机号", "agent-7", seal, WEIGHT, SALTS)
    key_n = memo_scramble.generate_memo_scramble(
        "手机号", "agent-7", "工作", None, None, {"city": "上海", "note": "a=b"}, seal, WEIGHT, SALTS)

    assert stored["root_key"] is None and stored["salts"] == SALTS
    assert stored["site_seal"]["site_seal"] == seal
    assert stored["derived_credentials"] == {"extract_account": account, "extract_password": password}
    assert stored["key_n"] == key_n
    assert stored["ciphertext"] == lane_cipher.encrypt_with_lane_cipher("13800138000", key_n)
    assert stored["round_trip"] is True and stored["storage_unit_valid"] is True
    unit = stored["storage_unit"]
    assert list(unit) == ["info_type", "info_owner", "info_plaintext", "extract_account",
                          "extract_password", "hardware_hash", "key_version"]
    assert unit["info_plaintext"] == stored["ciphertext"]  # the saved unit never holds the content
    assert unit["extract_account"] == sha256_hash(account)
    assert unit["extract_password"] == sha256_hash(password)
    assert unit["hardware_hash"] == host_identity.get_host_identity()
    assert stored["db"] == str(shared_tool.db)


def test_store_human_output_and_generated_root_key(tool):
    r = tool.ok("store", "--generate", "--type", "邮箱", "--owner", "agent", "--content", "a@b.c")
    lines = dict(line.split(":", 1) for line in r.stdout.splitlines() if ":" in line
                 and not line.startswith(" "))
    root_key = lines["new root key"].split()[0]
    personal_key, weight = anchor_reader.parse_root_key(root_key)
    assert len(personal_key) == 16 and len(str(weight)) == 16
    assert lines["type"].strip() == "邮箱" and "a@b.c" not in r.stdout
    assert "key N" not in r.stdout and "derived" not in r.stdout  # private by default
    # the generated root key finds the record again
    assert tool.ok("find", "--type", "邮箱", "--owner", "agent", env={"QEN_ROOT_KEY": root_key}).stdout == "a@b.c\n"


def test_query_and_decrypt(stored, shared_tool, tmp_path):
    q = shared_tool.json("query", "--root-key", ROOT_KEY, "--type", "手机号", "--agent", "agent-7")
    assert q["disk_id"] == host_identity.get_disk_id()
    assert (q["extract_account"], q["extract_password"]) == access_minter.generate_query_credentials(
        "手机号", "agent-7", q["disk_id"], WEIGHT, SALTS)

    ciphertext, key_n = stored["ciphertext"], stored["key_n"]
    key_file = shared_tool.secret_file("key_n", key_n)
    for args, kw in [((ciphertext, key_n), {}),
                     ((ciphertext, "--key-file", key_file), {}),
                     ((ciphertext,), {"env": {"QEN_KEY_N": key_n}}),
                     (("-",), {"env": {"QEN_KEY_N": key_n}, "input": ciphertext + "\n"})]:
        r = shared_tool("decrypt", *args, **kw)
        assert (r.returncode, r.stdout) == (0, "13800138000\n"), args
    assert shared_tool.json("decrypt", ciphertext, key_n) == {"plaintext": "13800138000"}
    out = tmp_path / "plain"
    shared_tool.ok("decrypt", ciphertext, "--output", str(out), env={"QEN_KEY_N": key_n})
    assert out.read_bytes() == b"13800138000" and out.stat().st_mode & 0o077 == 0


def test_host():
    tool = Tool(pathlib.Path("/nonexistent"))
    h = tool.json("host")
    assert (h["cpu_serial"], h["disk_id"], h["motherboard_serial"]) == host_identity.get_hardware_info()
    assert h["status"] == host_identity.get_hardware_collection_status()
    assert h["host_identity"] == host_identity.get_host_identity()
    r = tool.ok("host")
    assert f"host identity hash:   {h['host_identity']}" in r.stdout
    assert "{" not in r.stdout and "'" not in r.stdout  # plain text, no Python dict forms
    for line, entry in zip(r.stdout.splitlines(), h["status"].values()):
        kind = "unknown" if entry["unknown"] else "degraded" if entry["failed"] else "genuine"
        assert entry["value"] in line and f"({kind}" in line


# ----- secrets off the command line ------------------------------------------------------------------


@pytest.mark.parametrize("source", ["file", "environment", "option"])
def test_root_key_sources(tool, source):
    if source == "file":
        given, env = ("--root-key-file", tool.secret_file("root.key", ROOT_KEY)), {}
    elif source == "environment":
        given, env = (), {"QEN_ROOT_KEY": ROOT_KEY}
    else:
        given, env = ("--root-key", ROOT_KEY), {}
    stored = tool.json("store", "--show-secrets", *given, *RECORD, "--content", "x", env=env)
    assert stored["salts"] == SALTS
    assert tool.ok("find", *given, *RECORD, env=env).stdout == "x\n"
    assert ROOT_KEY not in json.dumps(stored)


def test_root_key_help_warns_and_secret_files_are_checked(tool):
    assert "visible to other users" in " ".join(tool.ok("store", "--help").stdout.split())
    open_file = tool.secret_file("open.key", ROOT_KEY, mode=0o644)
    r = tool.ok("store", "--root-key-file", open_file, *RECORD, "--content", "x")
    assert any("can be read by other users (mode 0644)" in w for w in r.warnings)
    two_lines = tool.secret_file("two.key", ROOT_KEY + "\nsecond")
    r = tool("store", "--root-key-file", two_lines, *RECORD, "--content", "x")
    assert r.returncode == 1 and r.errors == [f"qen-crypto: error: read root key: {two_lines} must hold the root key on one line"]
    r = tool("find", *RECORD)  # no file, no variable, no terminal
    assert r.returncode == 2 and r.errors == [
        "qen-crypto: error: no root key: give --root-key-file PATH, set QEN_ROOT_KEY, or run on a terminal to be asked"]


def answer_the_prompt(tool, args, answer):
    """Runs the tool with a terminal as standard input, answers its root key prompt with
    `answer` and returns (exit status, stdout, stderr after the prompt, what the terminal
    echoed)."""
    master, slave = pty.openpty()
    # A new session has no controlling terminal, so the prompt works on standard input.
    p = subprocess.Popen(tool.command(*args), stdin=slave, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=tool.env, start_new_session=True)
    os.close(slave)
    try:
        seen = b""
        while not seen.endswith(b"root key: "):
            chunk = os.read(p.stderr.fileno(), 100)
            assert chunk, seen
            seen += chunk
        os.write(master, answer)
        out, err = p.communicate(timeout=60)
        echoed = b""
        while select.select([master], [], [], 0)[0]:
            try:
                echoed += os.read(master, 1000)
            except OSError:
                break
    finally:
        os.close(master)
    return p.returncode, out, err, echoed


def test_root_key_prompt_on_a_terminal_does_not_echo(tool):
    tool.ok("store", "--root-key", ROOT_KEY, *RECORD, "--content", "asked")
    status, out, _, echoed = answer_the_prompt(tool, ["find", *RECORD], ROOT_KEY.encode() + b"\n")
    assert status == 0 and out == b"asked\n"
    assert ROOT_KEY.encode() not in echoed


# ----- the record book ----------------------------------------------------------------------------------


def test_record_book_round_trip(tool):
    tool.ok("store", "--root-key", ROOT_KEY, *RECORD, "--content", "13800138000", "--diff1", "工作",
            "--ext", "city=上海")
    tool.ok("store", "--root-key", ROOT_KEY, *RECORD, "--content", "13900139000", "--diff1", "家")
    tool.ok("store", "--root-key", ROOT_KEY, "--type", "邮箱", "--owner", "agent-7", "--content", "a@b.c")

    listed = tool.json("list")["records"]
    assert [(r["id"], r["info_type"], r["diff1"], r["ext"]) for r in listed] == [
        (1, "手机号", "工作", {"city": "上海"}), (2, "手机号", "家", None), (3, "邮箱", None, None)]
    text = tool.ok("list", "--owner", "agent-7", "--type", "手机号").stdout
    assert "diff1=工作  city=上海" in text and "邮箱" not in text

    key = ("--root-key", ROOT_KEY)
    assert tool.ok("find", *key, *RECORD, "--diff1", "工作").stdout == "13800138000\n"
    assert tool.ok("find", *key, *RECORD, "--ext", "city=上海").stdout == "13800138000\n"
    assert tool.ok("find", *key, *RECORD, "--id", "2").stdout == "13900139000\n"
    assert tool.json("find", *key, "--type", "邮箱", "--owner", "agent-7")["content"] == "a@b.c"
    for args, message in [
        (RECORD, "2 records match (ids 1, 2); choose one with --id or narrow with --diff1/--diff2/--diff3/--ext"),
        (("--type", "邮箱", "--owner", "agent-8"), "no record of type '邮箱' and owner 'agent-8' under this root key on this host"),
    ]:
        r = tool("find", *key, *args)
        assert r.returncode == 1 and r.errors == [f"qen-crypto: error: look up record: {message}"]
    r = tool("find", "--root-key", OTHER_ROOT_KEY, "--type", "邮箱", "--owner", "agent-7")
    assert r.returncode == 1 and "no record" in r.stderr

    # Neither the book nor its journal holds a content in clear, nor a secret of the road.
    dumped = "\n".join(sqlite3.connect(tool.db).iterdump())
    for secret in ("13800138000", "13900139000", "a@b.c", ROOT_KEY, PERSONAL_KEY):
        assert secret not in dumped
    raw = b"".join(p.read_bytes() for p in tool.root.glob("book.db*"))
    assert b"13800138000" not in raw and b"a@b.c" not in raw
    assert tool.db.stat().st_mode & 0o077 == 0


def test_default_record_book_location(tmp_path):
    tool = Tool(tmp_path)
    store = ("store", "--root-key", ROOT_KEY, *RECORD, "--content", "x")
    tool.ok(*store, env={"QEN_CRYPTO_DB": None})
    assert (tmp_path / "home/.local/share/qen-crypto/records.db").exists()
    tool.ok(*store, env={"QEN_CRYPTO_DB": None, "XDG_DATA_HOME": str(tmp_path / "data")})
    assert (tmp_path / "data/qen-crypto/records.db").exists()
    tool.ok(*store, "--db", str(tmp_path / "chosen.db"))
    assert len(tool.json("list", "--db", str(tmp_path / "chosen.db"))["records"]) == 1
    assert not tool.db.exists()


def test_concurrent_stores_lose_nothing(tool):
    def start(content):
        return subprocess.Popen(tool.command("store", "--root-key", ROOT_KEY, *RECORD, "--content", content),
                                env=tool.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)

    # Two writers on a book that does not exist yet: both set it up, neither loses its record.
    first = [start("a"), start("b")]
    assert [p.wait(timeout=120) for p in first] == [0, 0], [p.stderr.read() for p in first]

    # Two writers while another connection holds the write lock: they wait for it.
    holder = sqlite3.connect(tool.db, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    second = [start("c"), start("d")]
    try:
        for p in second:
            with pytest.raises(subprocess.TimeoutExpired):
                p.wait(timeout=3)  # still waiting for the lock, not failed with "database is locked"
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert [p.wait(timeout=120) for p in second] == [0, 0], [p.stderr.read() for p in second]

    records = tool.json("list")["records"]
    assert sorted(r["id"] for r in records) == [1, 2, 3, 4]
    contents = {tool.ok("find", "--root-key", ROOT_KEY, *RECORD, "--id", str(r["id"])).stdout for r in records}
    assert contents == {"a\n", "b\n", "c\n", "d\n"}


def add_one(book, account="a"):
    return book.add(info_type="t", info_owner="o", diffs=("1", None, None), ext_fields=None,
                    extract_account=account, extract_password="p", hardware_hash="h", storage_unit="{}")


def test_a_conflict_sqlite_will_not_wait_for_is_waited_for(tmp_path, monkeypatch):
    """Turning a new book to WAL while another connection holds its write lock is a conflict that
    SQLite answers at once with "database is locked" (waiting could deadlock). Two first stores
    meet it whenever their set-ups overlap; the book waits for the lock to go instead of failing."""
    import threading
    from qen.domain.crypto_layer import record_book

    path = tmp_path / "book.db"
    path.touch()
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    released = threading.Event()

    def release():
        holder.execute("ROLLBACK")
        released.set()

    timer = threading.Timer(0.3, release)
    timer.start()
    try:
        with record_book.open_book(path, create=True) as book:
            assert add_one(book) == 1
            assert released.is_set()  # it saved after the holder let go, not beside it
            assert [r.diffs for r in book.all()] == [("1", None, None)]
    finally:
        timer.join()
        holder.close()

    # A lock that outlasts the deadline is reported, and the book is left as it was.
    monkeypatch.setattr(record_book, "BUSY_TIMEOUT", 1.0)
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        with record_book.open_book(path, create=True) as book:
            with pytest.raises(record_book.RecordBookError, match=r"stayed locked by another process for 1 s; nothing was changed"):
                add_one(book, "b")
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    with record_book.open_book(path, create=False) as book:
        assert [r.id for r in book.all()] == [1]


def test_one_megabyte_through_standard_input(tool, tmp_path):
    content = ("认知信息 line\n" * 80000)[:1_000_000]
    key = {"QEN_ROOT_KEY": ROOT_KEY}
    stored = tool.json("store", "--show-secrets", *RECORD, "--content", "-", input=content, env=key)
    assert stored["round_trip"] is True
    found = tool.ok("find", *RECORD, env=key)
    assert found.stdout == content + "\n"
    out = tmp_path / "found"
    tool.ok("find", *RECORD, "--output", str(out), env=key)
    assert out.read_bytes() == content.encode("utf-8")
    decrypted = tool.ok("decrypt", "-", input=stored["ciphertext"], env={"QEN_KEY_N": stored["key_n"]})
    assert decrypted.stdout == content + "\n"
    (tmp_path / "content").write_text(content, encoding="utf-8")
    again = tool.json("store", "--show-secrets", *RECORD, "--content-file", str(tmp_path / "content"), env=key)
    assert again["ciphertext"] == stored["ciphertext"]  # deterministic: same content, same fields


def unit_of(db, record_id):
    with sqlite3.connect(db) as c:
        return json.loads(c.execute("SELECT storage_unit FROM records WHERE id = ?", (record_id,)).fetchone()[0])


@pytest.mark.parametrize("field, value, step_line", [
    ("hardware_hash", "0" * 64, "check hardware hash: record 1 is bound to another host: its hardware hash differs from this host's"),
    ("info_plaintext", "AAAAAAAAAAAAAAAAAAAAAA==", "decrypt content: LaneCipherError: AES_KYE_N decrypt failed: "),
    ("key_version", 2, "read storage unit: record 1 does not validate"),
])
def test_find_checks_the_stored_unit(tool, field, value, step_line):
    tool.ok("store", "--root-key", ROOT_KEY, *RECORD, "--content", "x")
    unit = unit_of(tool.db, 1)
    unit[field] = value
    with sqlite3.connect(tool.db) as c:
        c.execute("UPDATE records SET storage_unit = ?", (json.dumps(unit),))
    r = tool("find", "--root-key", ROOT_KEY, *RECORD)
    assert r.returncode == 1 and r.stdout == ""
    assert len(r.errors) == 1 and r.errors[0].startswith("qen-crypto: error: " + step_line)


def sqlite_file(path, application_id=0, user_version=0, table="other"):
    with sqlite3.connect(path) as c:
        c.execute(f"CREATE TABLE {table} (x)")
        c.execute(f"PRAGMA application_id = {application_id}")
        c.execute(f"PRAGMA user_version = {user_version}")
    c.close()


def truncated_book(tool):
    tool.ok("store", "--root-key", ROOT_KEY, *RECORD, "--content", "x" * 20000)
    with sqlite3.connect(tool.db) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        c.execute("PRAGMA journal_mode=DELETE")
    c.close()
    data = tool.db.read_bytes()
    tool.db.write_bytes(data[:4096] + b"\x5a" * (len(data) - 4096))


@pytest.mark.parametrize("make, message", [
    (lambda tool: tool.db.write_bytes(b"not a database at all\n" * 100),
     "is not a qen-crypto record book (file is not a database)"),
    (lambda tool: sqlite_file(tool.db), "is not a qen-crypto record book (a SQLite database of another application)"),
    (lambda tool: sqlite_file(tool.db, 0x51454E43, 7, "records"),
     "was written by a newer qen-crypto (record book version 7, this one knows 1)"),
    (lambda tool: sqlite_file(tool.db, 0x51454E43, 1), "is a damaged record book (its table is missing)"),
    (truncated_book, "is a damaged record book"),
], ids=["garbage", "foreign", "newer", "no table", "damaged pages"])
def test_a_file_that_is_not_a_usable_book_is_refused_and_left_alone(tool, make, message):
    make(tool)
    before = {p.name: p.read_bytes() for p in tool.root.glob("book.db*")}
    for command in (("store", "--root-key", ROOT_KEY, *RECORD, "--content", "y"),
                    ("list",), ("find", "--root-key", ROOT_KEY, *RECORD)):
        r = tool(*command)
        assert r.returncode == 1 and r.stdout == "" and len(r.errors) == 1, (command, r.stderr)
        assert r.errors[0].startswith("qen-crypto: error: ") and message in r.errors[0], command
        assert "Traceback" not in r.stderr
    assert {p.name: p.read_bytes() for p in tool.root.glob("book.db*")} == before


# ----- the other operations -------------------------------------------------------------------------------


def test_verify(stored, shared_tool):
    creds = stored["derived_credentials"]
    account, password = creds["extract_account"], creds["extract_password"]
    key = {"QEN_ROOT_KEY": ROOT_KEY}
    verify = ("verify", *RECORD, "--account")
    assert shared_tool.ok(*verify, account, env={**key, "QEN_DERIVED_PASSWORD": password}).stdout.startswith(
        "derived credentials: valid")
    assert shared_tool.json(*verify, account, "--password-file", shared_tool.secret_file("pw", password),
                            env=key)["valid"] is True
    for acc, pw, root_key in [(account, password + "0", ROOT_KEY), (account[1:], password, ROOT_KEY),
                              (account, password, OTHER_ROOT_KEY)]:
        r = shared_tool(*verify, acc, env={"QEN_ROOT_KEY": root_key, "QEN_DERIVED_PASSWORD": pw})
        assert r.returncode == 1 and r.errors[0].startswith(
            "qen-crypto: error: verify derived credentials: the derived credentials do not belong")


def test_check_host(stored, shared_tool):
    stored_hash = stored["storage_unit"]["hardware_hash"]
    record_id = str(stored["record_id"])
    for args, kw in [((stored_hash,), {}), (("-",), {"input": stored_hash + "\n"}), (("--id", record_id), {})]:
        r = shared_tool("check-host", *args, **kw)
        assert r.returncode == 0 and r.stdout.startswith("host unchanged"), (args, r.stderr)
    for other in (stored_hash.upper(), "0" * 64):
        r = shared_tool("check-host", other)
        assert r.returncode == 1 and r.errors[0].startswith(
            "qen-crypto: error: check host: this host differs from the stored host identity hash")
    for malformed, kw in [("", {}), ("0000", {}), ("g" * 64, {}), (stored_hash + "0", {}),
                          ("-", {"input": "0000\n"})]:
        r = shared_tool("check-host", malformed, **kw)
        assert (r.returncode, r.errors) == (2, [
            "qen-crypto: error: the stored host identity hash must be 64 hexadecimal digits"]), malformed
    r = shared_tool("check-host")
    assert r.returncode == 2 and "--id" in r.stderr


def test_migrate_encrypts_and_decrypts_the_root_key_record(tool):
    env = {"QEN_ROOT_KEY": ROOT_KEY, "QEN_MIGRATE_KEY": "迁移-key"}
    m = tool.json("migrate", env=env)
    identity = host_identity.get_host_identity()
    assert (m["migration_account"], m["migration_password"]) == access_minter.generate_migration_credentials(
        "迁移-key", SALTS)
    assert m["root_key_record"] == anchor_lockbox.encrypt_root_key_data(ROOT_KEY, "迁移-key", identity)
    assert m["host_identity"] == identity and m["round_trip"] is True

    back = tool.json("migrate", "--record", "-", input=m["root_key_record"], env=env)
    assert back == {"mode": "decrypt", "root_key_matches": True,
                    "migrate_key_hash": sha256_hash("迁移-key"), "migrate_key_matches": True,
                    "host_identity": identity, "host_identity_is_this_host": True}
    file_env = {"QEN_ROOT_KEY": ROOT_KEY}
    key_file = tool.secret_file("migrate.key", "迁移-key")
    assert tool.json("migrate", "--migrate-key-file", key_file, "--record", m["root_key_record"],
                     env=file_env)["migrate_key_matches"] is True

    for bad_env, line in [
        ({**env, "QEN_MIGRATE_KEY": "other"}, "decrypt root-key record: the record holds the hash of another migration key"),
        ({**env, "QEN_ROOT_KEY": OTHER_ROOT_KEY}, "decrypt root-key record: Exception: Decryption failed: "),
    ]:
        r = tool("migrate", "--record", m["root_key_record"], env=bad_env)
        assert r.returncode == 1 and len(r.errors) == 1 and r.errors[0].startswith("qen-crypto: error: " + line)

    # Without an underscore the root-key service would return the record unencrypted.
    r = tool("migrate", env={**env, "QEN_ROOT_KEY": "Qk7vR2mX9pLs4TnW"})
    assert r.returncode == 1 and "Qk7vR2mX9pLs4TnW|" not in r.stdout + r.stderr
    assert r.errors == ["qen-crypto: error: encrypt root-key record: the root key has no underscore: the "
                        "root-key service would keep the record (root key included) unencrypted; refusing"]


# ----- honest outcomes ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("args, code, line", [
    (["store", "--root-key", "short_1700000000000123", "--type", "t", "--owner", "o", "--content", "c"], 1,
     "qen-crypto: error: derive salts: RollingPepperError: 个人密钥必须至少8位字符"),
    (["store", "--root-key", ROOT_KEY, "--type", "t", "--owner", "o", "--content", ""], 1,
     "qen-crypto: error: validate storage unit: the storage unit does not validate (empty content); nothing was stored"),
    (["store", "--root-key", ROOT_KEY, "--type", "", "--owner", "o", "--content", "c"], 1,
     "qen-crypto: error: derived credentials: CredentialGenerationError: 信息类型、Agent名称和初始环境密文不能为空"),
    (["store", "--root-key", ROOT_KEY, "--type", "t", "--owner", "o", "--content-file", "/nonexistent/c"], 1,
     "qen-crypto: error: read content: FileNotFoundError: [Errno 2] No such file or directory: '/nonexistent/c'"),
    (["decrypt", "AAAA", "zz" * 32], 1, "qen-crypto: error: decrypt: LaneCipherError: AES_KYE_N decrypt failed: "),
    (["decrypt", "bm90IGEgY2lwaGVydGV4dA==", "ab" * 32], 1, "qen-crypto: error: decrypt: LaneCipherError: AES_KYE_N decrypt failed: "),
    (["find", "--root-key", ROOT_KEY, "--type", "t", "--owner", "o"], 1,
     "qen-crypto: error: open record book: no record book at {db} (nothing has been stored there yet)"),
    (["store", "--root-key", ROOT_KEY, "--type", "t", "--owner", "o"], 2, "--content"),
    (["store", "--root-key", ROOT_KEY, "--generate", "--type", "t", "--owner", "o", "--content", "c"], 2,
     "not allowed with"),
    (["store", "--root-key", ROOT_KEY, "--type", "t", "--owner", "o", "--content", "c", "--ext", "novalue"], 2,
     "NAME=VALUE"),
    (["query", "--type", "t", "--agent", "a"], 2, "--root-key-file"),
    (["frobnicate"], 2, "invalid choice"),
    ([b"store", b"--root-key", ROOT_KEY, b"--type", b"t", b"--owner", b"o", b"--content", b"13800\xff"], 2,
     "qen-crypto: error: the argument --content is not UTF-8 text (byte ff at character 5)"),
    ([b"query", b"--root-key", ROOT_KEY, b"--type", b"\xe6\x89", b"--agent", b"a"], 2,
     "qen-crypto: error: the argument --type is not UTF-8 text (byte e6 at character 0)"),
])
def test_errors_are_one_clear_line(tool, args, code, line):
    r = tool(*args)
    line = line.format(db=tool.db)
    assert r.returncode == code and "Traceback" not in r.stderr
    if code == 1 or line.startswith("qen-crypto:"):
        assert r.stdout == "" and len(r.errors) == 1 and r.errors[0].startswith(line), r.stderr
    else:
        assert line in r.stderr
    if args[0] in ("store", b"store"):
        assert not tool.db.exists()  # a failed store leaves no book behind


def test_json_errors_and_warnings_are_json_on_stderr(tool):
    for args, code, step in [
        (["store", "--root-key", ROOT_KEY, "--type", "t", "--owner", "o", "--content", ""], 1, "validate storage unit"),
        (["decrypt", "AAAA", "zz" * 32], 1, "decrypt"),
        (["store", "--type", "t"], 2, "read arguments"),
        ([b"--json", b"store", b"--content", b"\xff"], 2, "read arguments"),
    ]:
        r = tool(*args, "--json")
        objects = [json.loads(line) for line in r.stderr.splitlines()]
        errors = [o for o in objects if "error" in o]
        assert r.returncode == code and r.stdout == "" and len(errors) == 1, r.stderr
        assert errors[0]["step"] == step and errors[0]["exit_code"] == code
        assert all(set(o) == {"warning", "step"} for o in objects if "error" not in o)


def test_root_key_without_a_usable_weight_part_warns(tool):
    for root_key, warned in [("Qk7vR2mX9pLs4TnW-1733985296417583", True), ("Qk7vR2mX9pLs4TnW", True),
                             ("Qk7vR2mX9pLs4TnW_17339852x", True), (ROOT_KEY, False)]:
        r = tool.ok("query", "--type", "t", "--agent", "a", env={"QEN_ROOT_KEY": root_key})
        warnings = [w for w in r.warnings if "weight" in w]
        assert warnings == ([
            "qen-crypto: warning: the root key has no usable weight part (PERSONALKEY_WEIGHT with an "
            "underscore and digits); the default weight 1000 is used"] if warned else []), root_key


@linux_only
def test_degraded_host_identifiers_warn_and_can_be_refused(tool):
    # On Linux the motherboard serial is never genuine, so there is always at least one.
    cpu, disk, board = host_identity.get_hardware_info()
    degraded = [f"{name} = {value}" for name, value in
                [("CPU serial", cpu), ("disk ID", disk), ("motherboard serial", board)] if value.endswith("_FAIL")]
    store = ("store", "--root-key", ROOT_KEY, *RECORD, "--content", "x")
    r = tool.ok(*store)
    assert r.warnings == ["qen-crypto: warning: degraded host identifiers (weaker bindings to this host): "
                          + ", ".join(degraded)]
    r = tool(*store, "--require-stable-host")
    assert r.returncode == 1 and r.stdout == "" and r.errors == [
        "qen-crypto: error: collect host identifiers: refused by --require-stable-host: degraded host "
        "identifiers: " + ", ".join(degraded)]
    assert len(tool.json("list")["records"]) == 1  # the refused store saved nothing
    assert tool("--require-stable-host", "host").returncode == 1


@linux_only
def test_each_command_collects_the_host_identifiers_once(tool, tmp_path):
    calls = tmp_path / "calls"
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "findmnt").write_text(f'#!/bin/sh\necho findmnt >> "{calls}"\necho 0a1b2c3d-fake-uuid\n')
    (fake / "findmnt").chmod(0o755)
    env = {"PATH": f"{fake}{os.pathsep}{os.environ['PATH']}", "QEN_ROOT_KEY": ROOT_KEY, "QEN_MIGRATE_KEY": "m"}
    stored = tool.json("store", "--show-secrets", *RECORD, "--content", "x", env=env)
    assert stored["host"]["disk_id"] == "0a1b2c3d-fake-uuid"
    creds = stored["derived_credentials"]
    for args in [("store", *RECORD, "--content", "y"), ("find", *RECORD, "--id", "1"), ("host",),
                 ("check-host", "--id", "1"), ("query", "--type", "t", "--agent", "a"), ("migrate",),
                 ("verify", *RECORD, "--account", creds["extract_account"], "--password", creds["extract_password"])]:
        calls.unlink(missing_ok=True)
        tool.ok(*args, env=env)
        assert calls.read_text() == "findmnt\n", args


def test_interrupt_gives_one_line(tool, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # A runner that ignores SIGINT passes that on to its children: the tool gets Python's own
    # handler only if SIGINT is back to its default when it starts.
    p = subprocess.Popen(tool.command("store", "--root-key", ROOT_KEY, *RECORD, "--content-file", str(fifo)),
                         env=tool.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    with open(fifo, "wb"):  # opens once the tool is waiting for the content
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    assert (p.returncode, out, err) == (130, b"", b"qen-crypto: interrupted\n")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_closed_pipe_and_full_disk_give_one_line(stored, shared_tool):
    decrypt = ("decrypt", stored["ciphertext"], stored["key_n"])
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r = shared_tool(*decrypt, stdout=write_end)
    finally:
        os.close(write_end)
    assert (r.returncode, r.stderr) == (
        1, "qen-crypto: error: write output: standard output was closed; the output was cut short\n")
    with open("/dev/full", "wb") as full:
        r = shared_tool(*decrypt, stdout=full)
    assert (r.returncode, r.stderr) == (
        1, "qen-crypto: error: write output: cannot write to standard output: No space left on device\n")


def test_version_and_verbose(tool):
    assert tool.ok("--version").stdout == f"qen-crypto {metadata.version('qen-crypto-layer')}\n"
    query = ("query", "--type", "t", "--agent", "a")
    record = "qen.domain.crypto_layer.anchor_reader DEBUG: root_key format missing weight parameter, using default value 1000"
    env = {"QEN_ROOT_KEY": "Qk7vR2mX9pLs4TnW"}
    assert record in tool.ok("-v", *query, env=env).stderr.splitlines()
    assert record in tool.ok(*query, "--verbose", env=env).stderr.splitlines()
    assert "DEBUG" not in tool.ok(*query, env=env).stderr


@pytest.mark.parametrize("command", ["store", "find", "list", "verify", "check-host", "migrate", "query", "host",
                                     "decrypt"])
def test_help_on_every_subcommand(command):
    r = Tool(pathlib.Path("/nonexistent")).ok(command, "--help")
    assert "--json" in r.stdout and r.stdout.startswith("usage: qen-crypto")


# ----- in process: main(argv) on simulated hosts -------------------------------------------------------

HOST_A = ("CPU-A-0001", "disk-a-uuid", "BOARD-A")
HOST_B = ("CPU-B-0002", "disk-b-uuid", "BOARD-B")


class InProcess:
    """main(argv) in this process, on a simulated host: the collectors answer with `host`."""

    def __init__(self, monkeypatch, capsys, root):
        self.monkeypatch, self.capsys, self.root = monkeypatch, capsys, root
        self.db = root / "book.db"
        for name in [k for k in os.environ if k.startswith("QEN_")] + ["XDG_DATA_HOME"]:
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("HOME", str(root / "home"))
        monkeypatch.setenv("QEN_CRYPTO_DB", str(self.db))
        monkeypatch.setenv("QEN_ROOT_KEY", ROOT_KEY)
        self.on(HOST_A)

    def on(self, host):
        self.monkeypatch.setattr(host_identity, "get_hardware_info", lambda: host)
        return self

    def __call__(self, *argv):
        from qen.domain.crypto_layer.cli import main

        self.capsys.readouterr()
        code = main(list(argv))
        out, err = self.capsys.readouterr()
        return Ran(code, out, err)


@pytest.fixture
def cli(monkeypatch, capsys, tmp_path):
    return InProcess(monkeypatch, capsys, tmp_path)


def secret_values(stored):
    d = stored
    return [d["key_n"], d["derived_credentials"]["extract_account"],
            d["derived_credentials"]["extract_password"], d["site_seal"]["site_seal"],
            *[str(v) for v in d["salts"].values() if len(str(v)) >= 8]]


def test_store_is_private_by_default_and_safe_to_retry(cli):
    shown = json.loads(cli("store", *RECORD, "--content", "x", "--show-secrets", "--json").stdout)
    secrets = secret_values(shown)
    for args in [(), ("--json",)]:
        r = cli("store", *RECORD, "--content", "x", "--diff1", "d", *args)
        assert r.returncode == 0
        assert not [s for s in secrets if s in r.stdout], args
    text = cli("store", *RECORD, "--content", "x", "--diff1", "d").stdout
    assert "type:                 手机号" in text and "fields:               diff1=d" in text
    assert "already stored as record 2" in text  # the same record again: nothing added
    again = json.loads(cli("store", *RECORD, "--content", "x", "--json").stdout)
    assert (again["record_id"], again["already_stored"]) == (1, True)
    assert [r["id"] for r in json.loads(cli("list", "--json").stdout)["records"]] == [1, 2]
    help_text = " ".join(cli("store", "--help").stdout.split())
    assert "--show-secrets also print key N, the derived credentials" in help_text
    assert "anyone who sees them can read the record" in help_text


@pytest.mark.parametrize("data", [
    b"\xef\xbb\xbf" + ROOT_KEY.encode() + b"\n",  # an editor's byte order mark
    ROOT_KEY.encode() + b"\r\n",  # saved on Windows
    ROOT_KEY.encode(),  # no line end
    ROOT_KEY.encode() + b"\n",
], ids=["BOM", "CRLF", "bare", "LF"])
def test_secret_files_give_the_same_secret(cli, data):
    path = cli.root / "root.key"
    path.write_bytes(data)
    path.chmod(0o600)
    cli.monkeypatch.delenv("QEN_ROOT_KEY")
    stored = json.loads(cli("store", "--root-key-file", str(path), *RECORD, "--content", "c",
                            "--show-secrets", "--json").stdout)
    assert stored["salts"] == SALTS  # the root key exactly, nothing more
    assert cli("find", *RECORD, "--root-key", ROOT_KEY).stdout == "c\n"


@pytest.mark.parametrize("mode, warned", [
    (0o600, False), (0o400, False), (0o640, True), (0o604, True), (0o660, True)])
def test_secret_files_others_can_read_are_warned_about(cli, mode, warned):
    path = cli.root / "root.key"
    path.write_text(ROOT_KEY + "\n")
    path.chmod(mode)
    r = cli("query", "--type", "t", "--agent", "a", "--root-key-file", str(path))
    assert r.returncode == 0
    expected = [f"qen-crypto: warning: {path} can be read by other users (mode {mode:04o}); keep "
                "the root key in a file only you can read (chmod 600)"]
    assert r.warnings == (expected if warned else [])


@pytest.mark.parametrize("data, message", [
    (ROOT_KEY.encode() + b"\n\n", "{path} must hold the root key on one line"),
    (ROOT_KEY.encode() + b"\nsecond\n", "{path} must hold the root key on one line"),
    (b"Qk7v\rR2mX9pLs4TnW_1733985296417583", "{path} must hold the root key on one line"),
    (b"Qk7vR2mX\xff9pLs4TnW_1733985296417583\n", "{path} is not UTF-8 text"),
    (b"k" * (64 * 1024 + 1), "{path} is larger than 64 KiB: not a root key file"),
    (None, "/dev/zero is larger than 64 KiB: not a root key file"),
], ids=["blank line", "two lines", "CR", "not UTF-8", "too large", "/dev/zero"])
def test_secret_files_that_are_refused(cli, data, message):
    path = "/dev/zero"
    if data is not None:
        path = str(cli.root / "root.key")
        pathlib.Path(path).write_bytes(data)
        os.chmod(path, 0o600)
    r = cli("query", "--type", "t", "--agent", "a", "--root-key-file", path)
    assert r.returncode == 1 and r.errors == [
        "qen-crypto: error: read root key: " + message.format(path=path)]
    assert "ff" not in r.stderr and "position" not in r.stderr and "character" not in r.stderr


def test_messages_quote_no_secret_bytes(tool):
    for args in ([b"find", *map(str.encode, RECORD), b"--root-key", b"Qk7v\xff"],
                 [b"decrypt", b"AAAA", b"ab\xffcd"]):
        r = tool(*args)
        assert r.returncode == 2 and "UTF-8" in r.stderr, r.stderr
        assert "ff" not in r.stderr and "character" not in r.stderr, r.stderr
    r = subprocess.run(tool.command("query", "--type", "t", "--agent", "a"), capture_output=True,
                       env={**tool.env, "QEN_ROOT_KEY": os.fsdecode(b"Qk7v\xff_1")}, timeout=60)
    assert r.returncode == 2 and b"not UTF-8 text\n" in r.stderr and b"ff" not in r.stderr


def test_ctrl_d_at_the_prompt(tool):
    status, out, err, _ = answer_the_prompt(tool, ["query", "--type", "t", "--agent", "a"],
                                            b"\x04")  # Ctrl-D on an empty line
    assert (status, out) == (1, b"")
    assert err.decode().strip().splitlines()[-1] == (
        "qen-crypto: error: read root key: no root key was given (end of input at the prompt)")
    assert b"EOFError" not in err


# ----- output that tells the truth ---------------------------------------------------------------


def test_a_reader_that_leaves_early_is_a_failure(tool):
    content = tool.root / "content"
    content.write_text("0123456789" * 30_000)  # more than a pipe holds
    tool.ok("store", "--root-key", ROOT_KEY, *RECORD, "--content-file", str(content))
    for args in [("find", "--root-key", ROOT_KEY, *RECORD), ("list",), ("host",)]:
        p = subprocess.Popen(tool.command(*args), env=tool.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert os.read(p.stdout.fileno(), 10)  # `| head -c 10`: reads a little, then goes
        p.stdout.close()
        err = p.stderr.read()
        assert p.wait(timeout=60) == 1, (args, err)
        assert err.decode().splitlines()[-1] == (
            "qen-crypto: error: write output: standard output was closed; the output was cut "
            "short"), args


def test_a_parent_that_reads_after_the_tool_ends_is_not_kept_waiting(tool):
    p = subprocess.Popen(tool.command("host"), env=tool.env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert p.wait(timeout=30) == 0  # the output sits unread in the pipe meanwhile
    assert p.stdout.read().startswith(b"CPU serial:")
    p.stdout.close()
    p.stderr.close()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", [("--help",), ("store", "--help"), ("--version",), ("list",)])
def test_help_and_version_into_a_full_device(tool, args):
    tool.ok("store", "--root-key", ROOT_KEY, *RECORD, "--content", "x")
    with open("/dev/full", "wb") as full:
        r = tool(*args, stdout=full)
    assert r.returncode == 1 and r.errors == [
        "qen-crypto: error: write output: cannot write to standard output: No space left on "
        "device"]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_generated_root_key_is_shown_before_the_record_is_saved(tool):
    store = ("store", "--generate", *RECORD, "--content", "x")
    for args in [(), ("--json",)]:
        with open("/dev/full", "wb") as full:
            r = tool(*store, *args, stdout=full)
        errors = [line for line in r.errors if '"warning"' not in line]
        assert r.returncode == 1 and len(errors) == 1, r.stderr
        assert "No space left on device" in errors[0] and "saved" not in errors[0]
        assert not tool.db.exists()  # nothing committed, no book left behind
    r = tool.ok(*store)
    assert r.stdout.startswith("new root key:") and "saved as record 1" in r.stdout


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_failure_after_the_commit_says_the_record_was_saved(tool):
    with open("/dev/full", "wb") as full:
        r = tool("store", "--root-key", ROOT_KEY, *RECORD, "--content", "x", stdout=full)
    assert r.returncode == 3 and r.errors == [
        "qen-crypto: error: write output: cannot write to standard output: No space left on "
        "device; record 1 was saved"]
    with open("/dev/full", "wb") as full:
        r = tool("store", "--root-key", ROOT_KEY, *RECORD, "--content", "x", "--json",
                 stdout=full)
    error = json.loads(r.stderr.splitlines()[-1])
    assert r.returncode == 3 and error["exit_code"] == 3
    assert "record 1 was saved" in error["error"]  # the retry added nothing
    assert [x["id"] for x in tool.json("list")["records"]] == [1]


def test_an_interrupt_after_the_commit_says_the_record_was_saved(cli, monkeypatch):
    from qen.domain.crypto_layer.cli import entry

    def interrupted(chunks):
        raise KeyboardInterrupt

    with monkeypatch.context() as patch:
        patch.setattr(entry, "write_stdout", interrupted)
        r = cli("store", *RECORD, "--content", "x")
        assert (r.returncode, r.stderr) == (3, "qen-crypto: interrupted after record 1 was saved\n")
        r = cli("store", "--generate", *RECORD, "--content", "y")  # before the commit: none kept
        assert (r.returncode, r.stderr) == (130, "qen-crypto: interrupted\n")
    assert [x["id"] for x in json.loads(cli("list", "--json").stdout)["records"]] == [1]


def test_output_files_are_replaced_whole(cli, tmp_path):
    cli("store", *RECORD, "--content", "new content")
    target = tmp_path / "found.txt"
    target.write_text("old content")
    target.chmod(0o644)
    assert cli("find", *RECORD, "--output", str(target)).returncode == 0
    assert target.read_text() == "new content" and target.stat().st_mode & 0o777 == 0o600
    r = cli("find", *RECORD, "--output", str(target), "--json")
    assert r.returncode == 0 and r.stdout == ""  # --json honours --output
    assert json.loads(target.read_text())["content"] == "new content"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["book.db", "found.txt"]


def test_an_output_file_on_a_full_disk_keeps_the_old_one(cli, tmp_path):
    from test_record_book import fill, mounted

    disk = tmp_path / "disk"
    disk.mkdir()
    mounted("tmpfs", disk, "size=256k")
    try:
        cli("store", *RECORD, "--content", "n" * 100_000)
        target = disk / "found.txt"
        target.write_text("old content")
        fill(disk)
        r = cli("find", *RECORD, "--output", str(target))
        assert r.returncode == 1 and r.errors == [
            f"qen-crypto: error: write output: cannot write {target}: No space left on device; "
            f"{target} was left as it was"]
        assert target.read_text() == "old content"
        assert sorted(p.name for p in disk.iterdir()) == ["filler", "found.txt"]
    finally:
        subprocess.run(["umount", "-l", str(disk)], capture_output=True)


# ----- books where they are ----------------------------------------------------------------------


def test_a_book_on_a_read_only_mount(cli, tmp_path):
    from test_record_book import mounted

    source = tmp_path / "source"
    source.mkdir()
    cli.monkeypatch.setenv("QEN_CRYPTO_DB", str(source / "book.db"))
    stored = json.loads(cli("store", *RECORD, "--content", "on the shelf", "--json").stdout)
    readonly = tmp_path / "ro"
    readonly.mkdir()
    mounted("bind", readonly, str(source))
    try:
        cli.monkeypatch.setenv("QEN_CRYPTO_DB", str(readonly / "book.db"))
        assert cli("find", *RECORD).stdout == "on the shelf\n"
        assert [r["id"] for r in json.loads(cli("list", "--json").stdout)["records"]] == [
            stored["record_id"]]
        assert cli("check-host", "--id", "1").returncode == 0
        assert cli("audit").returncode == 0
        r = cli("store", *RECORD, "--content", "more")
        assert r.returncode == 1 and "the file system is mounted read-only" in r.errors[0], r.stderr
        assert "not a qen-crypto record book" not in r.stderr
        assert sorted(p.name for p in source.iterdir()) == ["book.db"]
    finally:
        subprocess.run(["umount", "-l", str(readonly)], capture_output=True)


def test_files_the_tool_makes_and_warns_about(cli, tmp_path):
    link = tmp_path / "link.db"
    link.symlink_to(tmp_path / "nowhere" / "book.db")
    r = cli("store", *RECORD, "--content", "x", "--db", str(link))
    assert r.returncode == 1 and "symbolic link to nothing" in r.errors[0]
    assert not (tmp_path / "nowhere").exists()

    previous = os.umask(0)
    try:
        cli.monkeypatch.setenv("QEN_CRYPTO_DB", "")
        assert cli("store", *RECORD, "--content", "x").returncode == 0
    finally:
        os.umask(previous)
    made = tmp_path / "home" / ".local" / "share" / "qen-crypto"
    for folder in (made, made.parent, made.parent.parent, made.parent.parent.parent):
        assert folder.stat().st_mode & 0o777 == 0o700, folder
    assert cli("list").warnings == []

    (made / "records.db").chmod(0o644)
    made.chmod(0o777)
    assert cli("list").warnings == [
        f"qen-crypto: warning: {made / 'records.db'} can be read or written by other users "
        "(mode 0644); chmod 600 it",
        f"qen-crypto: warning: other users can write to the folder {made} (mode 0777) and so "
        "replace the record book; chmod go-w it"]


def test_degraded_identifiers_warn_where_the_binding_matters(cli):
    cli.on(("CPU_FAIL", "disk-a-uuid", "BOARD_FAIL"))
    warning = ("qen-crypto: warning: degraded host identifiers (weaker bindings to this host): "
               "CPU serial = CPU_FAIL, motherboard serial = BOARD_FAIL")
    stored = json.loads(cli("store", *RECORD, "--content", "x", "--json").stdout)
    assert stored["record_id"] == 1
    for args, warned in [(("store", *RECORD, "--content", "y"), True),
                         (("check-host", "--id", "1"), True),
                         (("find", *RECORD, "--id", "1"), False),
                         (("list",), False), (("query", "--type", "t", "--agent", "a"), False),
                         (("host",), False), (("-v", "list"), False),
                         (("-v", "find", *RECORD, "--id", "1"), True)]:
        r = cli(*args)
        assert r.returncode == 0, (args, r.stderr)
        assert (warning in r.warnings) is warned, (args, r.stderr)


def test_audit(cli):
    for content in ("one", "two"):
        cli("store", *RECORD, "--content", content, "--diff1", content)
    cli.monkeypatch.setenv("QEN_ROOT_KEY", OTHER_ROOT_KEY)
    cli("store", *RECORD, "--content", "another key's")
    cli.monkeypatch.setenv("QEN_ROOT_KEY", ROOT_KEY)
    r = cli("audit", "--json")
    assert r.returncode == 0 and json.loads(r.stdout) == {
        "db": str(cli.db), "integrity": ["ok"], "records": 3, "decrypted": 2, "problems": []}
    cli.monkeypatch.delenv("QEN_ROOT_KEY")
    assert json.loads(cli("audit", "--json").stdout)["decrypted"] is None

    with sqlite3.connect(cli.db) as c:
        unit = json.loads(c.execute("SELECT storage_unit FROM records WHERE id = 1").fetchone()[0])
        unit["info_plaintext"] = "AAAAAAAAAAAAAAAAAAAAAA=="
        c.execute("UPDATE records SET storage_unit = ? WHERE id = 1", (json.dumps(unit),))
        c.execute("UPDATE records SET storage_unit = '{}' WHERE id = 3")
    c.close()
    r = cli("audit", "--root-key", ROOT_KEY)
    assert r.returncode == 1 and r.errors == [
        "qen-crypto: error: audit: 2 of 3 records failed"]
    assert "record 1: does not decrypt on this host (LaneCipherError)" in r.stdout
    assert "record 3: the storage unit does not validate" in r.stdout


# ----- moving records to a new host ----------------------------------------------------------------


def test_records_move_to_a_new_host(cli, tmp_path):
    contents = {("手机号", "agent-7", "工作"): "13800138000", ("手机号", "agent-7", "家"): "139",
                ("邮箱", "agent-8", None): "a@b.c\n  trailing space ", ("备注", "agent-7", None):
                "认知" * 5000}
    for (info_type, owner, diff1), content in contents.items():
        extra = ("--diff1", diff1) if diff1 else ()
        assert cli("store", "--type", info_type, "--owner", owner, *extra, "--content",
                   content, "--ext", "k=v").returncode == 0
    cli.monkeypatch.setenv("QEN_MIGRATE_KEY", "迁移 key")
    bundle = tmp_path / "move.bundle"
    r = cli("export", "--to", str(bundle))
    assert (r.returncode, r.stdout) == (0, f"exported 4 records to {bundle}\n"), r.stderr
    assert bundle.stat().st_mode & 0o777 == 0o600
    raw = bundle.read_bytes()
    assert raw[:9] == b"QENCMOVE\x01" and b"13800138000" not in raw and "认知".encode() not in raw
    r = cli("export", "--to", str(tmp_path / "mail.bundle"), "--type", "邮箱")
    assert r.stdout == f"exported 1 records to {tmp_path / 'mail.bundle'}\n"

    new_book = tmp_path / "new-host.db"
    cli.on(HOST_B).monkeypatch.setenv("QEN_CRYPTO_DB", str(new_book))
    cli("store", "--type", "other", "--owner", "o", "--content", "already here")
    for (info_type, owner, diff1), content in contents.items():  # nothing reached yet
        assert cli("find", "--type", info_type, "--owner", owner).returncode == 1
    r = cli("import", "--from", str(bundle))
    assert r.returncode == 0 and r.stdout == (
        f"imported 4 records into {new_book}; 0 were already stored\n"), r.stderr
    for (info_type, owner, diff1), content in contents.items():
        extra = ("--diff1", diff1) if diff1 else ()
        found = cli("find", "--type", info_type, "--owner", owner, *extra, "--json")
        assert json.loads(found.stdout)["content"] == content
        assert json.loads(found.stdout)["ext"] == {"k": "v"}
    again = json.loads(cli("import", "--from", str(bundle), "--json").stdout)
    assert (again["imported"], again["already_stored"]) == (0, 4)
    assert len(json.loads(cli("list", "--json").stdout)["records"]) == 5
    assert cli("audit").returncode == 0

    # Back on the old host the moved records are not this host's: find refuses them there.
    cli.on(HOST_A)
    assert cli("find", "--type", "邮箱", "--owner", "agent-8").returncode == 1


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


@pytest.mark.parametrize("damage, message", [
    (lambda b: b"", "is not a qen-crypto bundle"),
    (lambda b: b"SQLite format 3\0" + b[16:], "is not a qen-crypto bundle"),
    (lambda b: b[:8] + b"\x02" + b[9:], "is a bundle of version 2; this qen-crypto reads version 1"),
    (lambda b: b[:11] + b"\x30" + b[12:], "names key derivation parameters this qen-crypto does not use"),
    (lambda b: flip(b, 20), "does not open: it is damaged or altered"),  # the salt
    (lambda b: flip(b, 40), "does not open: it is damaged or altered"),  # the nonce
    (lambda b: flip(b, len(b) // 2), "does not open: it is damaged or altered"),
    (lambda b: b[:-1], "does not open: it is damaged or altered"),
    (lambda b: b + b"\0", "does not open: it is damaged or altered"),
    (None, "does not open: it is damaged or altered, or the migration key is not the one"),
], ids=["empty", "foreign", "version", "kdf", "salt", "nonce", "ciphertext", "cut", "longer",
        "wrong key"])
def test_a_bad_bundle_stores_nothing(cli, tmp_path, damage, message):
    cli("store", *RECORD, "--content", "x")
    cli.monkeypatch.setenv("QEN_MIGRATE_KEY", "mk")
    bundle = tmp_path / "move.bundle"
    assert cli("export", "--to", str(bundle)).returncode == 0
    if damage is None:
        cli.monkeypatch.setenv("QEN_MIGRATE_KEY", "another key")
    else:
        bundle.write_bytes(damage(bundle.read_bytes()))
    new_book = tmp_path / "new.db"
    r = cli.on(HOST_B)("import", "--from", str(bundle), "--db", str(new_book))
    assert r.returncode == 1 and len(r.errors) == 1
    assert r.errors[0].startswith(f"qen-crypto: error: read bundle: {bundle} {message}")
    assert r.errors[0].endswith("nothing was stored")
    assert not new_book.exists()


def test_a_bundle_whose_records_are_not_in_form_stores_nothing(cli, tmp_path):
    from qen.domain.crypto_layer.cli.commands import move

    bundle = tmp_path / "forged.bundle"
    good = {"info_type": "t", "info_owner": "o", "diff1": None, "diff2": None, "diff3": None,
            "ext": None, "content": "c"}
    for records in ([good, {**good, "content": 5}], [good, {**good, "extra": 1}]):
        bundle.write_bytes(move.seal_bundle(records, "mk"))
        r = cli("import", "--from", str(bundle), "--migrate-key", "mk")
        assert r.returncode == 1 and "its records are not in the form export writes" in r.stderr
    bundle.write_bytes(move.seal_bundle([good, {**good, "content": ""}], "mk"))
    r = cli("import", "--from", str(bundle), "--migrate-key", "mk")
    assert r.returncode == 1 and "record 2 of the bundle does not make a valid storage unit" in r.stderr
    assert not cli.db.exists()


def test_an_interrupt_during_a_commit_waits_for_the_saved_id():
    from qen.domain.crypto_layer.cli.run import HeldInterrupts

    held = HeldInterrupts()
    held.start()
    os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C while the commit runs: held back, not raised
    with pytest.raises(KeyboardInterrupt):  # but raised once the id is noted
        held.stop()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
