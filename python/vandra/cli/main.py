"""The ``vandra`` command-line tool: dispatches to its subcommands."""

import importlib
import logging
import sys

# name -> dotted path of the Subcommand class, or a nested table for a
# command that groups subcommands.
SUBCOMMANDS = {}


def _usage(table, prog):
    lines = ["usage: {} <command> [options]".format(prog), "", "commands:"]
    if not table:
        lines.append("  (none installed)")
    for name in sorted(table):
        lines.append("  " + name)
    return "\n".join(lines)


def _load(dotted):
    module, _, attr = dotted.rpartition(".")
    return getattr(importlib.import_module(module), attr)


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
    return command.run(command.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
