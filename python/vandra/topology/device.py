"""Devices of a testbed and the program the framework talks to them through."""

from .bases import TopologyObject

__all__ = ["Device", "Spawn"]


class Spawn:
    """The program through which the framework talks to a device."""

    def __init__(self, pid):
        self.pid = pid


class Device(TopologyObject):
    """A device: its OS name, its testbed and, once connected, its spawn."""

    def __init__(self, name, os, testbed=None, spawn=None, **attributes):
        super().__init__(name, os=os, testbed=testbed, spawn=spawn, **attributes)
