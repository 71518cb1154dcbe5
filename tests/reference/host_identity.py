# ruff: noqa: BLE001, UP006, UP035 - every collector method guards with `except Exception`; typing names as imported
import logging
import os
import platform
import plistlib
import re
import subprocess
from typing import Optional, Tuple  # noqa: F401 - visible names of the module

from reference.binding import check_result

from qen.domain.crypto_layer.digest_kernel import sha256_hash

logger = logging.getLogger(__name__)

# Seconds a Linux or macOS command may run before it is given up.
COMMAND_TIMEOUT = 10


class HardwareCollectionError(Exception):
    """硬件信息采集异常"""


class HardwareChangeDetected(Exception):
    """检测到硬件变更"""


def _str(value):
    """The result test of a function annotated `-> str`, made where its `return` stands."""
    return check_result(value, str)


# ----- dispatch ----------------------------------------------------------------------------------


def get_cpu_serial() -> str:
    system = platform.system()
    if system == "Windows":
        return _str(_get_cpu_serial_windows())
    elif system == "Darwin":
        return _str(_get_cpu_serial_darwin())
    elif system == "Linux":
        return _str(_get_cpu_serial_linux())
    else:
        logger.warning(f"Unsupported operating system: {system}")
        return f"{system}_UNKNOWN_FAIL"


def get_disk_id() -> str:
    system = platform.system()
    if system == "Windows":
        return _str(_get_disk_id_windows())
    elif system == "Darwin":
        return _str(_get_disk_id_darwin())
    elif system == "Linux":
        return _str(_get_disk_id_linux())
    else:
        logger.warning(f"Unsupported operating system: {system}")
        return f"{system}_DISK_UNKNOWN_FAIL"


def get_motherboard_serial() -> str:
    system = platform.system()
    if system == "Windows":
        return _str(_get_motherboard_serial_windows())
    elif system == "Darwin":
        return _str(_get_motherboard_serial_darwin())
    elif system == "Linux":
        return _str(_get_motherboard_serial_linux())
    else:
        logger.warning(f"Unsupported operating system: {system}")
        return f"{system}_BOARD_UNKNOWN_FAIL"


def get_hardware_info() -> Tuple[str, str, str]:
    return (get_cpu_serial(), get_disk_id(), get_motherboard_serial())


def get_host_identity() -> str:
    cpu_serial, disk_id, motherboard_serial = get_hardware_info()
    if (
        cpu_serial.endswith("_GET_FAILED")
        or disk_id.endswith("_GET_FAILED")
        or motherboard_serial.endswith("_GET_FAILED")
    ):
        error_msg = f"Failed to get hardware info: CPU={cpu_serial}, Disk={disk_id}, Board={motherboard_serial}"
        logger.error(error_msg)
        raise HardwareCollectionError(error_msg)
    return _str(sha256_hash(f"{cpu_serial}_{disk_id}_{motherboard_serial}"))


def check_hardware_change(stored_hash: str) -> bool:
    if not stored_hash:
        return True
    current_hash = get_host_identity()
    return current_hash != stored_hash


def get_hardware_collection_status() -> dict:
    cpu_serial, disk_id, motherboard_serial = get_hardware_info()
    return {
        "cpu": {
            "value": cpu_serial,
            "failed": cpu_serial.endswith("_FAIL"),
            "unknown": cpu_serial.endswith("_UNKNOWN_FAIL"),
        },
        "disk": {
            "value": disk_id,
            "failed": disk_id.endswith("_FAIL"),
            "unknown": disk_id.endswith("_UNKNOWN_FAIL"),
        },
        "motherboard": {
            "value": motherboard_serial,
            "failed": motherboard_serial.endswith("_FAIL"),
            "unknown": motherboard_serial.endswith("_UNKNOWN_FAIL"),
        },
    }


# ----- Windows -----------------------------------------------------------------------------------


def _windows(wmic_class, wmic_property, pattern, no_match, wmic_prefix, script, ps_prefix,
             registry_script, registry_prefix, final_message, marker):
    try:
        output = subprocess.check_output(
            ["wmic", wmic_class, "get", wmic_property],
            universal_newlines=True, stderr=subprocess.STDOUT, timeout=5,
        )
        match = re.search(pattern, output)
        if match:
            return _str(match.group(1).strip())
        logger.debug(no_match)
    except FileNotFoundError:
        logger.debug("wmic command not found, skipping")
    except subprocess.TimeoutExpired:
        logger.debug("wmic command timeout, skipping")
    except Exception as e:
        logger.debug(f"{wmic_prefix}{e}")
    try:
        output = subprocess.check_output(
            ["powershell", "-NoProfile", "-Command", script],
            universal_newlines=True, stderr=subprocess.STDOUT, timeout=10,
        ).strip()
        if output and output != "None":
            return _str(output)
    except FileNotFoundError:
        logger.debug("PowerShell not found, skipping")
    except subprocess.TimeoutExpired:
        logger.debug("PowerShell command timeout, skipping")
    except Exception as e:
        logger.debug(f"{ps_prefix}{e}")
    try:
        output = subprocess.check_output(
            ["powershell", "-NoProfile", "-Command", registry_script],
            universal_newlines=True, stderr=subprocess.STDOUT, timeout=5,
        ).strip()
        if output and output != "None":
            return f"REG_{output}"
    except Exception as e:
        logger.debug(f"{registry_prefix}{e}")
    logger.error(final_message)
    return marker


SYSTEM_SERIAL_SCRIPT = (
    r"(Get-ItemProperty -Path 'HKLM:\HARDWARE\DESCRIPTION\System\BIOS' -Name 'SystemSerialNumber'"
    r" -ErrorAction SilentlyContinue).SystemSerialNumber"
)
BASEBOARD_SERIAL_SCRIPT = (
    r"(Get-ItemProperty -Path 'HKLM:\HARDWARE\DESCRIPTION\System\BIOS' -Name 'BaseboardSerialNumber'"
    r" -ErrorAction SilentlyContinue).BaseboardSerialNumber"
)


def _get_cpu_serial_windows() -> str:
    return _windows(
        "cpu", "ProcessorId", r"ProcessorId\s+(\S+)", "Windows CPU serial regex match failed",
        "Failed to get Windows CPU serial: ",
        "Get-CimInstance -ClassName Win32_Processor | Select-Object -ExpandProperty ProcessorId",
        "Failed to get CPU serial via PowerShell: ",
        SYSTEM_SERIAL_SCRIPT, "Failed to read CPU serial from registry: ",
        "Failed to get CPU serial number by all methods", "CPU_GET_FAILED",
    )


def _get_disk_id_windows() -> str:
    return _windows(
        "diskdrive", "SerialNumber", r"SerialNumber\s+(\S+)", "Windows disk ID regex match failed",
        "Failed to get Windows disk ID: ",
        "Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -First 1 -ExpandProperty SerialNumber",
        "Failed to get disk ID via PowerShell: ",
        SYSTEM_SERIAL_SCRIPT, "Failed to read disk ID from registry: ",
        "Failed to get disk ID by all methods", "DISK_GET_FAILED",
    )


def _get_motherboard_serial_windows() -> str:
    return _windows(
        "baseboard", "SerialNumber", r"SerialNumber\s+(\S+)",
        "Windows motherboard serial regex match failed",
        "Failed to get Windows motherboard serial: ",
        "Get-CimInstance -ClassName Win32_BaseBoard | Select-Object -ExpandProperty SerialNumber",
        "Failed to get motherboard serial via PowerShell: ",
        BASEBOARD_SERIAL_SCRIPT, "Failed to read motherboard serial from registry: ",
        "Failed to get motherboard serial by all methods", "BOARD_GET_FAILED",
    )


# ----- macOS -------------------------------------------------------------------------------------


def _platform_serial(empty_message, failure_prefix):
    try:
        output = subprocess.check_output(
            ["ioreg", "-a", "-c", "IOPlatformExpertDevice"],
            universal_newlines=True, stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT,
        )
        try:
            plist = plistlib.loads(output.encode("utf-8"))
            serial = plist.get("IOPlatformSerialNumber", "")
            if serial:
                return _str(serial)
            logger.debug(empty_message)
        except Exception as e:
            logger.debug(f"Failed to parse ioreg output: {e}")
    except Exception as e:
        logger.debug(f"{failure_prefix}{e}")
    return None


def _get_cpu_serial_darwin() -> str:
    serial = _platform_serial("macOS CPU serial from plist is empty", "Failed to get macOS CPU serial: ")
    if serial:
        return serial
    try:
        version = subprocess.check_output(
            ["sw_vers", "-productVersion"], universal_newlines=True, timeout=COMMAND_TIMEOUT
        ).strip()
        return f"MAC_{version}_FAIL"
    except Exception as e:
        logger.debug(f"Failed to get macOS system version: {e}")
    return "MAC_UNKNOWN_FAIL"


def _get_disk_id_darwin() -> str:
    try:
        output = subprocess.check_output(
            ["diskutil", "info", "/"],
            universal_newlines=True, stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT,
        )
        match = re.search(r"Volume UUID:\s+(\S+)", output)
        if match:
            return _str(match.group(1))
        logger.debug("macOS boot disk UUID regex match failed")
    except Exception as e:
        logger.debug(f"Failed to get macOS boot disk UUID: {e}")
    try:
        output = subprocess.check_output(["diskutil", "list"], universal_newlines=True, timeout=COMMAND_TIMEOUT)
        return f"MAC_DISK_{output[:100]}_FAIL"
    except Exception as e:
        logger.debug(f"Failed to get macOS disk list: {e}")
    return "MAC_DISK_UNKNOWN_FAIL"


def _get_motherboard_serial_darwin() -> str:
    serial = _platform_serial(
        "macOS motherboard serial from plist is empty", "Failed to get macOS motherboard serial: "
    )
    if serial:
        return serial
    try:
        output = subprocess.check_output(["sysctl", "hw.model"], universal_newlines=True, timeout=COMMAND_TIMEOUT)
        if ":" in output:
            model = output.split(":")[-1].strip()
        else:
            model = output.strip()
        if model:
            return f"MAC_BOARD_{model}_FAIL"
        logger.debug("macOS system model is empty")
    except Exception as e:
        logger.debug(f"Failed to get macOS system model: {e}")
    return "MAC_BOARD_UNKNOWN_FAIL"


# ----- Linux -------------------------------------------------------------------------------------


def _get_cpu_serial_linux() -> str:
    try:
        if os.path.exists("/proc/cpuinfo"):
            with open("/proc/cpuinfo", "r") as f:
                for line in f:
                    if line.startswith("serial"):
                        serial = line.split(":")[1].strip()
                        if serial:
                            return _str(serial)
                        logger.debug("Linux CPU serial is empty")
    except Exception as e:
        logger.debug(f"Failed to read Linux CPU serial: {e}")
    try:
        if os.path.exists("/proc/cpuinfo"):
            with open("/proc/cpuinfo", "r") as f:
                for line in f:
                    if line.startswith("model name"):
                        model = line.split(":")[1].strip()
                        if model:
                            return f"LINUX_{model}_FAIL"
                        logger.debug("Linux CPU model is empty")
    except Exception as e:
        logger.debug(f"Failed to read Linux CPU model: {e}")
    return "LINUX_UNKNOWN_FAIL"


def _get_disk_id_linux() -> str:
    try:
        output = subprocess.check_output(
            ["findmnt", "-n", "-o", "UUID", "/"],
            universal_newlines=True, stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT,
        )
        uuid = output.strip()
        if uuid:
            return _str(uuid)
        logger.debug("Linux root partition UUID is empty")
    except Exception as e:
        logger.debug(f"Failed to get Linux root partition UUID: {e}")
    try:
        if os.path.exists("/etc/fstab"):
            with open("/etc/fstab", "r") as f:
                for line in f:
                    if line.startswith("UUID=") and " / " in line:
                        uuid = line.split("=")[1].split()[0]
                        if uuid:
                            return _str(uuid)
                        logger.debug("Linux fstab UUID is empty")
    except Exception as e:
        logger.debug(f"Failed to read Linux fstab: {e}")
    try:
        output = subprocess.check_output(["df", "-h", "/"], universal_newlines=True, timeout=COMMAND_TIMEOUT)
        lines = output.strip().split("\n")
        if len(lines) >= 2:
            # device, size and mount point: the used, available and use% columns change as the
            # disk fills
            fields = lines[1].split()
            line = " ".join(fields[:2] + fields[5:]) if len(fields) >= 6 else lines[1]
            return f"LINUX_DISK_{line}_FAIL"
    except Exception as e:
        logger.debug(f"Failed to get Linux disk info: {e}")
    return "LINUX_DISK_UNKNOWN_FAIL"


def _get_motherboard_serial_linux() -> str:
    try:
        if os.path.exists("/sys/class/dmi/id/board_name"):
            with open("/sys/class/dmi/id/board_name", "r") as f:
                board_name = f.read().strip()
            if board_name:
                return f"LINUX_BOARD_{board_name}_FAIL"
            logger.debug("Linux motherboard name is empty")
    except Exception as e:
        logger.debug(f"Failed to read Linux motherboard name: {e}")
    try:
        output = subprocess.check_output(
            ["dmidecode", "-t", "baseboard"],
            universal_newlines=True, stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT,
        )
        match = re.search(r"Product Name:\s*(.+)", output)
        if match:
            product = match.group(1).strip()
            if product:
                return f"LINUX_BOARD_{product}_FAIL"
            logger.debug("Linux dmidecode product name is empty")
    except Exception as e:
        logger.debug(f"Failed to execute Linux dmidecode: {e}")
    return "LINUX_BOARD_UNKNOWN_FAIL"
