import gc
import importlib
import sys
import textwrap
import threading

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


@pytest.fixture
def isolated_imports():
    """sys.modules, sys.meta_path and sys.path as they were before the test,
    whatever the test imported, installed or added."""
    modules = dict(sys.modules)
    meta_path = list(sys.meta_path)
    path = list(sys.path)
    importlib.invalidate_caches()
    yield
    sys.modules.clear()
    sys.modules.update(modules)
    sys.meta_path[:] = meta_path
    sys.path[:] = path
    importlib.invalidate_caches()


@pytest.fixture
def source_tree(tmp_path, isolated_imports):
    """Writes Python files under a fresh directory on sys.path:
    source_tree({"pkg/__init__.py": "...", "mod.py": "..."})."""

    def write(files):
        for relative, text in files.items():
            path = tmp_path / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text))
        importlib.invalidate_caches()
        return tmp_path

    sys.path.insert(0, str(tmp_path))
    return write


@pytest.fixture
def registry(isolated_imports):
    """LegacyImporter with empty translation tables of its own for one test;
    its tables are put back afterwards."""
    from vandra.utils.import_utils.legacy import LegacyImporter

    names = ("_importmap", "_reverse_importmap", "_custom_translators", "_custom_reverse_translators")
    saved = {name: LegacyImporter.__dict__[name] for name in names}
    for name in names:
        setattr(LegacyImporter, name, type(saved[name])())
    yield LegacyImporter
    for name, table in saved.items():
        setattr(LegacyImporter, name, table)


@pytest.fixture
def small_stack():
    """Runs fn() in a thread with a 256 KiB C stack and returns its result,
    or raises its exception in the test's thread."""
    def run(fn, stack_size=256 * 1024):
        outcome = {}

        def body():
            try:
                outcome["result"] = fn()
            except BaseException as exc:  # handed to the test thread
                # Without its frames, so that deep data is freed in the
                # test's thread: the interpreter's own deallocation of it
                # needs more stack than the small thread has.
                outcome["error"] = exc.with_traceback(None)

        # Garbage left by earlier deep data (an exception's frames holding
        # it) is freed here first: the interpreter's own deallocation of it
        # needs more stack than the small thread has, and a collection may
        # start in whichever thread allocates next.
        gc.collect()
        previous = threading.stack_size(stack_size)
        try:
            worker = threading.Thread(target=body)
            worker.start()
        finally:
            threading.stack_size(previous)
        worker.join()
        gc.collect()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["result"]

    return run
