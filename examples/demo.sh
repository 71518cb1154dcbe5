#!/usr/bin/env bash
# The road of one record on this machine, through the qen-crypto tool of the given environment.
# Usage: examples/demo.sh VENV
# Secrets come from a file and the environment, never from the command line.  The records go to a
# temporary record book that is removed at the end, unless QEN_CRYPTO_DB names one to keep.
set -euo pipefail
tool="$1/bin/qen-crypto"
python="$1/bin/python"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077
export QEN_CRYPTO_DB="${QEN_CRYPTO_DB:-$work/records.db}"
field() {  # field FILE KEY...: one value of a JSON document
    "$python" -c 'import json, sys
value = json.load(open(sys.argv[1]))
for key in sys.argv[2:]:
    value = value[key]
print(value)' "$@"
}
show() { printf '\n$ %s\n' "$*"; "$@"; }

printf '%s\n' 'Qk7vR2mX9pLs4TnW_1733985296417583' > "$work/root.key"
echo "==> the root key is in $work/root.key (mode 600); the record book is $QEN_CRYPTO_DB"

echo
echo "==> qen-crypto store: one record, from root key to the storage unit in the record book"
show "$tool" store --root-key-file "$work/root.key" --type 手机号 --owner agent-7 \
    --content 13800138000 --diff1 工作 --ext city=上海
printf 'a note of several lines\n第二行\n' > "$work/note.txt"
show "$tool" store --root-key-file "$work/root.key" --type 备注 --owner agent-7 \
    --content - < "$work/note.txt" > /dev/null

echo
echo "==> qen-crypto list and find: what the book holds, and one content back"
show "$tool" list
show "$tool" find --root-key-file "$work/root.key" --type 手机号 --owner agent-7
show "$tool" find --root-key-file "$work/root.key" --type 备注 --owner agent-7

echo
echo "==> the same root key from the environment: verify, check-host, migrate, decrypt"
QEN_ROOT_KEY=$(cat "$work/root.key")
export QEN_ROOT_KEY
"$tool" store --type 邮箱 --owner agent-7 --content a@example.com --json --show-secrets \
    > "$work/stored.json" 2> /dev/null
field "$work/stored.json" derived_credentials extract_password > "$work/password"
show "$tool" verify --type 邮箱 --owner agent-7 --password-file "$work/password" \
    --account "$(field "$work/stored.json" derived_credentials extract_account)"
show "$tool" check-host --id "$(field "$work/stored.json" record_id)"
printf '%s\n' 'a migration key' > "$work/migrate.key"
show "$tool" migrate --migrate-key-file "$work/migrate.key"
"$tool" migrate --migrate-key-file "$work/migrate.key" --json > "$work/migration.json" 2> /dev/null
field "$work/migration.json" root_key_record > "$work/record.txt"
show "$tool" migrate --migrate-key-file "$work/migrate.key" --record - < "$work/record.txt"
field "$work/stored.json" ciphertext > "$work/ciphertext.txt"
QEN_KEY_N=$(field "$work/stored.json" key_n)
export QEN_KEY_N
show "$tool" decrypt - < "$work/ciphertext.txt"

echo
echo "==> qen-crypto query and host: the query credentials and this machine's identifiers"
show "$tool" query --type 手机号 --agent agent-7
show "$tool" host

echo
echo "==> the Python API: digests, root key and salts (examples/demo.py)"
"$python" examples/demo.py
