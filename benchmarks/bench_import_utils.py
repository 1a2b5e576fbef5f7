"""LegacyImporter.find_spec over 100,000 module names against a table of
1,000 translations, against the same logic written in plain Python: the
question the hook answers for every import of a process once installed."""

import importlib.abc
import importlib.machinery
import importlib.util
import random
import sys

# The translations point at modules that are loaded, so a hit is answered
# without touching the file system on either side.
import collections.abc  # noqa: F401
import concurrent.futures  # noqa: F401
import email.mime.text  # noqa: F401
import json.decoder  # noqa: F401
import logging.handlers  # noqa: F401
import urllib.parse  # noqa: F401
import xml.etree.ElementTree  # noqa: F401

from vandra.utils.import_utils.legacy import LegacyImporter

TARGETS = {
    "json": ["decoder", "encoder", "scanner"],
    "email": ["mime", "mime.text", "message", "utils"],
    "xml": ["etree", "etree.ElementTree"],
    "collections": ["abc"],
    "logging": ["handlers"],
    "urllib": ["parse"],
    "concurrent": ["futures"],
}


class PyLegacyLoader(importlib.abc.Loader):
    def __init__(self, module_name):
        self._module_name = module_name

    def exec_module(self, legacy_module):
        raise NotImplementedError

    def create_module(self, spec):
        return None


class PyLegacyImporter(importlib.abc.MetaPathFinder):
    _importmap = {}
    _reverse_importmap = {}
    _custom_translators = []
    _custom_reverse_translators = []

    @classmethod
    def translate(cls, name):
        if name in cls._importmap:
            return cls._importmap[name]
        for key, value in cls._importmap.items():
            if name.startswith(key + "."):
                return name.replace(key, value, 1)
        for translator in cls._custom_translators:
            result = translator(name)
            if result is not None:
                return result
        return None

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        translated = cls.translate(name)
        if translated is None:
            return None
        if importlib.util.find_spec(translated) is None:
            return None
        return importlib.machinery.ModuleSpec(name=name, loader=PyLegacyLoader(translated))


class Table(dict):
    """The translations, with their keys listed once for drawing names."""

    def __init__(self, entries):
        super().__init__(entries)
        self.keys_in_order = list(entries)
        self.dotted_keys = [k for k in entries if "." in k]


def table():
    """1,000 legacy names: top-level packages and a few dotted ones, each
    translated to a loaded package."""
    entries = {}
    packages = sorted(TARGETS)
    for i in range(1000):
        if i % 10 == 9:
            key = "oldcorp%d.tools.v%d" % (i, i % 3)
        else:
            key = "oldcorp%d" % i
        entries[key] = packages[i % len(packages)]
    return Table(entries)


def legacy_name(rng, entries):
    key = rng.choice(entries.keys_in_order)
    target = entries[key]
    if rng.random() < 0.3:
        return key
    return key + "." + rng.choice(TARGETS[target])


def plain_name(rng):
    depth = rng.randint(1, 4)
    return ".".join(["app%d" % rng.randint(0, 500)] + ["part%d" % rng.randint(0, 50) for _ in range(depth - 1)])


def deep_name(rng, entries):
    if rng.random() < 0.1:
        key = rng.choice(entries.dotted_keys)
        return key + ".etree.ElementTree" if entries[key] == "xml" else key
    return ".".join(["corp", "division%d" % rng.randint(0, 9)] +
                    ["level%d" % rng.randint(0, 99) for _ in range(rng.randint(4, 9))])


def names(kind, entries, n=100_000):
    rng = random.Random(11)
    if kind == "miss":
        return [legacy_name(rng, entries) if rng.random() < 0.05 else plain_name(rng) for _ in range(n)]
    if kind == "hit":
        return [legacy_name(rng, entries) if rng.random() < 0.9 else plain_name(rng) for _ in range(n)]
    return [deep_name(rng, entries) for _ in range(n)]


def finder_pair(entries):
    reverse = {v: k for k, v in entries.items()}
    ours = type("BenchImporter", (LegacyImporter,), {
        "_importmap": dict(entries), "_reverse_importmap": dict(reverse),
        "_custom_translators": [], "_custom_reverse_translators": [],
    })
    base = type("BenchPyImporter", (PyLegacyImporter,), {
        "_importmap": dict(entries), "_reverse_importmap": dict(reverse),
        "_custom_translators": [], "_custom_reverse_translators": [],
    })
    return ours, base


def run_over(finder, batch):
    find_spec = finder.find_spec
    return lambda: [find_spec(name) for name in batch]


def cases():
    entries = table()
    ours, base = finder_pair(entries)
    for kind, label in (("miss", "mostly misses"), ("hit", "mostly legacy names"), ("deep", "deep dotted names")):
        batch = names(kind, entries)
        # Both sides must give the same answers before their speed means anything.
        for name in batch[:500]:
            a, b = ours.find_spec(name), base.find_spec(name)
            assert (a is None) == (b is None) and (a is None or a.loader._module_name == b.loader._module_name), name
        yield ("import_utils: find_spec, 100k names, 1k table, " + label, run_over(ours, batch),
               run_over(base, batch), 5.0)
    yield from import_cases()



def py_import_from_name(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        pass
    try:
        module_path, _, attribute = name.rpartition(".")
        return getattr(importlib.import_module(module_path or name), attribute)
    except (ImportError, AttributeError) as e:
        raise ImportError("Failed to import '%s'" % name) from e


# Names the import system settles from sys.modules alone: modules and the
# attributes of modules.  (An attribute of a package costs both sides the
# same search of the package's directory by the import system, which is
# nearly all of its time.)
SETTLED = ["json", "json.decoder", "json.decoder.JSONDecoder", "os.path.join", "email.mime.text",
           "logging.handlers.RotatingFileHandler", "xml.etree.ElementTree.Element", "urllib.parse.urlsplit"]


def dotted_objects(pool, n=100_000):
    rng = random.Random(5)
    return [rng.choice(pool) for _ in range(n)]


def import_cases():
    from vandra.utils.import_utils import import_from_name

    batch = dotted_objects(SETTLED)
    for name in SETTLED:
        assert import_from_name(name) is py_import_from_name(name)
    yield ("import_utils: import_from_name, 100k modules and module attributes",
           lambda: [import_from_name(name) for name in batch],
           lambda: [py_import_from_name(name) for name in batch])
