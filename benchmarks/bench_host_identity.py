import io
import os
import platform
import subprocess
import sys
from types import SimpleNamespace

from run import Case, plain

from qen.domain.crypto_layer import host_identity as native

ref = plain("host_identity")  # the Python rendering, hashlib included

REAL = {"platform": platform, "subprocess": subprocess, "os": os}

# A Linux host whose sources answer at once: the collectors' own work without the processes.
CPUINFO = "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Processor\n" * 4
OUTPUTS = {
    "findmnt": "\n",
    "df": "Filesystem      Size  Used Avail Use% Mounted on\n/dev/vda        252G   23G   80G  22% /\n",
    "dmidecode": "Base Board Information\n\tManufacturer: QEMU\n\tProduct Name: Standard PC\n",
}
FILES = {"/proc/cpuinfo": CPUINFO, "/etc/fstab": "# UNCONFIGURED FSTAB FOR BASE SYSTEM\n"}
FAKE = {
    "platform": SimpleNamespace(system=lambda: "Linux"),
    "subprocess": SimpleNamespace(check_output=lambda args, **kwargs: OUTPUTS[args[0]],
                                  STDOUT=subprocess.STDOUT, TimeoutExpired=subprocess.TimeoutExpired),
    "os": SimpleNamespace(path=SimpleNamespace(exists=FILES.__contains__)),
    "open": lambda path, mode: io.StringIO(FILES[path]),
}


def use(attributes):
    def setup():
        for module in (native, ref):
            module.__dict__.pop("open", None)
            module.__dict__.update(attributes)

    return setup


def cases():
    if sys.platform != "linux":
        return []
    return [
        # One collection of the triple on this machine: /proc/cpuinfo, findmnt, /etc/fstab, df and
        # dmidecode (or the attempt to start it), exactly as the Python rendering does.
        Case("get_hardware_info, this Linux host", native.get_hardware_info, ref.get_hardware_info,
             target=1.05, setup=use(REAL), rounds=101),
        Case("get_hardware_info, instant fake Linux host", native.get_hardware_info,
             ref.get_hardware_info, setup=use(FAKE)),
        Case("get_host_identity, instant fake Linux host", native.get_host_identity,
             ref.get_host_identity, setup=use(FAKE)),
    ]
