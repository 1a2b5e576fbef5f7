"""Base of the framework command-line tool's subcommands."""

import argparse
import os
import re

__all__ = ["Subcommand", "ERROR", "SUCCESS", "USAGE", "TRACEBACK_VARIABLE", "wants_traceback", "reason_of"]

SUCCESS = 0
ERROR = 1
USAGE = 2

# Set to anything but "" or "0": errors show their traceback instead of one line.
TRACEBACK_VARIABLE = "VANDRA_TRACEBACK"

EPILOG = """\
exit status: {success} on success, {error} when the command fails, {usage} for a usage error.
An error is shown as one line; set {variable}=1 to see its traceback.""".format(
    success=SUCCESS, error=ERROR, usage=USAGE, variable=TRACEBACK_VARIABLE)

# The secret commands' descriptions write configuration entries in the form
# "[secrets] <prefix>.<name> = <value>"; the configuration is a YAML file.
CONFIGURATION_NOTE = """\
configuration: the YAML file named by the environment variable VANDRA_CONFIG.
An entry written above as "[secrets] <prefix>.<name> = <value>" is, in it:
  secrets:
    <prefix>:
      <name>: <value>"""

_WHITESPACE = re.compile(r"\s+")


def wants_traceback():
    return os.environ.get(TRACEBACK_VARIABLE, "") not in ("", "0")


def reason_of(error):
    """One line: the error's words, then those of the errors it was raised
    from, innermost last; a module that cannot be found gets a hint."""
    words, seen, missing_module = [], set(), False
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        text = _WHITESPACE.sub(" ", str(error)).strip() or type(error).__name__
        if not words or text != words[-1]:
            words.append(text)
        missing_module = missing_module or isinstance(error, ModuleNotFoundError)
        error = error.__cause__
    reason = ": ".join(text.rstrip(".") for text in words[:-1])
    reason = reason + ": " + words[-1] if reason else words[-1]
    if missing_module:
        reason += " (modules are looked for on the module search path: add the folder holding it to PYTHONPATH)"
    return reason


def _failed_option(error):
    """The option strings of the argument whose value made `error`, read from
    the parser's conversion frame when the error arose there."""
    trace = error.__traceback__
    while trace is not None:
        frame = trace.tb_frame
        if frame.f_code.co_name == "_get_value" and isinstance(frame.f_locals.get("action"), argparse.Action):
            action = frame.f_locals["action"]
            return "/".join(action.option_strings) or action.metavar or action.dest
        trace = trace.tb_next
    return None


class Subcommand:
    """A subcommand: its options live on ``self.parser``; ``run`` does the work
    and returns None (or a result) on success, ``ERROR`` on failure.

    The class attributes ``name``, ``help``, ``usage`` (with the placeholder
    ``{prog}``) and ``description`` describe it to the tool; the description
    is shown as written."""

    name = None
    help = None
    description = None
    usage = None

    def __init__(self, prog=None):
        prog = prog or self.name
        self.parser = argparse.ArgumentParser(
            prog=prog,
            description=self.description,
            usage=self.usage.format(prog=prog) if self.usage else None,
            epilog=CONFIGURATION_NOTE + "\n\n" + EPILOG if "[secrets]" in (self.description or "") else EPILOG,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )

    def parse_args(self, argv):
        """The parsed command line.  A value that an option's conversion
        refuses with any error (an import that fails, say) is a usage error,
        reported as the parser reports its own: usage line, reason, exit 2."""
        try:
            return self.parser.parse_args(argv)
        except Exception as error:
            if wants_traceback():
                raise
            option = _failed_option(error)
            reason = reason_of(error)
            self.parser.error("argument {}: {}".format(option, reason) if option else reason)

    def run(self, args):
        raise NotImplementedError("{} does not implement run.".format(type(self).__name__))
