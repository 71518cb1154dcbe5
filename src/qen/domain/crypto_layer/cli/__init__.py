"""qen-crypto: keeps records through the cryptographic layer on this machine.

    qen-crypto store  --type T --owner O (--content C | --content-file PATH | --content -) [...]
    qen-crypto find   --type T --owner O [--diff1 ... --ext NAME=VALUE ... --id N]
    qen-crypto list   [--type T] [--owner O]
    qen-crypto verify --type T --owner O --account A
    qen-crypto check-host (HASH | - | --id N)
    qen-crypto migrate [--record DATA | --record -]
    qen-crypto export --to FILE [--type T] [--owner O]
    qen-crypto import --from FILE
    qen-crypto audit
    qen-crypto query  --type T --agent A
    qen-crypto host
    qen-crypto decrypt (CIPHERTEXT | -)

Secrets never have to be on the command line: the root key comes from --root-key-file, from
QEN_ROOT_KEY or from a prompt without echo on a terminal; key N, the migration key and a derived
password likewise.  Records go to a SQLite record book (record_book.py) whose storage units carry
the ciphertext, never the content in clear.

A failure is one line on stderr naming the step that failed.  Exit statuses: 0 done, 1 a failure
(nothing saved), 2 a usage error, 3 a failure or an interrupt after records were saved (the line
names them), 130 an interrupt before anything was saved.

The package by job: reporting (exit statuses, Failure, step, Reporter), secret_input (secrets
and texts read), output (standard output and files), run (one command's run: the host collected
once, the shared derivations), book (the record book as commands open it), options (the parser
and shared options), commands/ (one module per subcommand: options, run function, text form) and
entry (the command line's entry point: main).
"""

from .entry import main

__all__ = ["main"]
