"""Topology objects of the vandra framework (only what vandra.utils needs)."""
