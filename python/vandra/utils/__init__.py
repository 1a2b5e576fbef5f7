"""Utility modules of the vandra framework.

Each module is imported on its own; importing this package loads none of
them.
"""
