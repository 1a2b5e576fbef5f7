"""Topology of the vandra framework: testbeds, devices and credentials."""
