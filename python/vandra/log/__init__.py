"""Logging of the vandra framework."""
