"""Activation of legacy imports when vandra.utils.__old_paths__ is imported."""

import importlib
import sys
import textwrap
import warnings
from collections.abc import Mapping

import pytest

BANNER = (
    "+-------------------------------------+\n"
    "|   You have legacy imports enabled   |\n"
    "+-------------------------------------+"
)

MODULE = "vandra.utils.__old_paths__"


@pytest.fixture
def working_set():
    """pkg_resources' working set, put back as it was after the test."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import pkg_resources
    state = pkg_resources.working_set.__getstate__()
    yield pkg_resources.working_set
    pkg_resources.working_set.__setstate__(state)


@pytest.fixture
def distributions(tmp_path, working_set, registry, isolated_imports):
    """distributions(("name", {"ep": "value text"}), ...): one installed
    distribution per pair, in that order, each advertising its entry points
    in the legacy-import group; each entry point loads a module-level value
    of a module written for it (the value's Python text)."""
    counter = iter(range(1000))

    def install(*dists):
        for dist_name, entry_points in dists:
            root = tmp_path / dist_name
            info = root / (dist_name + "-1.0.dist-info")
            info.mkdir(parents=True)
            (info / "METADATA").write_text("Metadata-Version: 2.1\nName: %s\nVersion: 1.0\n" % dist_name)
            lines = ["[vandra.utils.__old_paths__]"]
            for ep_name, value_text in entry_points.items():
                module = "eps_%s_%d" % (dist_name, next(counter))
                (root / (module + ".py")).write_text(textwrap.dedent(value_text))
                lines.append("%s = %s:VALUE" % (ep_name, module))
            (info / "entry_points.txt").write_text("\n".join(lines) + "\n")
            sys.path.append(str(root))
            working_set.add_entry(str(root))
        importlib.invalidate_caches()

    return install


def import_fresh():
    """Imports the activation module anew, recording the warnings."""
    sys.modules.pop(MODULE, None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        module = importlib.import_module(MODULE)
    return module, [w for w in caught if issubclass(w.category, ImportWarning)]


def test_module_contents(distributions):
    module, _ = import_fresh()
    from vandra.utils.import_utils import LegacyImporter, on_import

    public = [k for k in vars(module) if not k.startswith("__")]
    assert public == [
        "warnings", "pkg_resources", "Mapping", "LegacyImporter", "on_import", "LEGACY_IMPORT_ENTRYPOINT", "_initialize",
    ]
    assert module.LEGACY_IMPORT_ENTRYPOINT == MODULE
    assert module.LegacyImporter is LegacyImporter and module.on_import is on_import
    assert module.Mapping is Mapping and module.warnings is warnings
    assert callable(module._initialize) and module._initialize.__name__ == "_initialize"


def test_no_entry_points_banner_and_hook_only(distributions, registry):
    sys.meta_path[:] = [m for m in sys.meta_path if m is not registry]
    _, banners = import_fresh()
    assert [str(w.message) for w in banners] == [BANNER]
    assert len(BANNER) == 119
    assert sys.meta_path[0] is registry and sys.meta_path.count(registry) == 1
    assert registry._importmap == {} and registry._custom_translators == []


TRANSLATOR_PAIR = textwrap.dedent("""
    def forward(name):
        return "fwd." + name if name.startswith("pair_old") else None
    def backward(name):
        return None
""")

TABLE_TYPE = """
    from collections.abc import Mapping
    class Table(Mapping):
        def __init__(self, data): self.data = data
        def __getitem__(self, key): return self.data[key]
        def __iter__(self): return iter(self.data)
        def __len__(self): return len(self.data)
    VALUE = Table({'m.old': 'm.new'})
"""

LOADED_OBJECTS = [
    # value text of each entry point; the register calls: (number of positional arguments, keywords)
    ({"a": "VALUE = None\n", "b": "VALUE = {}\n", "c": "VALUE = []\n"}, [(0, {}), (0, {}), (0, {})]),
    ({"two": "VALUE = {'old.one': 'new.one', 'old.two': 'new.two'}\n"}, [(0, {"old.one": "new.one", "old.two": "new.two"})]),
    ({"pair": TRANSLATOR_PAIR + "VALUE = [forward, backward]\n"}, [(2, {})]),
    ({"pair": TRANSLATOR_PAIR + "VALUE = (forward, backward)\n"}, [(2, {})]),
    ({"pair": TRANSLATOR_PAIR + "VALUE = iter((forward, backward))\n"}, [(2, {})]),
    ({"none": "VALUE = None\n", "map": "VALUE = {'x': 'y'}\n", "empty": "VALUE = ()\n"}, [(0, {}), (0, {"x": "y"}), (0, {})]),
    ({"mapping": TABLE_TYPE}, [(0, {"m.old": "m.new"})]),
]


@pytest.mark.parametrize("entry_points, expected_calls", LOADED_OBJECTS)
def test_loaded_objects_are_registered_by_their_kind(distributions, registry, monkeypatch, entry_points, expected_calls):
    calls = []
    register = registry.register

    def spy(cls, *args, **kwargs):
        calls.append((args, kwargs))
        return register(*args, **kwargs)

    monkeypatch.setattr(registry, "register", classmethod(spy))
    distributions(("dist", entry_points))
    import_fresh()
    assert [(len(args), kwargs) for args, kwargs in calls] == expected_calls
    entries = {}
    for _, kwargs in expected_calls:
        entries.update(kwargs)
    assert registry._importmap == entries
    pairs = [args for args, _ in calls if args]
    assert registry._custom_translators == [args[0] for args in pairs]
    assert registry._custom_reverse_translators == [args[1] for args in pairs]
    if pairs:
        assert [a.__name__ for a in pairs[0]] == ["forward", "backward"]
        assert registry.translate("pair_old.mod") == "fwd.pair_old.mod"


def test_entry_points_of_every_distribution_in_order(distributions, registry):
    distributions(("first", {"x": "VALUE = {'old': 'one'}\n"}), ("second", {"y": "VALUE = {'old': 'two', 'b': 'c'}\n"}))
    import_fresh()
    assert registry._importmap == {"old": "two", "b": "c"}
    assert registry._reverse_importmap == {"one": "old", "two": "old", "c": "b"}


def test_failing_entry_point_keeps_earlier_registrations_and_installs_nothing(distributions, registry):
    sys.meta_path[:] = [m for m in sys.meta_path if m is not registry]
    distributions(("dist", {
        "first": "VALUE = {'kept': 'yes'}\n",
        "second": "raise RuntimeError('entry point module broke')\n",
        "third": "import builtins\nbuiltins.third_loaded = True\nVALUE = {'third': 'no'}\n",
    }))
    with pytest.raises(RuntimeError, match="entry point module broke"):
        import_fresh()
    import builtins

    assert not hasattr(builtins, "third_loaded")
    assert registry._importmap == {"kept": "yes"}
    assert registry not in sys.meta_path
    assert MODULE not in sys.modules


REFUSED = [
    ("VALUE = {1: 'x'}\n", TypeError, "^keywords must be strings$"),
    ("VALUE = {'cls': 'x'}\n", TypeError, r"^LegacyImporter.register\(\) got multiple values for argument 'cls'$"),
    ("VALUE = 5\n", TypeError,
     r"^vandra.utils.import_utils.legacy.LegacyImporter.register\(\) argument after \* must be an iterable, not int$"),
    ("VALUE = [len, len, len]\n", ValueError, "^Must supply two functions"),
    ("VALUE = 'ab'\n", ValueError, "^Must supply two functions"),
]


@pytest.mark.parametrize("value_text, error, text", REFUSED)
def test_refused_entry_point_objects_fail_the_import(distributions, registry, value_text, error, text):
    distributions(("dist", {"bad": value_text}))
    with pytest.raises(error, match=text):
        import_fresh()
    assert registry._importmap == {} and registry._custom_translators == []
    assert MODULE not in sys.modules


def test_banner_as_error_stops_before_any_entry_point(distributions, registry):
    distributions(("dist", {"x": "import builtins\nbuiltins.ep_was_loaded = True\nVALUE = {'a': 'b'}\n"}))
    sys.modules.pop(MODULE, None)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ImportWarning)
        with pytest.raises(ImportWarning) as info:
            importlib.import_module(MODULE)
    assert str(info.value) == BANNER
    import builtins

    assert not hasattr(builtins, "ep_was_loaded") and registry._importmap == {}


def test_import_twice_activates_once_and_again_after_removal(distributions, registry, monkeypatch):
    calls = []
    register = registry.register
    monkeypatch.setattr(registry, "register", classmethod(lambda cls, *a, **k: calls.append(k) or register(*a, **k)))
    distributions(("dist", {"x": "VALUE = {'a': 'b'}\n"}))
    sys.meta_path[:] = [m for m in sys.meta_path if m is not registry]

    first, banners = import_fresh()
    with warnings.catch_warnings(record=True) as again:
        warnings.simplefilter("always")
        assert importlib.import_module(MODULE) is first
    assert len(banners) == 1 and again == [] and calls == [{"a": "b"}]

    class Ahead:
        @staticmethod
        def find_spec(name, path=None, target=None):
            return None

    sys.meta_path.insert(0, Ahead)
    second, banners = import_fresh()
    assert second is not first and len(banners) == 1 and calls == [{"a": "b"}, {"a": "b"}]
    assert sys.meta_path[:2] == [Ahead, registry] and sys.meta_path.count(registry) == 1


def test_initialize_stays_callable_and_repeats_everything(distributions, registry):
    distributions(("dist", {"x": "VALUE = {'a': 'b'}\n"}))
    module, _ = import_fresh()
    registry._importmap.clear()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert module._initialize() is None
    assert [str(w.message) for w in caught if w.category is ImportWarning] == [BANNER]
    assert registry._importmap == {"a": "b"} and sys.meta_path.count(registry) == 1


def test_module_attributes_are_read_at_each_activation(distributions, registry, monkeypatch):
    module, _ = import_fresh()
    seen = []

    class FakeWarnings:
        @staticmethod
        def warn(**kwargs):
            seen.append(kwargs)

    class FakeEntryPoint:
        def load(self):
            return {"faked": "entry"}

    monkeypatch.setattr(module, "warnings", FakeWarnings)
    monkeypatch.setattr(module, "pkg_resources", type("P", (), {"iter_entry_points": staticmethod(
        lambda group: seen.append(group) or [FakeEntryPoint()])}))
    monkeypatch.setattr(module, "LEGACY_IMPORT_ENTRYPOINT", "other.group")
    module._initialize()
    assert seen == [{"message": BANNER, "category": ImportWarning}, "other.group"]
    assert registry._importmap == {"faked": "entry"}


def test_legacy_import_after_activation(distributions, registry, source_tree):
    source_tree({"modern_pkg/__init__.py": "", "modern_pkg/leaf.py": "WHO = __name__\n"})
    distributions(("dist", {"x": "VALUE = {'antique_pkg': 'modern_pkg'}\n"}))
    import_fresh()
    leaf = importlib.import_module("antique_pkg.leaf")
    assert leaf.WHO == "modern_pkg.leaf" and sys.modules["antique_pkg.leaf"] is sys.modules["modern_pkg.leaf"]
