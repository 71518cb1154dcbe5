import copy
import hashlib
import inspect
import io
import logging
import os
import platform
import plistlib
import re
import subprocess
import sys
import typing
from types import SimpleNamespace

import pytest
from outcomes import outcome, raised, returned
from reference import host_identity as ref

from qen.domain.crypto_layer import digest_kernel
from qen.domain.crypto_layer import host_identity as hi

LOGGER = "qen.domain.crypto_layer.host_identity"
DEBUG, WARNING, ERROR = logging.DEBUG, logging.WARNING, logging.ERROR


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


class Str(str):
    pass


# ----- a fake host ---------------------------------------------------------------------------------

BIOS = r"(Get-ItemProperty -Path 'HKLM:\HARDWARE\DESCRIPTION\System\BIOS' -Name '{0}' -ErrorAction SilentlyContinue).{0}"
PS = ("powershell", "-NoProfile", "-Command")

FINDMNT = ("findmnt", "-n", "-o", "UUID", "/")
DF = ("df", "-h", "/")
DMIDECODE = ("dmidecode", "-t", "baseboard")
IOREG = ("ioreg", "-a", "-c", "IOPlatformExpertDevice")
SW_VERS = ("sw_vers", "-productVersion")
DISKUTIL_INFO = ("diskutil", "info", "/")
DISKUTIL_LIST = ("diskutil", "list")
SYSCTL = ("sysctl", "hw.model")

# Each Windows collector: its three commands, its log lines and its marker.
WINDOWS = {
    "_get_cpu_serial_windows": SimpleNamespace(
        wmic=("wmic", "cpu", "get", "ProcessorId"), header="ProcessorId",
        query=PS + ("Get-CimInstance -ClassName Win32_Processor | Select-Object -ExpandProperty ProcessorId",),
        registry=PS + (BIOS.format("SystemSerialNumber"),),
        no_match="Windows CPU serial regex match failed",
        wmic_failed="Failed to get Windows CPU serial: ",
        query_failed="Failed to get CPU serial via PowerShell: ",
        registry_failed="Failed to read CPU serial from registry: ",
        final="Failed to get CPU serial number by all methods", marker="CPU_GET_FAILED",
    ),
    "_get_disk_id_windows": SimpleNamespace(
        wmic=("wmic", "diskdrive", "get", "SerialNumber"), header="SerialNumber",
        query=PS + ("Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -First 1 -ExpandProperty SerialNumber",),
        registry=PS + (BIOS.format("SystemSerialNumber"),),
        no_match="Windows disk ID regex match failed",
        wmic_failed="Failed to get Windows disk ID: ",
        query_failed="Failed to get disk ID via PowerShell: ",
        registry_failed="Failed to read disk ID from registry: ",
        final="Failed to get disk ID by all methods", marker="DISK_GET_FAILED",
    ),
    "_get_motherboard_serial_windows": SimpleNamespace(
        wmic=("wmic", "baseboard", "get", "SerialNumber"), header="SerialNumber",
        query=PS + ("Get-CimInstance -ClassName Win32_BaseBoard | Select-Object -ExpandProperty SerialNumber",),
        registry=PS + (BIOS.format("BaseboardSerialNumber"),),
        no_match="Windows motherboard serial regex match failed",
        wmic_failed="Failed to get Windows motherboard serial: ",
        query_failed="Failed to get motherboard serial via PowerShell: ",
        registry_failed="Failed to read motherboard serial from registry: ",
        final="Failed to get motherboard serial by all methods", marker="BOARD_GET_FAILED",
    ),
}


def kwargs(merged, timeout):
    given = {"universal_newlines": True, "timeout": timeout}
    if merged:
        given["stderr"] = subprocess.STDOUT
    return given


# The keyword arguments every command must be run with.
EXPECTED_KWARGS = {
    FINDMNT: kwargs(True, 10), DF: kwargs(False, 10), DMIDECODE: kwargs(True, 10),
    IOREG: kwargs(True, 10), SW_VERS: kwargs(False, 10), DISKUTIL_INFO: kwargs(True, 10),
    DISKUTIL_LIST: kwargs(False, 10), SYSCTL: kwargs(False, 10),
}
for w in WINDOWS.values():
    EXPECTED_KWARGS.update({w.wmic: kwargs(True, 5), w.query: kwargs(True, 10), w.registry: kwargs(True, 5)})

EXIT_1 = "exit 1"  # answer: the command exits with status 1
HANG = "hang"  # answer: the command runs until its time limit


def not_found(name):
    return f"[Errno 2] No such file or directory: '{name}'"


def exited(args):
    return f"Command '{list(args)}' returned non-zero exit status 1."


def timed_out(args, seconds):
    return f"Command '{list(args)}' timed out after {seconds} seconds"


class FakeHost:
    """platform, subprocess, os and open of a machine made of answers: commands map an argument
    tuple to their output (a str), an exception to raise, EXIT_1 or HANG; files map a path to
    its content or an exception to raise on opening.  Unknown commands are missing tools."""

    def __init__(self, system="Linux", commands=(), files=()):
        self.system_name, self.commands, self.files = system, dict(commands), dict(files)
        self.calls, self.opened, self.systems_asked = [], [], 0
        self.platform = SimpleNamespace(system=self.system)
        self.subprocess = SimpleNamespace(
            check_output=self.check_output, STDOUT=subprocess.STDOUT,
            TimeoutExpired=subprocess.TimeoutExpired, CalledProcessError=subprocess.CalledProcessError,
        )
        self.os = SimpleNamespace(path=SimpleNamespace(exists=lambda path: path in self.files))

    def system(self):
        self.systems_asked += 1
        return self.system_name

    def check_output(self, args, **given):
        self.calls.append((tuple(args), given))
        answer = self.commands.get(tuple(args))
        if answer is None:
            raise FileNotFoundError(2, "No such file or directory", args[0])
        if answer is EXIT_1:
            raise subprocess.CalledProcessError(1, list(args), output="failed")
        if answer is HANG:
            raise subprocess.TimeoutExpired(list(args), given.get("timeout"))
        if isinstance(answer, BaseException):
            raise copy.copy(answer)  # a fresh exception each time, as a real failure gives
        return answer

    def open(self, path, mode="r"):
        self.opened.append((path, mode))
        content = self.files[path]
        if isinstance(content, BaseException):
            raise copy.copy(content)
        return io.StringIO(content)

    def install(self, patch, module):
        for name in ("platform", "subprocess", "os", "open"):
            patch.setattr(module, name, getattr(self, name), raising=False)


@pytest.fixture
def machine(monkeypatch, caplog):
    """run(call, system, commands, files): calls the function so named (or call(module)) of the module and of the
    reference rendering on the same fake host, checks that both give the same result, log lines
    and commands (each with its exact keyword arguments), and returns (outcome, log, host)."""
    caplog.set_level(DEBUG, logger=LOGGER)
    caplog.set_level(DEBUG, logger=ref.__name__)

    def run(call, system="Linux", commands=(), files=()):
        seen = []
        for module in (hi, ref):
            host = FakeHost(system, commands, files)
            with monkeypatch.context() as patch:
                host.install(patch, module)
                caplog.clear()
                if callable(call):
                    result = outcome(lambda module=module: call(module))
                else:
                    result = outcome(getattr(module, call))
                log = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == module.__name__]
            seen.append((result, log, host.calls, host.opened))
            for args, given in host.calls:
                assert given == EXPECTED_KWARGS[args], args
            assert all(mode == "r" for _, mode in host.opened)
        assert seen[0] == seen[1]
        return seen[0][0], seen[0][1], host

    return run


# ----- the module ----------------------------------------------------------------------------------


def test_module_names():
    for name, module in [("platform", platform), ("subprocess", subprocess), ("re", re), ("os", os),
                         ("plistlib", plistlib), ("logging", logging)]:
        assert getattr(hi, name) is module
    assert hi.Optional is typing.Optional and hi.Tuple is typing.Tuple
    assert hi.sha256_hash is digest_kernel.sha256_hash
    assert hi.logger is logging.getLogger(LOGGER)
    assert hi.COMMAND_TIMEOUT == 10
    for cls, doc in [(hi.HardwareCollectionError, "硬件信息采集异常"), (hi.HardwareChangeDetected, "检测到硬件变更")]:
        assert cls.__bases__ == (Exception,) and cls.__doc__ == doc and cls.__module__ == LOGGER
    assert hi.__doc__.startswith("硬件指纹采集模块") and "用途：" in hi.__doc__


PUBLIC = {
    "get_cpu_serial": "() -> 'str'",
    "get_disk_id": "() -> 'str'",
    "get_motherboard_serial": "() -> 'str'",
    "get_hardware_info": "() -> 'Tuple[str, str, str]'",
    "get_host_identity": "() -> 'str'",
    "check_hardware_change": "(stored_hash: 'str') -> 'bool'",
    "get_hardware_collection_status": "() -> 'dict'",
}
COLLECTORS = [f"_get_{what}_{system}" for what in ("cpu_serial", "disk_id", "motherboard_serial")
              for system in ("windows", "darwin", "linux")]


def test_signatures():
    for name, signature in PUBLIC.items():
        fn = getattr(hi, name)
        assert str(inspect.signature(fn)) == signature and fn.__module__ == LOGGER and fn.__doc__
    for name in COLLECTORS:
        fn = getattr(hi, name)
        assert str(inspect.signature(fn)) == "() -> 'str'" and fn.__name__ == name and fn.__doc__


@pytest.mark.parametrize("value", [None, b"abc", 5, Str("abc")])
def test_stored_hash_must_be_exactly_str(value):
    with pytest.raises(TypeError) as info:
        hi.check_hardware_change(value)
    assert str(info.value) == f"Argument 'stored_hash' has incorrect type (expected str, got {type(value).__name__})"


def test_argument_count():
    with pytest.raises(TypeError, match=r"^check_hardware_change\(\) takes exactly 1 positional argument \(0 given\)$"):
        hi.check_hardware_change()
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)$"):
        hi.check_hardware_change("a", "b")
    with pytest.raises(TypeError, match="takes exactly 0 positional arguments"):
        hi.get_hardware_info(1)
    assert hi.check_hardware_change(stored_hash="") is True


# ----- the real host -------------------------------------------------------------------------------

GENUINE = re.compile(r"(?!.*_FAIL$).+", re.DOTALL)
LINUX_KINDS = [
    (GENUINE, re.compile(r"LINUX_.+_FAIL", re.DOTALL), "LINUX_UNKNOWN_FAIL"),
    (GENUINE, re.compile(r"LINUX_DISK_.+_FAIL", re.DOTALL), "LINUX_DISK_UNKNOWN_FAIL"),
    (None, re.compile(r"LINUX_BOARD_.+_FAIL", re.DOTALL), "LINUX_BOARD_UNKNOWN_FAIL"),
]


@pytest.mark.skipif(sys.platform != "linux", reason="collects from the Linux host")
def test_this_host():
    for _ in range(3):  # the df line may change between two collections; take a stable pair
        triple = hi.get_hardware_info()
        identity = hi.get_host_identity()
        if hi.get_hardware_info() == triple:
            break
    assert type(triple) is tuple and len(triple) == 3
    for value, (genuine, degraded, last_resort) in zip(triple, LINUX_KINDS):
        assert type(value) is str
        assert (genuine and genuine.fullmatch(value)) or degraded.fullmatch(value) or value == last_resort
    assert triple == ref.get_hardware_info()
    assert identity == sha("_".join(triple))
    status = hi.get_hardware_collection_status()
    assert [entry["value"] for entry in status.values()] == list(triple)


@pytest.mark.skipif(sys.platform != "linux", reason="runs a real command")
def test_a_hanging_command_is_stopped_by_the_time_limit(monkeypatch, caplog):
    caplog.set_level(DEBUG, logger=LOGGER)
    real = subprocess.check_output

    def check_output(args, **given):
        if args[0] == "findmnt":
            args = ["sleep", "30"]  # a findmnt that hangs
        return real(args, **given)

    monkeypatch.setattr(hi, "subprocess", SimpleNamespace(
        check_output=check_output, STDOUT=subprocess.STDOUT, TimeoutExpired=subprocess.TimeoutExpired))
    monkeypatch.setattr(hi, "COMMAND_TIMEOUT", 0.3)
    value = hi.get_disk_id()
    assert value.startswith("LINUX_DISK_") or value == "LINUX_DISK_UNKNOWN_FAIL" or GENUINE.fullmatch(value)
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages[0] == "Failed to get Linux root partition UUID: " + timed_out(["sleep", "30"], 0.3)


# ----- Linux collectors ----------------------------------------------------------------------------

CPUINFO = "/proc/cpuinfo"
FSTAB = "/etc/fstab"
BOARD = "/sys/class/dmi/id/board_name"
CPU_MODEL = "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\n"
DF_OUTPUT = "Filesystem      Size  Used Avail Use% Mounted on\n/dev/vda        252G   23G   80G  22% /\n"
# device, size and mount point of the second line: used, available and use% change as the disk fills
DF_LINE = "/dev/vda 252G /"

LINUX_CASES = [
    # collector, commands, files, result, debug lines
    ("_get_cpu_serial_linux", {}, {CPUINFO: "processor\t: 0\nSerial\t\t: upper\nserial\t\t: 00000000c0ffee42\n"},
     "00000000c0ffee42", []),
    ("_get_cpu_serial_linux", {}, {CPUINFO: "serial\t: \nserial\t:   \nserial\t: 42\n"},
     "42", ["Linux CPU serial is empty"] * 2),
    ("_get_cpu_serial_linux", {}, {CPUINFO: "Serial\t: 1234\n" + CPU_MODEL + "model name\t: second\n"},
     "LINUX_Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz_FAIL", []),
    ("_get_cpu_serial_linux", {}, {CPUINFO: "serial 1234\n" + CPU_MODEL},
     "LINUX_Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz_FAIL",
     ["Failed to read Linux CPU serial: list index out of range"]),
    ("_get_cpu_serial_linux", {}, {CPUINFO: "model name\t:\nmodel name\t: ARMv8\n"},
     "LINUX_ARMv8_FAIL", ["Linux CPU model is empty"]),
    ("_get_cpu_serial_linux", {}, {CPUINFO: "Serial : 1\nmodel name  no colon\n"},
     "LINUX_UNKNOWN_FAIL", ["Failed to read Linux CPU model: list index out of range"]),
    ("_get_cpu_serial_linux", {}, {CPUINFO: "processor : 0\n"}, "LINUX_UNKNOWN_FAIL", []),
    ("_get_cpu_serial_linux", {}, {}, "LINUX_UNKNOWN_FAIL", []),
    ("_get_cpu_serial_linux", {}, {CPUINFO: PermissionError(13, "Permission denied", CPUINFO)},
     "LINUX_UNKNOWN_FAIL",
     ["Failed to read Linux CPU serial: [Errno 13] Permission denied: '/proc/cpuinfo'",
      "Failed to read Linux CPU model: [Errno 13] Permission denied: '/proc/cpuinfo'"]),
    # disk: findmnt, then /etc/fstab, then df
    ("_get_disk_id_linux", {FINDMNT: "  1b2c3d4e-aaaa-bbbb-cccc-0123456789ab \n"}, {},
     "1b2c3d4e-aaaa-bbbb-cccc-0123456789ab", []),
    ("_get_disk_id_linux", {FINDMNT: "\n", DF: DF_OUTPUT},
     {FSTAB: "# comment\nUUID=f00d-beef / ext4 defaults 0 1\nUUID=other /home ext4\n"},
     "f00d-beef", ["Linux root partition UUID is empty"]),
    ("_get_disk_id_linux", {FINDMNT: EXIT_1, DF: DF_OUTPUT}, {FSTAB: "UUID=a1\t/\text4\n/dev/sda1 / ext4\n"},
     f"LINUX_DISK_{DF_LINE}_FAIL", ["Failed to get Linux root partition UUID: " + exited(FINDMNT)]),
    ("_get_disk_id_linux", {DF: DF_OUTPUT}, {FSTAB: "UUID== / ext4\n"},
     f"LINUX_DISK_{DF_LINE}_FAIL",
     ["Failed to get Linux root partition UUID: " + not_found("findmnt"),
      "Failed to read Linux fstab: list index out of range"]),
    ("_get_disk_id_linux", {FINDMNT: HANG, DF: "Filesystem Size\n"}, {}, "LINUX_DISK_UNKNOWN_FAIL",
     ["Failed to get Linux root partition UUID: " + timed_out(FINDMNT, 10)]),
    ("_get_disk_id_linux", {FINDMNT: b"bytes-uuid"}, {},
     "LINUX_DISK_UNKNOWN_FAIL",
     ["Failed to get Linux root partition UUID: Expected str, got bytes",
      "Failed to get Linux disk info: " + not_found("df")]),
    ("_get_disk_id_linux", {FINDMNT: "", DF: EXIT_1}, {FSTAB: OSError(5, "Input/output error")},
     "LINUX_DISK_UNKNOWN_FAIL",
     ["Linux root partition UUID is empty", "Failed to read Linux fstab: [Errno 5] Input/output error",
      "Failed to get Linux disk info: " + exited(DF)]),
    ("_get_disk_id_linux", {FINDMNT: "", DF: "header\nfirst  line\nsecond line\n"}, {},
     "LINUX_DISK_first  line_FAIL", ["Linux root partition UUID is empty"]),
    # motherboard: board name file, then dmidecode
    ("_get_motherboard_serial_linux", {}, {BOARD: "  PRIME Z390-A\n"}, "LINUX_BOARD_PRIME Z390-A_FAIL", []),
    ("_get_motherboard_serial_linux",
     {DMIDECODE: "Base Board Information\n\tManufacturer: ASUS\n\tProduct Name: B450M \n\tSerial: 9\n"},
     {BOARD: "\n"}, "LINUX_BOARD_B450M_FAIL", ["Linux motherboard name is empty"]),
    ("_get_motherboard_serial_linux", {DMIDECODE: "\tProduct Name:\n\tnext line\n"}, {},
     "LINUX_BOARD_next line_FAIL", []),
    ("_get_motherboard_serial_linux", {DMIDECODE: "\tProduct Name:  "}, {},
     "LINUX_BOARD_UNKNOWN_FAIL", ["Linux dmidecode product name is empty"]),
    ("_get_motherboard_serial_linux", {DMIDECODE: "# No SMBIOS nor DMI entry point found\n"}, {},
     "LINUX_BOARD_UNKNOWN_FAIL", []),
    ("_get_motherboard_serial_linux", {}, {}, "LINUX_BOARD_UNKNOWN_FAIL",
     ["Failed to execute Linux dmidecode: " + not_found("dmidecode")]),
    ("_get_motherboard_serial_linux", {DMIDECODE: EXIT_1}, {BOARD: PermissionError(13, "Permission denied", BOARD)},
     "LINUX_BOARD_UNKNOWN_FAIL",
     [f"Failed to read Linux motherboard name: [Errno 13] Permission denied: '{BOARD}'",
      "Failed to execute Linux dmidecode: " + exited(DMIDECODE)]),
    ("_get_motherboard_serial_linux", {DMIDECODE: HANG}, {}, "LINUX_BOARD_UNKNOWN_FAIL",
     ["Failed to execute Linux dmidecode: " + timed_out(DMIDECODE, 10)]),
]


@pytest.mark.parametrize("name, commands, files, result, lines", LINUX_CASES)
def test_linux_collectors(machine, name, commands, files, result, lines):
    got, log, _ = machine(name, "Linux", commands, files)
    assert got == returned(result)
    assert log == [(DEBUG, line) for line in lines]


DF_HEADER = "Filesystem      Size  Used Avail Use% Mounted on\n"


@pytest.mark.parametrize("second_line, kept", [
    ("/dev/vda        252G   22G   80G  22% /", "/dev/vda 252G /"),
    ("/dev/vda        252G  251G  1.0G 100% /", "/dev/vda 252G /"),
    ("overlay\t252G\t22G\t80G\t22%\t/", "overlay 252G /"),
    ("/dev/sdb1  100G 1G 99G 1% /mnt/my   disk", "/dev/sdb1 100G /mnt/my disk"),
    ("/dev/vda\u3000252G 22G 80G 22% /", "/dev/vda 252G /"),
    ("/dev/mapper/a-very-long-volume-name", "/dev/mapper/a-very-long-volume-name"),  # df wrapped it
    ("a  b c d e", "a  b c d e"),
])
def test_linux_disk_usage_keeps_only_the_stable_columns(machine, second_line, kept):
    commands = {FINDMNT: "", DF: DF_HEADER + second_line + "\n   252G   22G   80G  22% /\n"}
    got, log, host = machine("_get_disk_id_linux", "Linux", commands)
    assert got == ("returned", str, f"LINUX_DISK_{kept}_FAIL")
    assert log == [(DEBUG, "Linux root partition UUID is empty")]
    assert [args for args, _ in host.calls] == [FINDMNT, DF]


def test_linux_dispatch_and_hash_when_everything_fails(machine):
    got, log, host = machine("get_host_identity", "Linux")
    assert got == returned(sha("LINUX_UNKNOWN_FAIL_LINUX_DISK_UNKNOWN_FAIL_LINUX_BOARD_UNKNOWN_FAIL"))
    assert [args for args, _ in host.calls] == [FINDMNT, DF, DMIDECODE]
    assert host.systems_asked == 3 and all(level == DEBUG for level, _ in log)


# ----- Windows collectors --------------------------------------------------------------------------


def windows_cases(w):
    value = "BFEBFBFF000906EA"
    listing = f"{w.header}  \n{value}  \n\n"
    return [
        # commands, result, (level, line)s
        ({w.wmic: listing}, value, []),
        ({w.wmic: f"{w.header}\nfirst\nsecond\n"}, "first", []),
        ({w.wmic: f"{w.header}   \n\n", w.query: "  Q-1\n"}, "Q-1", [(DEBUG, w.no_match)]),
        ({w.query: "Q-1"}, "Q-1", [(DEBUG, "wmic command not found, skipping")]),
        ({w.wmic: HANG, w.query: "Q-1"}, "Q-1", [(DEBUG, "wmic command timeout, skipping")]),
        ({w.wmic: EXIT_1, w.query: "Q-1"}, "Q-1", [(DEBUG, w.wmic_failed + exited(w.wmic))]),
        ({w.wmic: "", w.query: "line one\nline two\n"}, "line one\nline two", [(DEBUG, w.no_match)]),
        ({w.wmic: "", w.query: "None of them"}, "None of them", [(DEBUG, w.no_match)]),
        ({w.wmic: "", w.query: " None \n", w.registry: "SYS-42\n"}, "REG_SYS-42", [(DEBUG, w.no_match)]),
        ({w.wmic: "", w.query: "", w.registry: "X"}, "REG_X", [(DEBUG, w.no_match)]),
        ({w.wmic: "", w.query: HANG, w.registry: "X"}, "REG_X",
         [(DEBUG, w.no_match), (DEBUG, "PowerShell command timeout, skipping")]),
        ({w.wmic: "", w.query: EXIT_1, w.registry: "X"}, "REG_X",
         [(DEBUG, w.no_match), (DEBUG, w.query_failed + exited(w.query))]),
        ({}, w.marker,
         [(DEBUG, "wmic command not found, skipping"), (DEBUG, "PowerShell not found, skipping"),
          (DEBUG, w.registry_failed + not_found("powershell")), (ERROR, w.final)]),
        ({w.wmic: "", w.query: "None", w.registry: HANG}, w.marker,
         [(DEBUG, w.no_match), (DEBUG, w.registry_failed + timed_out(w.registry, 5)), (ERROR, w.final)]),
        ({w.wmic: "", w.query: "None", w.registry: "None"}, w.marker, [(DEBUG, w.no_match), (ERROR, w.final)]),
        ({w.wmic: "", w.query: "None", w.registry: "\n"}, w.marker, [(DEBUG, w.no_match), (ERROR, w.final)]),
        ({w.wmic: "", w.query: "", w.registry: ValueError("odd")}, w.marker,
         [(DEBUG, w.no_match), (DEBUG, w.registry_failed + "odd"), (ERROR, w.final)]),
    ]


@pytest.mark.parametrize("name", WINDOWS)
def test_windows_collectors(machine, name):
    for commands, result, lines in windows_cases(WINDOWS[name]):
        got, log, _ = machine(name, "Windows", commands)
        assert got == returned(result), commands
        assert log == lines, commands


def test_except_clauses_use_the_current_subprocess(monkeypatch, caplog):
    caplog.set_level(DEBUG, logger=LOGGER)
    caplog.set_level(DEBUG, logger=ref.__name__)

    class Expired(Exception):
        pass

    def check_output(args, **given):
        raise Expired("late")

    for module in (hi, ref):
        fake = SimpleNamespace(check_output=check_output, STDOUT=subprocess.STDOUT, TimeoutExpired=Expired)
        monkeypatch.setattr(module, "subprocess", fake)
        caplog.clear()
        assert module._get_cpu_serial_windows() == "CPU_GET_FAILED"
        assert [r.getMessage() for r in caplog.records if r.name == module.__name__] == [
            "wmic command timeout, skipping", "PowerShell command timeout, skipping",
            "Failed to read CPU serial from registry: late", "Failed to get CPU serial number by all methods"]
        # an except clause whose class cannot be looked up fails as Python's does
        del fake.TimeoutExpired
        with pytest.raises(AttributeError, match="object has no attribute 'TimeoutExpired'") as info:
            module._get_cpu_serial_windows()
        assert type(info.value.__context__) is Expired


def test_windows_marker_refuses_the_hash(machine):
    cpu, board = WINDOWS["_get_cpu_serial_windows"], WINDOWS["_get_motherboard_serial_windows"]
    commands = {cpu.wmic: "ProcessorId\nCPU-1\n", board.wmic: "SerialNumber\nMB-3\n"}
    message = "Failed to get hardware info: CPU=CPU-1, Disk=DISK_GET_FAILED, Board=MB-3"
    for call in ("get_host_identity", lambda module: module.check_hardware_change("abc")):
        got, log, _ = machine(call, "Windows", commands)
        assert got == raised("HardwareCollectionError", message)
        assert log[-2:] == [(ERROR, "Failed to get disk ID by all methods"), (ERROR, message)]


def test_windows_cpu_and_disk_share_the_registry_serial(machine):
    registry = WINDOWS["_get_cpu_serial_windows"].registry
    got, _, _ = machine("get_hardware_info", "Windows", {registry: "SN-77"})
    assert got == returned(("REG_SN-77", "REG_SN-77", "BOARD_GET_FAILED"))


# ----- macOS collectors ----------------------------------------------------------------------------


def plist(value):
    return plistlib.dumps(value).decode("utf-8")


SERIAL = plist({"IOPlatformSerialNumber": "C02XK0AAJGH6", "model": "Mac"})
NO_SERIAL = plist({"model": "Mac"})
DISK_LIST = "/dev/disk0 (internal, physical):\n   #:  TYPE NAME  SIZE  IDENTIFIER\n" * 3
MAC_LINES = {
    "cpu": ("macOS CPU serial from plist is empty", "Failed to get macOS CPU serial: "),
    "board": ("macOS motherboard serial from plist is empty", "Failed to get macOS motherboard serial: "),
}
PARSE = "Failed to parse ioreg output: "

MAC_SERIAL_CASES = [
    # ioreg answer, debug lines of the platform serial method (None: it succeeds)
    (SERIAL, None),
    (NO_SERIAL, ["{empty}"]),
    (plist({"IOPlatformSerialNumber": ""}), ["{empty}"]),
    (plist([{"IOPlatformSerialNumber": "x"}]), [PARSE + "'list' object has no attribute 'get'"]),
    (plist({"IOPlatformSerialNumber": 7}), [PARSE + "Expected str, got int"]),
    ("not a property list", [PARSE + "Invalid file"]),
    (EXIT_1, ["{failed}" + exited(IOREG)]),
    (HANG, ["{failed}" + timed_out(IOREG, 10)]),
    (None, ["{failed}" + not_found("ioreg")]),
]


@pytest.mark.parametrize("ioreg, lines", MAC_SERIAL_CASES)
@pytest.mark.parametrize("which", ["cpu", "board"])
def test_macos_platform_serial(machine, which, ioreg, lines):
    commands = {IOREG: ioreg} if ioreg is not None else {}
    commands.update({SW_VERS: "14.2.1\n", SYSCTL: "hw.model: MacBookPro18,3\n"})
    name = "_get_cpu_serial_darwin" if which == "cpu" else "_get_motherboard_serial_darwin"
    got, log, _ = machine(name, "Darwin", commands)
    if lines is None:
        assert got == returned("C02XK0AAJGH6") and log == []
        return
    empty, failed = MAC_LINES[which]
    fallback = "MAC_14.2.1_FAIL" if which == "cpu" else "MAC_BOARD_MacBookPro18,3_FAIL"
    assert got == returned(fallback)
    assert log == [(DEBUG, line.format(empty=empty, failed=failed)) for line in lines]


MAC_CASES = [
    ("_get_cpu_serial_darwin", {SW_VERS: ""}, "MAC__FAIL", [MAC_LINES["cpu"][1] + not_found("ioreg")]),
    ("_get_cpu_serial_darwin", {SW_VERS: EXIT_1}, "MAC_UNKNOWN_FAIL",
     [MAC_LINES["cpu"][1] + not_found("ioreg"), "Failed to get macOS system version: " + exited(SW_VERS)]),
    ("_get_disk_id_darwin", {DISKUTIL_INFO: "   Volume Name: Macintosh HD\n   Volume UUID:   1A2B-3C4D  \n"},
     "1A2B-3C4D", []),
    ("_get_disk_id_darwin", {DISKUTIL_INFO: "Volume UUID:\n\nABC\n"}, "ABC", []),
    ("_get_disk_id_darwin", {DISKUTIL_INFO: "Volume UUID:ABC\n", DISKUTIL_LIST: DISK_LIST},
     f"MAC_DISK_{DISK_LIST[:100]}_FAIL", ["macOS boot disk UUID regex match failed"]),
    ("_get_disk_id_darwin", {DISKUTIL_INFO: EXIT_1, DISKUTIL_LIST: " short\n"}, "MAC_DISK_ short\n_FAIL",
     ["Failed to get macOS boot disk UUID: " + exited(DISKUTIL_INFO)]),
    ("_get_disk_id_darwin", {DISKUTIL_LIST: HANG}, "MAC_DISK_UNKNOWN_FAIL",
     ["Failed to get macOS boot disk UUID: " + not_found("diskutil"),
      "Failed to get macOS disk list: " + timed_out(DISKUTIL_LIST, 10)]),
    ("_get_motherboard_serial_darwin", {SYSCTL: "a: b :  Mac14,2 \n"}, "MAC_BOARD_Mac14,2_FAIL",
     [MAC_LINES["board"][1] + not_found("ioreg")]),
    ("_get_motherboard_serial_darwin", {SYSCTL: "  Macmini9,1\n"}, "MAC_BOARD_Macmini9,1_FAIL",
     [MAC_LINES["board"][1] + not_found("ioreg")]),
    ("_get_motherboard_serial_darwin", {SYSCTL: " \n\t"}, "MAC_BOARD_UNKNOWN_FAIL",
     [MAC_LINES["board"][1] + not_found("ioreg"), "macOS system model is empty"]),
    ("_get_motherboard_serial_darwin", {SYSCTL: "hw.model:\n"}, "MAC_BOARD_UNKNOWN_FAIL",
     [MAC_LINES["board"][1] + not_found("ioreg"), "macOS system model is empty"]),
    ("_get_motherboard_serial_darwin", {}, "MAC_BOARD_UNKNOWN_FAIL",
     [MAC_LINES["board"][1] + not_found("ioreg"), "Failed to get macOS system model: " + not_found("sysctl")]),
]


@pytest.mark.parametrize("name, commands, result, lines", MAC_CASES)
def test_macos_collectors(machine, name, commands, result, lines):
    got, log, _ = machine(name, "Darwin", commands)
    assert got == returned(result)
    assert log == [(DEBUG, line) for line in lines]


def test_macos_triple_shares_the_platform_serial(machine):
    got, _, host = machine("get_hardware_info", "Darwin", {IOREG: SERIAL, DISKUTIL_INFO: "Volume UUID: V-1\n"})
    assert got == returned(("C02XK0AAJGH6", "V-1", "C02XK0AAJGH6"))
    assert [args for args, _ in host.calls] == [IOREG, DISKUTIL_INFO, IOREG]


class Output(str):
    """Command output of a str subclass whose strip() leaves a mark: the collectors must call its
    methods, and the result test refuses it where it would be returned as it is."""

    def strip(self, *chars):
        return Output(str.strip(self, *chars) + "~")


class Listing(str):
    """Command output whose strip() and split() keep its type, and whose split() at white space
    upper-cases the columns: the collector must call them."""

    def strip(self, *chars):
        return Listing(str.strip(self, *chars))

    def split(self, sep=None, maxsplit=-1):
        parts = str.split(self, sep, maxsplit)
        return [Listing(p) for p in parts] if sep is not None else [p.upper() for p in parts]


CPU_WINDOWS = WINDOWS["_get_cpu_serial_windows"]


@pytest.mark.parametrize("name, system, commands, result", [
    ("_get_disk_id_linux", "Linux", {FINDMNT: Output(" u "), DF: Output("h\nline\n")}, "LINUX_DISK_line~_FAIL"),
    ("_get_disk_id_linux", "Linux", {DF: Listing("h\n/dev/vda 9g 1g 8g 1% /mnt\n")}, "LINUX_DISK_/DEV/VDA 9G /MNT_FAIL"),
    ("_get_motherboard_serial_linux", "Linux", {DMIDECODE: Output("Product Name: P")}, "LINUX_BOARD_P_FAIL"),
    ("_get_cpu_serial_windows", "Windows", {CPU_WINDOWS.query: Output("Q"), CPU_WINDOWS.registry: Output("R")},
     "REG_R~"),
    ("_get_motherboard_serial_darwin", "Darwin", {IOREG: Output(SERIAL)}, "C02XK0AAJGH6"),
    ("_get_motherboard_serial_darwin", "Darwin", {SYSCTL: Output("hw.model: M")}, "MAC_BOARD_M_FAIL"),
    ("_get_cpu_serial_darwin", "Darwin", {SW_VERS: Output("14")}, "MAC_14~_FAIL"),
    ("_get_disk_id_darwin", "Darwin", {DISKUTIL_LIST: Output("x" * 150)}, f"MAC_DISK_{'x' * 100}_FAIL"),
])
def test_outputs_of_other_str_types(machine, name, system, commands, result):
    got, log, _ = machine(name, system, commands)
    assert got == returned(result)
    assert all(level in (DEBUG, ERROR) for level, _ in log)


# ----- dispatch, hash, change test, status ---------------------------------------------------------


@pytest.mark.parametrize("system", ["FreeBSD", "linux", "", "Windows "])
def test_unsupported_system(machine, system):
    got, log, host = machine("get_host_identity", system)
    values = [f"{system}_UNKNOWN_FAIL", f"{system}_DISK_UNKNOWN_FAIL", f"{system}_BOARD_UNKNOWN_FAIL"]
    assert got == returned(sha("_".join(values)))
    assert log == [(WARNING, f"Unsupported operating system: {system}")] * 3
    assert host.calls == [] and host.opened == []


def test_system_name_that_is_not_a_str(machine, monkeypatch):
    class Name:
        def __format__(self, spec):
            return "Plan9"

    for module in (hi, ref):
        monkeypatch.setattr(module, "platform", SimpleNamespace(system=Name))
        assert module.get_cpu_serial() == "Plan9_UNKNOWN_FAIL"


NO_LINUX_SOURCE = sha("LINUX_UNKNOWN_FAIL_LINUX_DISK_UNKNOWN_FAIL_LINUX_BOARD_UNKNOWN_FAIL")


@pytest.mark.parametrize("stored, changed", [
    ("", True), (NO_LINUX_SOURCE, False), (NO_LINUX_SOURCE.upper(), True), (NO_LINUX_SOURCE + " ", True),
    ("0" * 64, True),
])
def test_check_hardware_change(machine, stored, changed):
    got, _, host = machine(lambda module: module.check_hardware_change(stored), "Linux")
    assert got == returned(changed)  # a bool, not only something equal to one
    assert host.systems_asked == (0 if stored == "" else 3)


def test_status_dictionary(monkeypatch):
    triple = ("LINUX_Intel_FAIL", "REG_SN_FAIL", "MAC_UNKNOWN_FAIL")
    monkeypatch.setattr(hi, "get_hardware_info", lambda: triple)
    assert hi.get_hardware_collection_status() == {
        "cpu": {"value": "LINUX_Intel_FAIL", "failed": True, "unknown": False},
        "disk": {"value": "REG_SN_FAIL", "failed": True, "unknown": False},
        "motherboard": {"value": "MAC_UNKNOWN_FAIL", "failed": True, "unknown": True},
    }
    monkeypatch.setattr(hi, "get_hardware_info", lambda: ("CPU_GET_FAILED", "REG_SN", "genuine"))
    status = hi.get_hardware_collection_status()
    assert list(status) == ["cpu", "disk", "motherboard"]
    assert all(list(entry) == ["value", "failed", "unknown"] for entry in status.values())
    assert [(e["failed"], e["unknown"]) for e in status.values()] == [(False, False)] * 3


# ----- module globals replaced at call time --------------------------------------------------------


@pytest.mark.parametrize("module", [hi, ref], ids=["native", "reference"])
def test_replaced_functions_are_called(monkeypatch, module):
    monkeypatch.setattr(module, "platform", SimpleNamespace(system=lambda: "Linux"))
    monkeypatch.setattr(module, "get_cpu_serial", lambda: "C")
    monkeypatch.setattr(module, "_get_disk_id_linux", lambda: "D")
    monkeypatch.setattr(module, "_get_motherboard_serial_linux", lambda: "B")
    assert module.get_hardware_info() == ("C", "D", "B")
    monkeypatch.setattr(module, "sha256_hash", lambda text: "hash:" + text)
    assert module.get_host_identity() == "hash:C_D_B"
    assert module.check_hardware_change("hash:C_D_B") is False
    monkeypatch.setattr(module, "_get_disk_id_linux", lambda: 5)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        module.get_disk_id()
    monkeypatch.setattr(module, "get_disk_id", lambda: 5)  # results of replaced names pass as they are
    with pytest.raises(AttributeError, match="'int' object has no attribute 'endswith'"):
        module.get_host_identity()
    monkeypatch.setattr(module, "sha256_hash", lambda text: 64)
    monkeypatch.setattr(module, "get_hardware_info", lambda: ["a", "b", "c"])
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        module.get_host_identity()


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize("system, name", [("Linux", "get_disk_id"), ("Windows", "get_cpu_serial"),
                                          ("Darwin", "get_motherboard_serial"), ("Linux", "get_cpu_serial")])
def test_interrupts_are_never_swallowed(monkeypatch, system, name, error):
    host = FakeHost(system, {args: error() for args in EXPECTED_KWARGS}, {CPUINFO: error()})
    host.install(monkeypatch, hi)
    with pytest.raises(error):
        getattr(hi, name)()


# ----- leaks ---------------------------------------------------------------------------------------

LEAK_HOSTS = {
    "linux": FakeHost("Linux", {FINDMNT: "", DF: DF_OUTPUT, DMIDECODE: "Product Name: X\n"},
                      {CPUINFO: "serial : \n" + CPU_MODEL, FSTAB: "UUID== / x\n", BOARD: "\n"}),
    "linux failing": FakeHost("Linux", {FINDMNT: EXIT_1, DF: HANG}, {CPUINFO: "serial\n", BOARD: OSError()}),
    "windows": FakeHost("Windows", {WINDOWS["_get_cpu_serial_windows"].wmic: "ProcessorId\nP\n",
                                    WINDOWS["_get_disk_id_windows"].query: "D",
                                    WINDOWS["_get_motherboard_serial_windows"].registry: "B"}),
    "windows failing": FakeHost("Windows", {WINDOWS["_get_cpu_serial_windows"].wmic: HANG}),
    "darwin": FakeHost("Darwin", {IOREG: SERIAL, DISKUTIL_INFO: "Volume UUID: V\n"}),
    "darwin failing": FakeHost("Darwin", {IOREG: "junk", DISKUTIL_LIST: DISK_LIST, SW_VERS: EXIT_1,
                                          SYSCTL: "model: M"}),
    "unsupported": FakeHost("Haiku"),
}


@pytest.mark.parametrize("host", LEAK_HOSTS, ids=list(LEAK_HOSTS))
def test_no_leaks(no_leak, monkeypatch, host):
    host = LEAK_HOSTS[host]
    host.install(monkeypatch, hi)
    monkeypatch.setattr(host, "calls", SimpleNamespace(append=lambda call: None))
    monkeypatch.setattr(host, "opened", SimpleNamespace(append=lambda call: None))
    # pytest keeps every warning and error record; a logger that drops them keeps the count flat
    drop = lambda message: None
    monkeypatch.setattr(hi, "logger", SimpleNamespace(debug=drop, warning=drop, error=drop))
    no_leak(hi.get_hardware_collection_status, times=2000)
    no_leak(hi.check_hardware_change, "0" * 64, times=2000)
