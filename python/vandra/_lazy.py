"""Lazy re-exports for package initialisers: a package names what it
provides and from which of its modules; a module is imported only when one
of its names is first used, so importing one module of a package does not
load the others."""

import importlib


def provide(package_globals, provided):
    """Return the ``__getattr__`` and ``__dir__`` of a package that provides
    ``provided`` (name -> module relative to the package)."""
    package = package_globals["__name__"]

    def __getattr__(name):
        module = provided.get(name)
        if module is None:
            raise AttributeError("module {!r} has no attribute {!r}".format(package, name))
        value = getattr(importlib.import_module("." + module, package), name)
        package_globals[name] = value
        return value

    def __dir__():
        return sorted(set(package_globals) | set(provided))

    return __getattr__, __dir__
