"""Base of the framework command-line tool's subcommands."""

import argparse

__all__ = ["Subcommand", "ERROR", "SUCCESS"]

SUCCESS = 0
ERROR = 1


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
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )

    def parse_args(self, argv):
        return self.parser.parse_args(argv)

    def run(self, args):
        raise NotImplementedError("{} does not implement run.".format(type(self).__name__))
