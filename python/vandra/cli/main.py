"""The ``vandra`` command-line tool: dispatches to its subcommands."""

import importlib
import json
import logging
import sys

from vandra.cli.base import EPILOG, ERROR, SUCCESS, USAGE, reason_of, wants_traceback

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
    lines += ["", "'{} <command> --help' describes a command.".format(prog), EPILOG]
    return "\n".join(lines)


def _exit_code(result):
    """run() gives None (or a result such as an encoded text) on success,
    and the tool's error code on failure."""
    if isinstance(result, int) and not isinstance(result, bool):
        return result
    return SUCCESS


_JSON_SCALARS = (str, int, float, bool, type(None))


def _unencodable_path(data):
    """The key path of the first value (in sorted-key order) that JSON
    cannot hold, or None."""
    pending = [((), data)]
    while pending:
        path, node = pending.pop()
        if isinstance(node, dict):
            keys = list(node)
            try:
                keys.sort()
            except TypeError:
                pass
            for key in keys:
                if not isinstance(key, _JSON_SCALARS):
                    return path + (key,)
            pending.extend((path + (key,), node[key]) for key in reversed(keys))
        elif isinstance(node, (list, tuple)):
            pending.extend((path + (position,), item) for position, item in reversed(list(enumerate(node))))
        elif not isinstance(node, _JSON_SCALARS):
            return path
    return None


def _where_in_data(error):
    """' (at key.path)' for a value that JSON could not encode, found from
    the data handed to json.dumps on the way to `error`; else ''."""
    trace = error.__traceback__
    while trace is not None:
        frame = trace.tb_frame
        if frame.f_code is json.dumps.__code__:
            path = _unencodable_path(frame.f_locals.get("obj"))
            if path:
                return " (at {})".format(".".join(str(key) for key in path))
            return ""
        trace = trace.tb_next
    return ""


def _describe(error):
    return reason_of(error) + _where_in_data(error)


def _run(argv, reached):
    table, prog = SUBCOMMANDS, "vandra"
    while isinstance(table, dict):
        if not argv or argv[0] in ("-h", "--help"):
            print(_usage(table, prog))
            return SUCCESS
        name = argv.pop(0)
        if name not in table:
            print("{}: unknown command '{}'".format(prog, name), file=sys.stderr)
            print(_usage(table, prog), file=sys.stderr)
            return USAGE
        table, prog = table[name], prog + " " + name
        reached[0] = prog
    command = _load(table)(prog=prog)
    args = command.parse_args(argv)
    return _exit_code(command.run(args))


def main(argv=None):
    """Runs one command; what escapes it is one line on standard error
    ("<command>: error: <reason>") and status ERROR, unless a traceback is
    asked for."""
    argv = list(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    reached = ["vandra"]
    try:
        return _run(argv, reached)
    except Exception as error:
        if wants_traceback():
            raise
        print("{}: error: {}".format(reached[0], _describe(error)), file=sys.stderr)
        return ERROR


if __name__ == "__main__":
    sys.exit(main())
