"""YAML support for vandra datafiles.

Kept light: importing a submodule (such as the dumper) loads nothing else.
"""
