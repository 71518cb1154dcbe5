#!/usr/bin/env bash
# The road of one record on this machine, through the qen-crypto tool of the given environment.
# Usage: examples/demo.sh VENV
set -euo pipefail
tool="$1/bin/qen-crypto"
root_key="Qk7vR2mX9pLs4TnW_1733985296417583"

echo "==> qen-crypto store: one record, from root key to storage unit"
"$tool" store --root-key "$root_key" --type 手机号 --owner agent-7 --content 13800138000 \
    --diff1 工作 --ext city=上海
echo
echo "==> qen-crypto decrypt: the ciphertext back with its key N"
json=$("$tool" store --root-key "$root_key" --type 手机号 --owner agent-7 --content 13800138000 \
    --diff1 工作 --ext city=上海 --json)
ciphertext=$("$1/bin/python" -c 'import json,sys; print(json.load(sys.stdin)["ciphertext"])' <<<"$json")
key_n=$("$1/bin/python" -c 'import json,sys; print(json.load(sys.stdin)["key_n"])' <<<"$json")
"$tool" decrypt "$ciphertext" "$key_n"
echo
echo "==> qen-crypto query: the credentials used to find the record again"
"$tool" query --root-key "$root_key" --type 手机号 --agent agent-7
echo
echo "==> qen-crypto host: this machine's identifiers"
"$tool" host
echo
echo "==> the Python API: digests, root key and salts (examples/demo.py)"
"$1/bin/python" examples/demo.py
