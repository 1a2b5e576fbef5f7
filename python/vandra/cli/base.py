"""Base of the framework command-line tool's subcommands."""

import argparse

__all__ = ["Subcommand", "ERROR", "SUCCESS"]

SUCCESS = 0
ERROR = 1


class Subcommand:
    """A subcommand: its options live on ``self.parser``; ``run`` does the work
    and returns the tool's exit code."""

    name = None
    help = None
    description = None
    usage = None

    def __init__(self, prog=None):
        self.parser = argparse.ArgumentParser(
            prog=prog or self.name,
            description=self.description,
            usage=self.usage,
        )

    def parse_args(self, argv):
        return self.parser.parse_args(argv)

    def run(self, args):
        raise NotImplementedError("{} does not implement run.".format(type(self).__name__))
