import importlib
import logging
import sys
import types
import warnings

import pytest

import xfer_plugins
from xfer_plugins import Distributions, package

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # pkg_resources announces its own end
    from vandra.utils.xfer.core import addon_registry
    from vandra.utils.xfer.core.addon_registry import AddonRegistry

import vandra.utils.xfer.plugins as builtin

LOGGER = "vandra.utils.xfer.core.addon_registry"
GROUP = "vandra.utils.xfer.plugins"
OLD_GROUP = "korrin.utils.xfer.plugins"


@pytest.fixture
def dists(tmp_path):
    made = Distributions(tmp_path)
    xfer_plugins.EXECUTED.clear()
    yield made
    made.undo()
    xfer_plugins.EXECUTED.clear()


@pytest.fixture
def imports(monkeypatch):
    """The names the registry imports through importlib.import_module."""
    seen = []
    real = importlib.import_module

    def spy(name, package=None):
        seen.append(name)
        return real(name, package)

    monkeypatch.setattr(importlib, "import_module", spy)
    return seen


def debug_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.DEBUG]


def os_package(name, subplugins=(), extra_files=None):
    """Files of an installed plug-in package `name` (top level) holding
    plugins/<os>/<subplugin> packages."""
    files = {name + "/__init__.py": package(), name + "/plugins/__init__.py": package(),
             name + "/plugins/linux/__init__.py": package()}
    for sub in subplugins:
        files[name + "/plugins/linux/" + sub.replace(".", "/") + "/__init__.py"] = package()
    files.update(extra_files or {})
    return files


# ---------------------------------------------------------------------------
# The module
# ---------------------------------------------------------------------------


def test_module_binds_its_names_in_order():
    names = [n for n in vars(addon_registry) if not n.startswith("__") or n == "__all__"]
    assert names == ["os", "pkgutil", "logging", "warnings", "importlib", "iter_entry_points",
                     "vandra_warnings", "ENTRYPOINT_GROUP", "DEPRECATED_ENTRYPOINT_GROUP", "__all__",
                     "logger", "AddonRegistry"]
    assert addon_registry.ENTRYPOINT_GROUP == GROUP
    assert addon_registry.DEPRECATED_ENTRYPOINT_GROUP == OLD_GROUP
    assert addon_registry.logger.name == LOGGER
    assert addon_registry.vandra_warnings is importlib.import_module("vandra.log.warnings")
    import pkg_resources

    assert addon_registry.iter_entry_points == pkg_resources.iter_entry_points


def test_star_import_binds_the_group_and_the_class():
    namespace = {}
    exec("from vandra.utils.xfer.core.addon_registry import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == ["AddonRegistry", "ENTRYPOINT_GROUP"]


def test_package_initialiser_provides_the_class():
    import vandra.utils.xfer.core as core

    assert core.AddonRegistry is AddonRegistry


def test_class_shape():
    assert AddonRegistry.__doc__ is None
    assert AddonRegistry.__module__ == "vandra.utils.xfer.core.addon_registry"
    methods = [n for n in vars(AddonRegistry) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "get_plugin", "get_subplugin", "populate_builtin_plugins",
                       "discover_external_plugins"]
    assert AddonRegistry.populate_builtin_plugins.__doc__ == (
        "register all built-in os-level plugins and their subplugins.")
    assert "entry point" in AddonRegistry.discover_external_plugins.__doc__


def test_a_new_registry_is_empty_and_imports_nothing(imports):
    registry = AddonRegistry()
    assert vars(registry) == {"_plugins": {}, "_subplugins": {}, "_plugins_loaded": False}
    assert imports == []
    assert AddonRegistry()._plugins is not registry._plugins


def test_reimport_builds_a_new_class(reimport):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fresh = reimport("vandra.utils.xfer.core.addon_registry")
    assert fresh.AddonRegistry is not AddonRegistry
    assert fresh.AddonRegistry().get_plugin("localhost") is builtin.localhost


def test_an_old_module_is_freed_after_reimport(reimport, monkeypatch):
    import gc
    import weakref

    import vandra.utils.xfer.core as core

    monkeypatch.setattr(core, "addon_registry", addon_registry)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fresh = reimport("vandra.utils.xfer.core.addon_registry")
    assert fresh.AddonRegistry().get_subplugin("linux", "file") is builtin.linux.file
    ref = weakref.ref(fresh)
    sys.modules[fresh.__name__] = core.addon_registry = addon_registry
    del fresh
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("call, message", [
    (lambda: AddonRegistry(1), "takes 1 positional argument but 2 were given"),
    (lambda: AddonRegistry().get_plugin(), "missing 1 required positional argument: 'os'"),
    (lambda: AddonRegistry().get_subplugin("linux"),
     "missing 1 required positional argument: 'subplugin_dotted_name'"),
])
def test_wrong_calls(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# ---------------------------------------------------------------------------
# Lookups of the built-in plug-ins
# ---------------------------------------------------------------------------


def test_first_lookup_loads_built_in_then_installed_plugins(dists, imports, caplog):
    dists.install("extplug", os_package("extplug", ["scp"]), {GROUP: [("solaris", "extplug.plugins.linux")]})
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    registry = AddonRegistry()
    assert registry.get_plugin("solaris") is sys.modules["extplug.plugins.linux"]
    assert registry._plugins_loaded is True
    built_in = ["vandra.utils.xfer.plugins.localhost", "vandra.utils.xfer.plugins.linux",
                "vandra.utils.xfer.plugins.linux.file"]
    assert imports == built_in + ["extplug.plugins.linux.scp"]
    assert debug_lines(caplog) == [
        "Loading external plugin solaris from extplug.plugins.linux",
        "Loading subplugin scp from extplug.plugins.linux.scp",
    ]

    # Later lookups only read what was registered.
    imports.clear()
    caplog.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert registry.get_subplugin("solaris", "scp") is sys.modules["extplug.plugins.linux.scp"]
        assert registry.get_plugin("linux") is builtin.linux
    assert imports == [] and caplog.records == []


@pytest.mark.parametrize("os_name, key, expected", [
    ("linux", "file", "vandra.utils.xfer.plugins.linux.file"),
    ("linux", None, None),
    ("linux", "ftp", None),
])
def test_get_subplugin_of_an_os_with_a_table(os_name, key, expected):
    found = AddonRegistry().get_subplugin(os_name, key)
    assert (found.__name__ if found else found) == expected


@pytest.mark.parametrize("os_name", ["localhost", "nosuchos"])
def test_get_subplugin_of_an_os_without_a_table_raises_attribute_error(os_name):
    registry = AddonRegistry()
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'"):
        registry.get_subplugin(os_name, "file")
    assert os_name not in registry._subplugins


def test_get_plugin_of_an_unknown_os_is_none():
    registry = AddonRegistry()
    assert registry.get_plugin("nosuchos") is None
    assert registry.get_plugin("localhost") is builtin.localhost
    assert registry._subplugins == {"linux": {"file": builtin.linux.file}}


@pytest.mark.parametrize("key", [[], {}])
def test_unhashable_keys_raise_type_error(key):
    registry = AddonRegistry()
    with pytest.raises(TypeError, match="unhashable"):
        registry.get_plugin(key)
    with pytest.raises(TypeError, match="unhashable"):
        registry.get_subplugin("linux", key)


def test_loading_methods_are_reached_through_the_instance(monkeypatch):
    calls = []

    class Recording(AddonRegistry):
        def populate_builtin_plugins(self):
            calls.append("built-in")
            self._plugins["custom"] = "custom plug-in"

        def discover_external_plugins(self):
            calls.append("installed")

    registry = Recording()
    assert registry.get_plugin("custom") == "custom plug-in"
    assert registry.get_plugin("linux") is None
    assert calls == ["built-in", "installed"]


def test_loading_methods_neither_read_nor_set_the_flag():
    registry = AddonRegistry()
    registry.populate_builtin_plugins()
    registry.discover_external_plugins()
    assert registry._plugins_loaded is False
    assert registry._plugins["linux"] is builtin.linux


def test_a_failed_loading_is_retried_and_keeps_first_registrations(monkeypatch):
    registry = AddonRegistry()
    registry._plugins["localhost"] = "registered first"
    monkeypatch.setattr(builtin, "__available_plugins__", {"linux": ("file",), "nosuchos": ()})
    with pytest.raises(ModuleNotFoundError, match="vandra.utils.xfer.plugins.nosuchos"):
        registry.get_plugin("linux")
    assert registry._plugins_loaded is False
    assert registry._plugins["linux"] is builtin.linux

    monkeypatch.setattr(builtin, "__available_plugins__", {"localhost": (), "linux": ("file",)})
    assert registry.get_plugin("localhost") == "registered first"
    assert registry._plugins_loaded is True


def test_a_subplugin_that_fails_to_import_leaves_an_empty_table(monkeypatch):
    registry = AddonRegistry()
    monkeypatch.setattr(builtin, "__available_plugins__", {"localhost": ("nosuchproto",)})
    with pytest.raises(ModuleNotFoundError):
        registry.populate_builtin_plugins()
    assert registry._subplugins == {"localhost": {}}
    assert registry._plugins == {"localhost": builtin.localhost}


@pytest.mark.parametrize("available, error", [
    (None, AttributeError),                       # no items()
    ({"linux": 5}, TypeError),                    # sub-plug-in names not iterable
    (["linux"], AttributeError),                  # a list has no items()
    (types.SimpleNamespace(items=lambda: [("linux",)]), ValueError),  # an item that is no pair
])
def test_malformed_available_plugins_propagate(monkeypatch, available, error):
    monkeypatch.setattr(builtin, "__available_plugins__", available)
    with pytest.raises(error):
        AddonRegistry().get_plugin("linux")


def test_available_plugins_changed_while_loading(monkeypatch):
    available = {"localhost": (), "linux": ("file",)}
    monkeypatch.setattr(builtin, "__available_plugins__", available)
    real = importlib.import_module

    def importing(name, package=None):
        available["added-" + name] = ()
        return real(name, package)

    monkeypatch.setattr(importlib, "import_module", importing)
    registry = AddonRegistry()
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        registry.get_plugin("linux")
    assert registry._plugins == {"localhost": builtin.localhost}


def test_missing_available_plugins_is_an_import_error(monkeypatch):
    monkeypatch.delattr(builtin, "__available_plugins__")
    with pytest.raises(ImportError, match="cannot import name '__available_plugins__' from "
                                          "'vandra.utils.xfer.plugins'"):
        AddonRegistry().get_plugin("linux")


def test_a_built_in_module_is_imported_even_when_its_name_is_registered(imports):
    registry = AddonRegistry()
    registry._plugins["linux"] = "first"
    registry._subplugins["linux"] = {"file": "first"}
    registry.populate_builtin_plugins()
    assert "vandra.utils.xfer.plugins.linux.file" in imports
    assert registry._plugins["linux"] == "first"
    assert registry._subplugins["linux"] == {"file": "first"}


# ---------------------------------------------------------------------------
# Installed plug-ins
# ---------------------------------------------------------------------------


def test_installed_plugin_of_a_built_in_os_adds_only_new_subplugins(dists, caplog):
    dists.install("extlinux", os_package("extlinux", ["file", "scp"]),
                  {GROUP: [("linux", "extlinux.plugins.linux")]})
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    registry = AddonRegistry()
    assert registry.get_plugin("linux") is builtin.linux
    assert registry.get_subplugin("linux", "file") is builtin.linux.file
    assert registry.get_subplugin("linux", "scp") is sys.modules["extlinux.plugins.linux.scp"]
    # Loaded, logged and walked all the same; its file package was imported.
    assert "extlinux.plugins.linux.file" in xfer_plugins.EXECUTED
    assert "Loading external plugin linux from extlinux.plugins.linux" in debug_lines(caplog)
    assert "Loading subplugin file from extlinux.plugins.linux.file" in debug_lines(caplog)


def test_installed_plugin_without_subplugins_has_no_table(dists):
    dists.install("bare", {"bare/__init__.py": package()}, {GROUP: [("bsd", "bare")]})
    registry = AddonRegistry()
    assert registry.get_plugin("bsd") is sys.modules["bare"]
    with pytest.raises(AttributeError):
        registry.get_subplugin("bsd", None)


def test_subplugins_register_under_the_entry_point_name(dists):
    dists.install("named", os_package("named", ["ftp"]), {GROUP: [("aix", "named.plugins.linux")]})
    registry = AddonRegistry()
    assert registry.get_subplugin("aix", "ftp") is sys.modules["named.plugins.linux.ftp"]
    assert "named" not in registry._subplugins.get("linux", {})
    assert registry._subplugins["linux"] == {"file": builtin.linux.file}


def test_current_group_wins_over_the_deprecated_one_which_warns_first(dists):
    dists.install("newplug", os_package("newplug", ["ftp"]), {GROUP: [("hpux", "newplug.plugins.linux")]})
    dists.install("oldplug", os_package("oldplug", ["ftp", "scp"]),
                  {OLD_GROUP: [("hpux", "oldplug.plugins.linux"), ("irix", "oldplug")]})
    registry = AddonRegistry()
    with pytest.warns(DeprecationWarning) as record:
        assert registry.get_plugin("hpux") is sys.modules["newplug.plugins.linux"]
    assert len(record) == 1
    assert str(record[0].message) == (
        "The following deprecated Xfer plugins were detected :\noldplug.plugins.linux\noldplug.\n"
        "Please upgrade these plugins soon.  This warning becomes an error in the next release.")
    assert registry.get_subplugin("hpux", "ftp") is sys.modules["newplug.plugins.linux.ftp"]
    assert registry.get_subplugin("hpux", "scp") is sys.modules["oldplug.plugins.linux.scp"]
    assert registry.get_plugin("irix") is sys.modules["oldplug"]


def test_the_warning_comes_before_any_installed_plugin_loads(dists):
    dists.install("oldfirst", {"oldfirst/__init__.py": package()}, {OLD_GROUP: [("irix", "oldfirst")]})
    dists.install("current", {"current/__init__.py": package()}, {GROUP: [("aix", "current")]})
    registry = AddonRegistry()
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            registry.get_plugin("aix")
    # Nothing installed was loaded in that attempt, and the next one loads again.
    assert xfer_plugins.EXECUTED == []
    assert registry._plugins_loaded is False
    with pytest.warns(DeprecationWarning):
        assert registry.get_plugin("aix") is sys.modules["current"]
    assert xfer_plugins.EXECUTED == ["current", "oldfirst"]


def test_no_deprecated_plugins_no_warning(dists):
    dists.install("quiet", {"quiet/__init__.py": package()}, {GROUP: [("aix", "quiet")]})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert AddonRegistry().get_plugin("aix") is sys.modules["quiet"]


def test_a_plain_module_plugin_is_walked_from_its_directory(dists, monkeypatch):
    location = dists.install("flat", {"flatos.py": package()}, {GROUP: [("flat", "flatos")]})
    walked = []
    real_walk = addon_registry.pkgutil.walk_packages

    def walk(path, prefix):
        walked.append((path, prefix))
        return real_walk(path, prefix)

    monkeypatch.setattr(addon_registry.pkgutil, "walk_packages", walk)
    AddonRegistry().get_plugin("flat")
    assert walked == [([str(location)], "flatos.")]


def test_a_plugin_without_path_or_file_raises_attribute_error(dists):
    dists.install("nofile", {"nofile/__init__.py": package("import types", "module = types.ModuleType('nameless')")},
                  {GROUP: [("odd", "nofile:module")]})
    with pytest.raises(AttributeError):
        AddonRegistry().get_plugin("odd")


def test_a_failing_entry_point_propagates_and_loading_is_retried(dists):
    dists.install("broken", {"broken/__init__.py": package("raise ImportError('missing requirement')")},
                  {GROUP: [("aix", "broken")]})
    registry = AddonRegistry()
    with pytest.raises(ImportError, match="missing requirement"):
        registry.get_plugin("aix")
    assert registry._plugins_loaded is False
    assert registry._plugins["linux"] is builtin.linux


def test_entry_point_iteration_is_looked_up_at_each_use(monkeypatch):
    groups = []
    os_module = types.ModuleType("fakeos")
    os_module.__path__ = []

    class EntryPoint:
        name = "fake"
        module_name = "fakeos"

        def load(self):
            return os_module

    def iter_entry_points(group):
        groups.append(group)
        return iter([EntryPoint()] if group == GROUP else [])

    monkeypatch.setattr(addon_registry, "iter_entry_points", iter_entry_points)
    assert AddonRegistry().get_plugin("fake") is os_module
    assert groups == [GROUP, OLD_GROUP]


@pytest.mark.parametrize("walked, key", [
    ("ext.plugins.linux.ftp", "ftp"),
    ("ext.plugins.linux.ftp.passive", "ftp.passive"),
    ("ext.plugins.linux", None),
    ("ext.linux.plugins.ftp", None),
    ("ext.linux.plugins.x.ftp", "ftp"),
    ("ext.plugins.b.plugins.linux.scp", "scp"),
    ("ext.linux.ftp", None),
])
def test_subplugin_keys_of_walked_packages(dists, walked, key):
    parts = walked.split(".")
    files = {"/".join(parts[:i]) + "/__init__.py": package() for i in range(1, len(parts) + 1)}
    dists.install("ext", files, {GROUP: [("keyed", "ext")]})
    registry = AddonRegistry()
    registry.get_plugin("keyed")
    table = registry._subplugins.get("keyed", {})
    found = {k: m.__name__ for k, m in table.items()}
    assert found.get(key) == (walked if key else None)
    assert all(name != walked for k, name in found.items() if k != key)


def test_plain_modules_are_never_subplugins(dists):
    dists.install("mods", os_package("mods", [], {"mods/plugins/linux/ftp.py": package()}),
                  {GROUP: [("mods", "mods")]})
    registry = AddonRegistry()
    registry.get_plugin("mods")
    assert "mods" not in registry._subplugins


def test_a_failing_subplugin_import_propagates_and_keeps_what_came_before(dists):
    files = os_package("badsub", ["ok"])
    files["badsub/plugins/linux/zbad/__init__.py"] = "raise RuntimeError('broken sub-plug-in')\n"
    dists.install("badsub", files, {GROUP: [("badsub", "badsub")]})
    registry = AddonRegistry()
    with pytest.raises(RuntimeError, match="broken sub-plug-in"):
        registry.get_plugin("badsub")
    assert registry._plugins_loaded is False
    assert list(registry._subplugins["badsub"]) == ["ok"]
