"""The subcommands: each module adds its parser (options, run function, text form)."""

from . import (audit, check_host, decrypt, find, host, listing, migrate, move, query, store,
               verify)

COMMANDS = (store, find, listing, verify, check_host, migrate, move, audit, query, host, decrypt)
