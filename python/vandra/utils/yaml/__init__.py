"""YAML support for vandra datafiles.

Kept light: importing a submodule (such as the dumper) loads nothing else;
the datafile ``Loader`` is imported when it is first used.
"""


def __getattr__(name):
    if name == "Loader":
        from vandra.utils.yaml.loader import Loader

        globals()["Loader"] = Loader
        return Loader
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


def __dir__():
    return sorted(set(globals()) | {"Loader"})
