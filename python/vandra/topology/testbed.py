"""Testbeds: the devices under test and the servers around them."""

__all__ = ["Testbed"]


class Testbed:
    """A testbed and its ``servers``: server name -> server block (a mapping
    with ``address``, ``server``, ``port``, ``credentials`` ...)."""

    def __init__(self, name="testbed", servers=None):
        self.name = name
        self.servers = {} if servers is None else servers
