"""Devices of a testbed and the program the framework talks to them through."""

__all__ = ["Device", "Spawn"]


class Spawn:
    """The program through which the framework talks to a device."""

    def __init__(self, pid):
        self.pid = pid


class Device:
    """A device: its OS name, its testbed and, once connected, its spawn."""

    def __init__(self, name, os, testbed=None, spawn=None):
        self.name = name
        self.os = os
        self.testbed = testbed
        self.spawn = spawn
