"""YAML support for vandra datafiles.

Kept light: importing a submodule (such as the dumper) loads nothing else;
the datafile ``Loader`` is imported when it is first used.
"""

from vandra._lazy import provide

__getattr__, __dir__ = provide(globals(), {
    "Loader": "loader",
})
