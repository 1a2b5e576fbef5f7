"""The ``vandra`` command-line tool: dispatches to its subcommands."""

import importlib
import logging
import sys

from vandra.cli.base import ERROR, SUCCESS

# name -> dotted path of the Subcommand class, or a nested table for a
# command that groups subcommands.
SUBCOMMANDS = {
    "datafile": "vandra.utils.commands.ValidateDatafile",
    "secret": {
        "encode": "vandra.utils.commands.EncodeSecret",
        "decode": "vandra.utils.commands.DecodeSecret",
        "keygen": "vandra.utils.commands.KeyGenSecret",
    },
}


def _load(dotted):
    module, _, attr = dotted.rpartition(".")
    return getattr(importlib.import_module(module), attr)


def _help_of(entry):
    if isinstance(entry, dict):
        return "commands: " + ", ".join(sorted(entry))
    return _load(entry).help or ""


def _usage(table, prog):
    lines = ["usage: {} <command> [options]".format(prog), "", "commands:"]
    if not table:
        lines.append("  (none installed)")
    width = max((len(name) for name in table), default=0)
    for name in sorted(table):
        lines.append("  {:<{}}  {}".format(name, width, _help_of(table[name])))
    return "\n".join(lines)


def _exit_code(result):
    """run() gives None (or a result such as an encoded text) on success,
    and the tool's error code on failure."""
    if isinstance(result, int) and not isinstance(result, bool):
        return result
    return SUCCESS


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    table, prog = SUBCOMMANDS, "vandra"
    while isinstance(table, dict):
        if not argv or argv[0] in ("-h", "--help"):
            print(_usage(table, prog))
            return 0
        name = argv.pop(0)
        if name not in table:
            print("{}: unknown command '{}'".format(prog, name), file=sys.stderr)
            print(_usage(table, prog), file=sys.stderr)
            return 2
        table, prog = table[name], prog + " " + name
    command = _load(table)(prog=prog)
    args = command.parse_args(argv)
    try:
        result = command.run(args)
    except FileNotFoundError as exc:
        print("{}: {}".format(prog, exc), file=sys.stderr)
        return ERROR
    return _exit_code(result)


if __name__ == "__main__":
    sys.exit(main())
