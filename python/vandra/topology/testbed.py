"""Testbeds: the devices under test and the servers around them."""

from .bases import TopologyObject

__all__ = ["Testbed"]


class Testbed(TopologyObject):
    """A testbed and its ``servers``: server name -> server block (a mapping
    with ``address``, ``server``, ``port``, ``credentials`` ...)."""

    def __init__(self, name="testbed", servers=None, **attributes):
        super().__init__(name, servers={} if servers is None else servers, **attributes)
