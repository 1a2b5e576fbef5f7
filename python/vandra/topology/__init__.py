"""Topology of the framework: testbeds, devices and their links."""
