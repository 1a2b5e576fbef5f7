import importlib
import sys

import pytest


@pytest.fixture
def config():
    """A fresh, empty framework configuration for one test; restored after."""
    from vandra.configuration import configuration

    saved = dict(configuration)
    configuration.clear()
    yield configuration
    configuration.clear()
    configuration.update(saved)


@pytest.fixture
def reimport():
    """Import a module afresh (its body runs again); the original module is
    put back into sys.modules afterwards."""
    saved = {}

    def _reimport(name):
        if name not in saved:
            saved[name] = sys.modules.get(name)
        sys.modules.pop(name, None)
        return importlib.import_module(name)

    yield _reimport
    for name, module in saved.items():
        if module is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = module
