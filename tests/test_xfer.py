import logging
import os
import types
import warnings
from urllib.parse import unquote, urlparse

import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # pkg_resources announces its own end
    from vandra.utils.xfer.bases import xfer as xfer_module
    from vandra.utils.xfer.bases.xfer import XferBase
    from vandra.utils.xfer.core.addon_registry import AddonRegistry

from vandra.topology.credentials import DEFAULT_CRED
from vandra.topology.device import Device, Spawn
from vandra.topology import testbed as topology_testbed
from vandra.utils.cloaked_values import SecretString

LOGGER = "vandra.utils.xfer.bases.xfer"


def bed(servers):
    return topology_testbed.Testbed(servers=servers)


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def plugin(name, **attrs):
    module = types.ModuleType(name)
    vars(module).update(attrs)
    return module


class LinuxXfer(XferBase):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.closes = 0

    def close(self):
        self.closes += 1


class FtpXfer(LinuxXfer):
    pass


class ScpXfer(XferBase):
    """Not derived from LinuxXfer."""


@pytest.fixture
def registry(monkeypatch):
    """A loaded registry holding the OS plug-in linux (sub-plug-ins ftp and
    scp, and nox, a sub-plug-in without Xfer), put on XferBase for the test."""
    made = AddonRegistry()
    made._plugins_loaded = True
    made._plugins["linux"] = plugin("plug.linux", Xfer=LinuxXfer)
    made._subplugins["linux"] = {
        "ftp": plugin("plug.linux.ftp", Xfer=FtpXfer),
        "scp": plugin("plug.linux.scp", Xfer=ScpXfer),
        "nox": plugin("plug.linux.nox"),
    }
    monkeypatch.setattr(XferBase, "__plugin_mgr__", made)
    return made


@pytest.fixture
def linux(registry):
    return XferBase(os="linux")


@pytest.fixture
def sleeps(monkeypatch):
    """Pauses of checkfile, recorded instead of taken."""
    taken = []
    monkeypatch.setattr(xfer_module, "time", types.SimpleNamespace(sleep=taken.append))
    return taken


class FakeProcess:
    """psutil.Process stand-in: the connections of pid are in CONNECTIONS."""

    CONNECTIONS = {}

    def __init__(self, pid):
        if pid not in self.CONNECTIONS:
            raise ProcessLookupError(pid)
        self.pid = pid

    def connections(self):
        return [types.SimpleNamespace(laddr=(ip, 4000)) for ip in self.CONNECTIONS[self.pid]]


@pytest.fixture
def fake_psutil(monkeypatch):
    FakeProcess.CONNECTIONS = {100: ["192.0.2.7", "192.0.2.8"], 200: []}
    monkeypatch.setattr(xfer_module, "psutil", types.SimpleNamespace(Process=FakeProcess))
    return FakeProcess


# ---------------------------------------------------------------------------
# The module
# ---------------------------------------------------------------------------


def test_module_binds_its_names_in_order():
    names = [n for n in vars(xfer_module) if not n.startswith("__") or n == "__all__"]
    assert names == ["__all__", "time", "psutil", "logging", "urlparse", "AddonRegistry", "to_plaintext",
                     "DEFAULT_CRED", "logger", "DEFAULT_CHECK_FILE_MAX_TRIES",
                     "DEFAULT_CHECK_FILE_DELAY_SECONDS", "DEFAULT_TIMEOUT_SECONDS", "DEFAULT_PORTS", "XferBase"]
    assert xfer_module.__all__ == ["XferBase"]
    assert list(xfer_module.DEFAULT_PORTS.items()) == [("ftp", 21), ("tftp", 69), ("scp", 22), ("sftp", 22),
                                                       ("http", 80)]
    assert (xfer_module.DEFAULT_CHECK_FILE_MAX_TRIES, xfer_module.DEFAULT_CHECK_FILE_DELAY_SECONDS,
            xfer_module.DEFAULT_TIMEOUT_SECONDS) == (3, 2, 60)
    assert xfer_module.AddonRegistry is AddonRegistry
    assert xfer_module.DEFAULT_CRED == DEFAULT_CRED
    assert xfer_module.logger.name == LOGGER


def test_class_members_in_order():
    members = [n for n in vars(XferBase) if n not in ("__module__", "__qualname__", "__doc__", "__dict__",
                                                       "__weakref__", "__firstlineno__", "__static_attributes__")]
    assert members == [
        "__plugin_mgr__", "from_device", "__new__", "__enter__", "__exit__", "__init__", "parent", "is_local",
        "is_remote", "get_protocol", "_server_name_number_check", "get_server_block", "get_auth",
        "get_hostname", "get_local_ip", "validate_and_update_url", "is_valid_ip", "get_child", "close",
        "remove_child", "checkfile", "copyfile", "dir", "stat", "chmod", "deletefile", "renamefile",
        "getspace"]
    assert isinstance(vars(XferBase)["from_device"], classmethod)
    assert isinstance(vars(XferBase)["__new__"], staticmethod)
    assert isinstance(vars(XferBase)["parent"], property)


@pytest.mark.parametrize("member, signature", [
    ("from_device", "(device, *args, testbed=None, protocol=None, **kwargs)"),
    ("__new__", "(cls, *args, os='localhost', protocol=None, **kwargs)"),
    ("__init__", "(self, *args, os='localhost', testbed=None, **kwargs)"),
    ("get_protocol", "(self, source, destination=None)"),
    ("get_hostname", "(self, server_name_or_ip, *args, device=None, **kwargs)"),
    ("checkfile", "(self, target, max_tries=3, delay_seconds=2, check_stability=False, timeout_seconds=60, "
                  "*args, **kwargs)"),
    ("chmod", "(self, target, mode, timeout_seconds, *args, **kwargs)"),
])
def test_signatures(member, signature):
    import inspect

    assert str(inspect.signature(getattr(XferBase, member))) == signature


def test_checkfile_defaults_are_the_module_constants():
    import inspect

    parameters = inspect.signature(XferBase.checkfile).parameters
    assert [parameters[name].default for name in ("max_tries", "delay_seconds", "timeout_seconds")] == [
        xfer_module.DEFAULT_CHECK_FILE_MAX_TRIES, xfer_module.DEFAULT_CHECK_FILE_DELAY_SECONDS,
        xfer_module.DEFAULT_TIMEOUT_SECONDS]


def test_one_registry_for_every_transfer_class():
    registry = XferBase.__plugin_mgr__
    assert type(registry) is AddonRegistry
    assert LinuxXfer.__plugin_mgr__ is registry
    assert XferBase().__plugin_mgr__ is registry


def test_loading_the_module_loads_no_plugin():
    import subprocess
    import sys

    probe = ("import sys, warnings; warnings.simplefilter('ignore');"
             "import vandra.utils.xfer.bases.xfer as x;"
             "print(x.XferBase.__plugin_mgr__._plugins_loaded,"
             " [m for m in sys.modules if m.startswith('vandra.utils.xfer.plugins')])")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "[]"]


def test_reimport_makes_a_new_class_and_registry(reimport):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fresh = reimport("vandra.utils.xfer.bases.xfer")
    assert fresh.XferBase is not XferBase
    assert fresh.XferBase.__plugin_mgr__ is not XferBase.__plugin_mgr__
    assert fresh.XferBase.__plugin_mgr__._plugins_loaded is False


def test_an_old_module_is_freed_after_reimport(reimport, monkeypatch):
    import gc
    import sys
    import weakref

    import vandra.utils.xfer.bases as bases

    monkeypatch.setattr(bases, "xfer", xfer_module)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fresh = reimport("vandra.utils.xfer.bases.xfer")
    registry = fresh.XferBase.__plugin_mgr__
    registry._plugins_loaded = True
    registry._plugins["mem"] = plugin("plug.mem", Xfer=type("Xfer", (fresh.XferBase,), {}))
    with fresh.XferBase(os="mem") as obj:
        assert isinstance(obj, fresh.XferBase)
    del registry, obj
    ref = weakref.ref(fresh)
    sys.modules[fresh.__name__] = bases.xfer = xfer_module
    del fresh
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# Plug-in choice and construction
# ---------------------------------------------------------------------------


def test_the_default_os_is_localhost(registry):
    with pytest.raises(Exception, match=r"^Cannot find xfer plugin for os localhost\.$"):
        XferBase()


def test_the_built_in_localhost_plugin():
    obj = XferBase()
    assert type(obj).__module__ == "vandra.utils.xfer.plugins.localhost"
    assert vars(obj) == {"os": "localhost", "testbed": None, "children": {}}


def test_os_plugin_without_protocol(registry):
    obj = XferBase(os="linux")
    assert type(obj) is LinuxXfer
    assert not hasattr(obj, "protocol")
    assert obj.os == "linux" and obj.testbed is None and obj.children == {}


def test_protocol_subplugin(registry):
    obj = XferBase(os="linux", protocol="ftp")
    assert type(obj) is FtpXfer
    assert obj.protocol == "ftp"


@pytest.mark.parametrize("protocol", ["tftp", "nox", None])
def test_protocol_without_usable_subplugin_gives_the_os_class(registry, caplog, protocol):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    obj = XferBase(os="linux", protocol=protocol)
    assert type(obj) is LinuxXfer
    assert messages(caplog) == ["Instantiating class LinuxXfer from module test_xfer..."]


def test_os_without_subplugin_table_gives_the_os_class(registry):
    registry._plugins["bsd"] = plugin("plug.bsd", Xfer=LinuxXfer)
    assert type(XferBase(os="bsd", protocol="ftp")) is LinuxXfer


def test_calling_a_plugin_class_runs_the_choice(registry):
    assert type(LinuxXfer(os="linux", protocol="ftp")) is FtpXfer
    with pytest.raises(Exception, match=r"^The Xfer class in module plug\.linux does not inherit from "
                                        r"vandra\.utils\.Xfer base class\.$"):
        FtpXfer(os="linux")


def test_subplugin_class_not_derived_names_the_os_module(registry):
    with pytest.raises(Exception, match="The Xfer class in module plug.linux does not inherit"):
        LinuxXfer(os="linux", protocol="scp")


def test_os_module_without_xfer(registry):
    registry._plugins["empty"] = plugin("plug.empty")
    with pytest.raises(Exception, match=r"^Cannot find Xfer class in module plug\.empty\.$") as info:
        XferBase(os="empty", protocol="ftp")
    assert isinstance(info.value.__context__, AttributeError)
    assert isinstance(info.value.__context__.__context__, AttributeError)


@pytest.mark.parametrize("not_a_class", [42, "Xfer", None])
def test_registered_xfer_that_is_not_a_class(registry, not_a_class):
    registry._plugins["odd"] = plugin("plug.odd", Xfer=not_a_class)
    with pytest.raises(Exception) as info:
        XferBase(os="odd")
    assert str(info.value) == "{} is the registered xfer plugin for os odd but is not a class.".format(not_a_class)
    assert type(info.value) is Exception
    assert isinstance(info.value.__context__, TypeError)


def test_registry_errors_pass_unchanged(registry, monkeypatch):
    def broken(os):
        raise KeyError("registry broke")

    monkeypatch.setattr(registry, "get_plugin", broken)
    with pytest.raises(KeyError, match="registry broke"):
        XferBase(os="linux")


def test_subplugin_lookup_errors_other_than_attribute_errors_pass(registry, monkeypatch):
    def broken(os, key):
        raise LookupError("subplugins broke")

    monkeypatch.setattr(registry, "get_subplugin", broken)
    with pytest.raises(LookupError, match="subplugins broke"):
        XferBase(os="linux", protocol="ftp")


def test_false_parent_is_no_child(registry):
    obj = XferBase(os="linux", _parent=None)
    assert type(obj) is LinuxXfer
    assert obj._parent is None and obj.parent is None


def test_keywords_become_attributes_in_order(registry):
    device = object()
    obj = XferBase("ignored", 2, os="linux", device=device, timeout=5, children="lost")
    assert list(vars(obj)) == ["os", "testbed", "device", "timeout", "children", "closes"]
    assert obj.device is device and obj.timeout == 5 and obj.children == {}


def test_a_keyword_naming_a_read_only_attribute_fails(registry):
    with pytest.raises(AttributeError):
        XferBase(os="linux", parent=1)


def test_the_plugin_mgr_is_read_at_each_construction(registry, monkeypatch):
    other = AddonRegistry()
    other._plugins_loaded = True
    other._plugins["linux"] = plugin("other.linux", Xfer=FtpXfer)
    monkeypatch.setattr(XferBase, "__plugin_mgr__", other)
    assert type(XferBase(os="linux")) is FtpXfer


@pytest.mark.parametrize("device_testbed, given, expected", [
    ("own", "given", "own"),
    (None, "given", None),
    ("absent", "given", "given"),
])
def test_from_device_takes_the_device_testbed(registry, device_testbed, given, expected):
    device = types.SimpleNamespace(os="linux")
    if device_testbed != "absent":
        device.testbed = device_testbed
    obj = XferBase.from_device(device, testbed=given, protocol="ftp", extra=1)
    assert type(obj) is FtpXfer
    assert (obj.os, obj.testbed, obj.device, obj.protocol, obj.extra) == ("linux", expected, device, "ftp", 1)


@pytest.mark.parametrize("keyword, message", [
    ("os", r"^test_xfer\.LinuxXfer\(\) got multiple values for keyword argument 'os'$"),
    ("device", r"^XferBase\.from_device\(\) got multiple values for argument 'device'$"),
])
def test_from_device_with_a_keyword_given_twice(registry, keyword, message):
    with pytest.raises(TypeError, match=message):
        LinuxXfer.from_device(Device("dut", "linux"), **{keyword: 1})


def test_from_device_without_os(registry):
    with pytest.raises(AttributeError, match="os"):
        XferBase.from_device(types.SimpleNamespace(testbed=None))


def test_context_manager_closes_and_lets_the_error_through(linux):
    with pytest.raises(ZeroDivisionError):
        with linux as entered:
            assert entered is linux
            1 / 0
    assert linux.closes == 1
    assert linux.__exit__(None, None, None) is None and linux.closes == 2


def test_base_close_does_nothing(registry):
    registry._plugins["plain"] = plugin("plug.plain", Xfer=type("Xfer", (XferBase,), {}))
    obj = XferBase(os="plain")
    assert obj.close() is None
    with obj:
        pass


# ---------------------------------------------------------------------------
# Children
# ---------------------------------------------------------------------------


def test_get_child_builds_once_and_caches(linux, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    linux.testbed = "tb"
    linux.device = "not passed on"
    child = linux.get_child("ftp")
    assert type(child) is FtpXfer
    assert child.parent is linux and child.abstraction_key == "ftp"
    assert (child.os, child.testbed) == ("linux", "tb") and not hasattr(child, "device")
    assert linux.get_child("ftp") is child
    assert linux.children == {"ftp": child}
    assert messages(caplog) == ["Instantiating child class FtpXfer from module test_xfer..."]


def test_a_child_class_is_not_checked_for_derivation(linux):
    assert type(linux.get_child("scp")) is ScpXfer


def test_a_false_cached_child_is_replaced(linux):
    linux.children["ftp"] = None
    assert type(linux.get_child("ftp")) is FtpXfer


def test_get_child_of_a_key_without_subplugin(linux):
    with pytest.raises(NotImplementedError, match=r"^The xfer plugin for os linux does not provide an "
                                                  r"implementation for key tftp\.$"):
        linux.get_child("tftp")
    assert linux.children == {}


def test_get_child_of_a_subplugin_without_xfer(linux):
    with pytest.raises(Exception, match=r"^Cannot find Xfer class in module plug\.linux\.nox\.$") as info:
        linux.get_child("nox")
    assert isinstance(info.value.__context__, AttributeError)
    assert linux.children == {}


def test_get_child_of_an_os_without_table(registry):
    registry._plugins["bsd"] = plugin("plug.bsd", Xfer=LinuxXfer)
    obj = XferBase(os="bsd")
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'"):
        obj.get_child("ftp")


def test_remove_child_closes_and_drops_it(linux):
    child = linux.get_child("ftp")
    assert linux.remove_child("ftp") is None
    assert child.closes == 1 and linux.children == {}
    again = linux.get_child("ftp")
    assert again is not child and child.closes == 1


@pytest.mark.parametrize("key", ["ftp", "tftp", "never asked"])
def test_remove_child_of_a_key_never_asked_for_builds_nothing(linux, monkeypatch, key):
    built = []
    monkeypatch.setattr(FtpXfer, "__init__", lambda self, *a, **k: built.append(self))
    assert linux.remove_child(key) is None
    assert built == [] and linux.children == {}


@pytest.mark.parametrize("error, propagates", [(ValueError("cannot close"), False),
                                               (KeyboardInterrupt(), True)])
def test_remove_child_whose_close_fails(linux, caplog, error, propagates):
    child = linux.get_child("ftp")

    def close():
        raise error

    child.close = close
    if propagates:
        with pytest.raises(KeyboardInterrupt):
            linux.remove_child("ftp")
        assert messages(caplog, logging.WARNING) == []
    else:
        assert linux.remove_child("ftp") is None
        assert messages(caplog, logging.WARNING) == ["Failed to close child ftp : cannot close."]
    assert linux.children == {}


@pytest.mark.parametrize("text, shown", [
    ("login refused by ftp://me:s3cr%40t@10.0.0.1/dir", "login refused by ftp://me:***@10.0.0.1/dir"),
    ("ftp://me:s3cr@h and sftp://you:s3cr2@[::1]:22/x", "ftp://me:***@h and sftp://you:***@[::1]:22/x"),
    ("'http://me:s3cr:t@host'", "'http://me:***@host'"),
    ("scp://me@host/f?a=b:c@d and http://host:8080/", "scp://me@host/f?a=b:c@d and http://host:8080/"),
], ids=["encoded", "two-urls", "quoted", "no-password"])
def test_remove_child_masks_passwords_in_its_warning(linux, caplog, text, shown):
    child = linux.get_child("ftp")

    def close():
        raise ConnectionError(text)

    child.close = close
    assert linux.remove_child("ftp") is None
    assert messages(caplog, logging.WARNING) == ["Failed to close child ftp : {}.".format(shown)]


def test_remove_child_whose_close_changes_the_children(linux):
    child = linux.get_child("ftp")
    other = linux.get_child("scp")

    def close():
        linux.children.clear()
        linux.children["late"] = other

    child.close = close
    assert linux.remove_child("ftp") is None
    assert linux.children == {"late": other}


# ---------------------------------------------------------------------------
# File operations and checkfile
# ---------------------------------------------------------------------------

OPERATIONS = [
    ("copyfile", ("a", "b", 5)),
    ("dir", ("a", 5)),
    ("stat", ("a", 5)),
    ("chmod", ("a", 0o644, 5)),
    ("deletefile", ("a", 5)),
    ("renamefile", ("a", "b", 5)),
    ("getspace", ("a", 5)),
]


@pytest.mark.parametrize("name, args", OPERATIONS)
def test_abstract_operations_name_the_plugin_module(linux, name, args):
    with pytest.raises(NotImplementedError, match=r"^The xfer module test_xfer does not implement {}\.$"
                       .format(name)):
        getattr(linux, name)(*args, "extra", option=1)


@pytest.mark.parametrize("name, args", OPERATIONS)
def test_abstract_operations_need_a_timeout(linux, name, args):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'timeout_seconds'"):
        getattr(linux, name)(*args[:-1])


def test_is_valid_ip_is_abstract_without_message(linux):
    with pytest.raises(NotImplementedError) as info:
        linux.is_valid_ip("10.0.0.1")
    assert info.value.args == ()


def stat_results(obj, outcomes):
    """Makes obj.stat return the next outcome: a size, or an error to raise."""
    calls = []

    def stat(target, timeout_seconds, *args, **kwargs):
        calls.append((target, timeout_seconds, args, kwargs))
        outcome = outcomes[len(calls) - 1]
        if isinstance(outcome, BaseException):
            raise outcome
        return os.stat_result((0o644, 0, 0, 1, 0, 0, outcome, 0, 0, 0))

    obj.stat = stat
    return calls


E = OSError("no such file")
FAILED = "Failure to check existence and length of file /f."
UNSTABLE = "The length of file /f is not stable."


@pytest.mark.parametrize("outcomes, kwargs, error, calls, warned", [
    ([10], {}, None, 1, 0),
    ([E, E, 10], {}, None, 3, 2),
    ([E, E, E], {}, FAILED, 3, 3),
    ([10, 10, 10], {"check_stability": True}, None, 3, 0),
    ([10, 12, 12], {"check_stability": True}, None, 3, 0),
    ([10, 10, 12], {"check_stability": True}, UNSTABLE, 3, 0),
    ([10, E, 10], {"check_stability": True}, UNSTABLE, 3, 1),
    ([10, 10, E], {"check_stability": True}, FAILED, 3, 1),
    ([10], {"check_stability": True, "max_tries": 1}, UNSTABLE, 1, 0),
    ([], {"max_tries": 0}, FAILED, 0, 0),
    ([], {"max_tries": -2, "check_stability": True}, FAILED, 0, 0),
    ([E, 7, 7, 7, 8], {"check_stability": True, "max_tries": 4}, None, 4, 1),
])
def test_checkfile(linux, sleeps, caplog, outcomes, kwargs, error, calls, warned):
    made = stat_results(linux, outcomes)
    if error:
        with pytest.raises(Exception, match="^{}$".format(error.replace(".", r"\."))):
            linux.checkfile("/f", **kwargs)
    else:
        assert linux.checkfile("/f", **kwargs) is None
    assert len(made) == calls
    stops_early = not kwargs.get("check_stability") and error is None
    assert sleeps == [2] * (calls - 1 if stops_early else calls)
    assert messages(caplog, logging.WARNING) == ["File stat error : no such file"] * warned


@pytest.mark.parametrize("target, quoted, shown", [
    ("ftp://u:pw@h/f", "ftp://u:pw@h/f", "ftp://u:***@h/f"),
    ("/f", "sftp://admin:s3cret@mirror/f", "sftp://admin:***@mirror/f"),
    ("ftp://u:pw@h/f", "scp://root:other@backup/f", "scp://root:***@backup/f"),
])
def test_checkfile_masks_passwords_in_its_stat_warning(linux, sleeps, caplog, target, quoted, shown):
    stat_results(linux, [OSError("cannot reach " + quoted), 5])
    linux.checkfile(target)
    assert messages(caplog, logging.WARNING) == ["File stat error : cannot reach " + shown]


def test_checkfile_passes_its_arguments_to_stat(linux, sleeps):
    made = stat_results(linux, [5, 5])
    linux.checkfile("/f", 2, 7, True, 30, "a", "b", opt=1)
    assert made == [("/f", 30, ("a", "b"), {"opt": 1})] * 2
    assert sleeps == [7, 7]


@pytest.mark.parametrize("error", [NotImplementedError("nope"), KeyboardInterrupt()])
def test_checkfile_lets_some_errors_through_at_once(linux, sleeps, caplog, error):
    made = stat_results(linux, [error, 5])
    with pytest.raises(type(error)):
        linux.checkfile("/f")
    assert len(made) == 1 and sleeps == [] and messages(caplog) == []


def test_checkfile_on_a_class_without_stat(linux, sleeps):
    with pytest.raises(NotImplementedError, match="The xfer module test_xfer does not implement stat."):
        linux.checkfile("/f")
    assert sleeps == []


def test_checkfile_result_without_size(linux, sleeps):
    linux.stat = lambda *args: object()
    with pytest.raises(AttributeError, match="st_size"):
        linux.checkfile("/f", check_stability=True)
    assert linux.checkfile("/f") is None


def test_checkfile_masks_passwords_in_what_it_logs_and_raises(linux, sleeps, caplog):
    target = "ftp://me:s3cr%2Fet@10.0.0.1/dir/f"
    stat_results(linux, [OSError("cannot open " + target), OSError("login me:s3cr/et@10.0.0.1 refused"),
                         OSError("gone")])
    with pytest.raises(Exception) as info:
        linux.checkfile(target)
    assert str(info.value) == "Failure to check existence and length of file ftp://me:***@10.0.0.1/dir/f."
    logged = "\n".join(messages(caplog))
    assert "s3cr" not in logged and "me:***@10.0.0.1" in logged


def test_checkfile_defaults_are_fixed_when_the_class_is_built(linux, sleeps, monkeypatch):
    monkeypatch.setattr(xfer_module, "DEFAULT_CHECK_FILE_MAX_TRIES", 1)
    made = stat_results(linux, [E, E, E])
    with pytest.raises(Exception, match="Failure"):
        linux.checkfile("/f")
    assert len(made) == 3


def test_checkfile_needs_an_integer_count(linux, sleeps):
    stat_results(linux, [1])
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        linux.checkfile("/f", max_tries=2.5)


# ---------------------------------------------------------------------------
# Testbed servers and credentials
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name, numeric", [
    ("10", True), (" 7 ", True), (42, True), ("srv1", False), ("10.0.0.1", False), ("3.5", False),
    (None, False), (3.5, True), ([], False),
])
def test_server_name_number_check(linux, name, numeric):
    assert linux._server_name_number_check(name) is numeric


def make_testbed():
    return bed({
        "srv1": {"address": "10.0.0.1", "server": "srv1.example.com",
                 "credentials": {"ftp": {"username": "fu", "password": "fp"},
                                 DEFAULT_CRED: {"username": "du", "password": "dp"}}},
        "tftp": {"address": "10.0.0.9"},
        "noaddr": {"server": "NoAddr.Example.com"},
        "multi": {"address": ["10.0.1.1", "10.0.1.2"], "server": "multi.example.com"},
        "tuple": {"address": ("10.0.2.1", "10.0.2.2")},
        "SrvA": {"address": "srva", "username": "bu", "password": "bp"},
        "caseaddr": {"address": "Addr.Upper"},
    })


@pytest.fixture
def tb_linux(linux):
    linux.testbed = make_testbed()
    return linux


@pytest.mark.parametrize("name, protocol, expected_key, logged", [
    ("srv1", None, "srv1", "srv1"),
    ("SRV1", None, "srv1", "srv1"),
    ("srv1.EXAMPLE.com", None, "srv1", "srv1.example.com"),
    ("10.0.0.1", None, "srv1", "10.0.0.1"),
    ("10.0.1.2", None, "multi", "10.0.1.2"),
    ("missing", "tftp", "tftp", "missing"),
    ("srva", None, "SrvA", "srva"),
])
def test_get_server_block_finds_the_testbed_block(tb_linux, caplog, name, protocol, expected_key, logged):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    block = tb_linux.get_server_block(name, protocol=protocol)
    assert block is tb_linux.testbed.servers[expected_key]
    assert messages(caplog) == ["Using server {} from testbed".format(logged)]


@pytest.mark.parametrize("name", ["10.0.2.1", "addr.upper", "elsewhere"])
def test_get_server_block_misses(tb_linux, caplog, name):
    # A tuple address is not searched, and addresses keep their case.
    block = tb_linux.get_server_block(name)
    assert block == {} and not any(block is b for b in tb_linux.testbed.servers.values())
    assert messages(caplog, logging.WARNING) == ["Could not find details in testbed for server {}.".format(name)]


def test_a_block_without_address_gets_the_local_one(tb_linux, fake_psutil, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    device = Device("dut", "linux", spawn=Spawn(100))
    block = tb_linux.get_server_block("noaddr", device=device)
    assert block is tb_linux.testbed.servers["noaddr"]
    assert block["address"] == "192.0.2.7"
    assert messages(caplog) == ["Using server noaddr from testbed", "Using 192.0.2.7 for local server"]


@pytest.mark.parametrize("name, level, local", [
    ("srv9", logging.WARNING, {"address": "192.0.2.7"}),
    ("10", logging.DEBUG, {}),
    (None, logging.DEBUG, {"address": "192.0.2.7"}),
    ("", logging.WARNING, {"address": "192.0.2.7"}),
])
def test_a_missing_server_is_the_local_machine_unless_numeric(tb_linux, fake_psutil, caplog, name, level, local):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    before = {k: dict(v) for k, v in tb_linux.testbed.servers.items()}
    block = tb_linux.get_server_block(name, device=Device("dut", "linux", spawn=Spawn(100)))
    assert block == local
    shown = "" if name is None else name
    assert messages(caplog, level)[0] == "Could not find details in testbed for server {}.".format(shown)
    # Empty names match no block, so no block of the testbed is written to.
    assert {k: dict(v) for k, v in tb_linux.testbed.servers.items()} == before


def test_a_block_whose_server_is_none_has_no_other_name(linux):
    linux.testbed = bed({"first": {"server": None, "address": "10.0.0.1"},
                                     "second": {"server": "Target", "address": "10.0.0.2"}})
    assert linux.get_server_block("target") is linux.testbed.servers["second"]
    assert linux.get_server_block("10.0.0.1") is linux.testbed.servers["first"]
    assert linux.get_server_block("FIRST") is linux.testbed.servers["first"]


@pytest.mark.parametrize("servers", [
    {10: {"address": "10.0.0.1"}},
    {"a": {"server": 5}},
    {"a": {"server": "a"}, "b": 7},
])
def test_lookup_errors_end_with_not_found(linux, caplog, servers):
    linux.testbed = bed(servers)
    assert linux.get_server_block("zz") == {}
    assert messages(caplog, logging.WARNING) == ["Could not find details in testbed for server zz."]


def test_lookup_errors_other_than_type_and_attribute_errors_pass(linux):
    class Broken(dict):
        def get(self, *args):
            raise LookupError("broken testbed")

    linux.testbed = bed(Broken())
    with pytest.raises(LookupError, match="broken testbed"):
        linux.get_server_block("srv1")


def test_servers_changed_while_walked(linux):
    servers = {}

    class Name(str):
        def casefold(self):
            servers["added"] = {}
            return str(self).casefold()

    servers.update({"a": {"address": "x"}, "b": {"address": "y"}})
    linux.testbed = bed(servers)
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        linux.get_server_block(Name("zz"))


def test_no_testbed(linux, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert linux.get_server_block("srv1", device=Device("d", "linux", spawn=Spawn(100))) == {}
    assert linux.get_auth("srv1") == (None, None)
    assert linux.get_hostname("srv1") == "srv1"
    assert messages(caplog, logging.WARNING) == [
        "Could not find details in testbed for server srv1.",
        "Could not find details in testbed for server srv1.",
        "No auth details found in testbed for hostname srv1.",
        "Could not find details in testbed for server srv1.",
        "No details found in testbed for hostname srv1.",
    ]


@pytest.mark.parametrize("name, protocol, key, expected", [
    ("srv1", "ftp", None, ("fu", "fp")),
    ("srv1", None, None, ("du", "dp")),
    ("srv1", None, "ftp", ("fu", "fp")),
    ("srv1", None, "a.b.ftp", ("fu", "fp")),
    ("srv1", "scp", None, (None, None)),
    ("srv1", "a.ftp", None, (None, None)),
    ("SrvA", None, None, ("bu", "bp")),
    ("tftp", None, None, (None, None)),
])
def test_get_auth(tb_linux, name, protocol, key, expected):
    if key is not None:
        tb_linux.abstraction_key = key
    assert tb_linux.get_auth(name, protocol) == expected


def test_get_auth_passwords(linux):
    secret = SecretString.from_plaintext("secret")
    linux.testbed = bed({
        "a": {"credentials": {DEFAULT_CRED: {"username": "u", "password": secret}}, "address": "1.1.1.1"},
        "b": {"credentials": {}, "username": "bu", "password": secret, "address": "1.1.1.2"},
        "c": {"credentials": {DEFAULT_CRED: {"username": "u"}}, "address": "1.1.1.3"},
    })
    assert linux.get_auth("a") == ("u", "secret")
    assert linux.get_auth("b")[1] is secret
    assert linux.get_auth("c") == ("u", None)


def test_get_auth_is_quiet_for_numeric_names(linux, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert linux.get_auth("10") == (None, None)
    assert messages(caplog, logging.DEBUG)[-1] == "No auth details found in testbed for hostname 10."
    assert messages(caplog, logging.WARNING) == []


def test_get_auth_asks_for_the_block_with_keywords(registry):
    asked = []

    class Recording(LinuxXfer):
        def get_server_block(self, *args, **kwargs):
            asked.append((args, kwargs))
            return {}

    registry._plugins["rec"] = plugin("plug.rec", Xfer=Recording)
    obj = XferBase(os="rec")
    obj.get_auth("srv1", "ftp", "dev")
    obj.get_auth("srv1")
    assert asked == [((), {"server_name_or_ip": "srv1", "protocol": "ftp", "device": "dev"}),
                     ((), {"server_name_or_ip": "srv1", "device": None})]


class ValidSecond(LinuxXfer):
    """Accepts only addresses ending in 2, and records what it was asked."""

    def is_valid_ip(self, addr, *args, **kwargs):
        self.asked.append((addr, args, kwargs))
        return addr.endswith("2")


@pytest.fixture
def chooser(registry):
    registry._plugins["chooser"] = plugin("plug.chooser", Xfer=ValidSecond)
    obj = XferBase(os="chooser", testbed=make_testbed())
    obj.asked = []
    return obj


def test_get_hostname_of_a_single_address_asks_no_hook(chooser):
    assert chooser.get_hostname("srv1") == "10.0.0.1"
    assert chooser.asked == []


def test_get_hostname_tries_listed_addresses(chooser):
    assert chooser.get_hostname("multi", "x", flag=1) == "10.0.1.2"
    assert chooser.asked == [("10.0.1.1", ("x",), {"flag": 1}), ("10.0.1.2", ("x",), {"flag": 1})]
    assert chooser.get_hostname("tuple") == "10.0.2.2"


def test_get_hostname_falls_back_to_the_server_entry_then_the_name(chooser):
    chooser.testbed.servers["multi"]["address"] = ["10.0.1.1"]
    assert chooser.get_hostname("multi") == "multi.example.com"
    chooser.testbed.servers["tuple"]["address"] = ("10.0.2.1",)
    assert chooser.get_hostname("tuple") == "tuple"


def test_get_hostname_survives_a_hook_that_empties_the_list(chooser):
    def is_valid_ip(addr):
        chooser.testbed.servers["multi"]["address"].clear()
        return False

    chooser.is_valid_ip = is_valid_ip
    assert chooser.get_hostname("multi") == "multi.example.com"


def test_get_hostname_with_listed_addresses_needs_the_hook(tb_linux):
    with pytest.raises(NotImplementedError):
        tb_linux.get_hostname("multi")


def test_get_local_ip(linux, fake_psutil):
    assert linux.get_local_ip(None) is None
    assert linux.get_local_ip(Device("d", "linux")) is None
    assert linux.get_local_ip(Device("d", "linux", spawn=Spawn(200))) is None
    assert linux.get_local_ip(Device("d", "linux", spawn=Spawn(404))) is None
    assert linux.get_local_ip(Device("d", "linux", spawn=Spawn(100))) == "192.0.2.7"


def test_get_local_ip_with_the_real_library(linux):
    assert linux.get_local_ip(Device("d", "linux", spawn=Spawn(2 ** 22 + 12345))) is None


def test_get_local_ip_lets_interrupts_through(linux, monkeypatch):
    def interrupted(pid):
        raise KeyboardInterrupt

    monkeypatch.setattr(xfer_module, "psutil", types.SimpleNamespace(Process=interrupted))
    with pytest.raises(KeyboardInterrupt):
        linux.get_local_ip(Device("d", "linux", spawn=Spawn(1)))


# ---------------------------------------------------------------------------
# URLs
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("url, local", [
    ("/tmp/a", True), ("file:///tmp/a", True), ("relative/a", True), ("ftp://srv1/a", False),
    ("FILE:///tmp/a", True), ("scp://srv1/a", False),
])
def test_is_local_and_is_remote(linux, url, local):
    assert linux.is_local(url) is local
    assert linux.is_remote(url) is (not local)


def test_is_remote_follows_an_overridden_is_local(linux):
    linux.is_local = lambda url: 0
    assert linux.is_remote("/tmp/a") is True


@pytest.mark.parametrize("source, destination, protocol", [
    ("/tmp/a", "scp://srv1/b", "scp"),
    ("/tmp/a", "/tmp/b", ""),
    ("/tmp/a", None, None),
    ("ftp://srv1/a", "scp://srv1/b", "ftp"),
    ("HTTPS://srv1/a", None, "https"),
])
def test_get_protocol(linux, source, destination, protocol):
    assert linux.get_protocol(source, destination) == protocol


def rewriting_testbed():
    return bed({
        "srv1": {"address": "10.0.0.1",
                 "credentials": {"ftp": {"username": "fu", "password": "fp"},
                                 "http": {"username": "hu", "password": "hp"},
                                 "scp": {"username": "su", "password": "sp"},
                                 "sftp": {"username": "su"},
                                 "tftp": {"username": "tu", "password": "tp"}}},
        "nopw": {"address": "10.0.0.2", "credentials": {"ftp": {"username": "fu"}}},
        "ported": {"address": "10.0.0.3", "port": 2121,
                   "credentials": {"ftp": {"username": "fu", "password": "fp"}}},
        "std": {"address": "10.0.0.4", "port": 21},
        "textport": {"address": "10.0.0.5", "port": "21"},
        "secure": {"address": "10.0.0.6", "port": 8443},
        "me": {"address": "10.9.9.9"},
        "v6": {"address": "fe80::1"},
        "odd": {"address": "10.0.0.7",
                "credentials": {"ftp": {"username": "a:b@c", "password": "p@ss/w:rd#?%41"}}},
    })


@pytest.fixture
def rewriter(linux):
    linux.testbed = rewriting_testbed()
    return linux


@pytest.mark.parametrize("url, expected", [
    ("ftp://srv1/dir/f", "ftp://fu:fp@10.0.0.1/dir/f"),
    ("http://srv1/dir/f?q=1#frag", "http://hu:hp@10.0.0.1/dir/f?q=1#frag"),
    ("scp://srv1/dir/f", "scp://su@10.0.0.1/dir/f"),
    ("sftp://srv1/dir/f", "sftp://su@10.0.0.1/dir/f"),
    ("tftp://srv1/dir/f", "tftp://10.0.0.1/dir/f"),
    ("ftp://nopw/f", "ftp://10.0.0.2/f"),
    ("ftp://me@srv1/f", "ftp://me@10.0.0.1/f"),
    ("ftp://std/f", "ftp://10.0.0.4/f"),
    ("ftp://textport/f", "ftp://10.0.0.5:21/f"),
    ("ftp://ported/f", "ftp://fu:fp@10.0.0.3:2121/f"),
    ("ftp://ported:99/f", "ftp://fu:fp@10.0.0.3:99/f"),
    ("ftp://srv1:2100/f", "ftp://fu:fp@10.0.0.1:2100/f"),
    ("https://secure/f", "https://10.0.0.6/f"),
    ("//secure/f", "//10.0.0.6/f"),
    ("//srv1/f", "//10.0.0.1/f"),
    ("/tmp/f", "/tmp/f"),
    ("file:///tmp/f", "file:///tmp/f"),
    ("ftp://SRV1/f", "ftp://fu:fp@10.0.0.1/f"),
    ("ftp://srv1@srv1/srv1", "ftp://srv1@10.0.0.1/srv1"),
    ("scp://v6/f", "scp://[fe80::1]/f"),
    ("ftp://unknown/Path", "ftp://unknown/Path"),
    ("ftp://UnKnown:21/f", "ftp://UnKnown:21/f"),
])
def test_validate_and_update_url(rewriter, url, expected):
    assert rewriter.validate_and_update_url(url) == expected


def test_credentials_are_percent_encoded(rewriter):
    url = rewriter.validate_and_update_url("ftp://odd/dir/f")
    parsed = urlparse(url)
    assert parsed.hostname == "10.0.0.7" and parsed.path == "/dir/f"
    assert (unquote(parsed.username), unquote(parsed.password)) == ("a:b@c", "p@ss/w:rd#?%41")


def test_a_secret_block_password_is_written_in_plain_text(linux):
    linux.testbed = bed({"s": {"address": "10.0.0.1", "username": "u",
                                           "password": SecretString.from_plaintext("secret")}})
    assert linux.validate_and_update_url("ftp://s/f") == "ftp://u:secret@10.0.0.1/f"


def test_url_without_host_makes_no_lookup(linux):
    linux.get_server_block = None  # any lookup would fail
    assert linux.validate_and_update_url("file:///tmp/a") == "file:///tmp/a"


def test_url_rewriting_goes_through_the_object(registry, caplog):
    calls = []

    class Custom(LinuxXfer):
        def get_hostname(self, server_name_or_ip, *args, device=None, **kwargs):
            calls.append(("hostname", server_name_or_ip, device, kwargs))
            return "host.example"

        def get_protocol(self, source, destination=None):
            calls.append(("protocol", source))
            return "scp"

        def get_auth(self, server_name_or_ip, protocol=None, device=None):
            calls.append(("auth", server_name_or_ip, protocol, device))
            return ["user name", "pw"]

        def get_server_block(self, server_name_or_ip, protocol=None, device=None):
            calls.append(("block", server_name_or_ip, device))
            return {"port": 2222}

    registry._plugins["custom"] = plugin("plug.custom", Xfer=Custom)
    obj = XferBase(os="custom")
    assert obj.validate_and_update_url("ftp://Srv/f", device="dev", hint=1) == "ftp://user%20name@host.example:2222/f"
    assert calls == [("hostname", "srv", "dev", {"hint": 1}), ("protocol", "ftp://Srv/f"),
                     ("auth", "srv", "scp", "dev"), ("block", "srv", "dev")]


def test_a_url_that_is_not_text(rewriter):
    with pytest.raises(TypeError, match="a URL must be a str, not bytes"):
        rewriter.validate_and_update_url(b"ftp://srv1/f")
    assert rewriter.validate_and_update_url(b"/tmp/f") == b"/tmp/f"


@pytest.mark.parametrize("auth", [("only one",), ("a", "b", "c"), 5])
def test_an_auth_that_is_no_pair(linux, auth):
    linux.get_auth = lambda *args: auth
    with pytest.raises((ValueError, TypeError), match="unpack"):
        linux.validate_and_update_url("ftp://srv1/f")


# ---------------------------------------------------------------------------
# The built-in plug-ins on real files
# ---------------------------------------------------------------------------


def test_localhost_plugin_works_on_local_files(tmp_path, sleeps):
    source = tmp_path / "source.txt"
    source.write_text("payload\n")
    (tmp_path / "sub").mkdir()
    with XferBase() as local:
        copy = str(tmp_path / "copy.txt")
        local.copyfile(str(source), copy, 10)
        assert open(copy).read() == "payload\n"
        assert local.checkfile(copy, check_stability=True) is None and len(sleeps) == 3
        assert local.stat(copy, 10).st_size == 8
        assert local.dir(str(tmp_path), 10) == [copy, str(source)]
        local.chmod(copy, 0o600, 10)
        assert os.stat(copy).st_mode & 0o777 == 0o600
        moved = str(tmp_path / "moved.txt")
        local.renamefile(copy, moved, 10)
        assert not os.path.exists(copy) and open(moved).read() == "payload\n"
        assert local.getspace(str(tmp_path), 10) > 0
        local.deletefile(moved, 10)
        assert not os.path.exists(moved)
        with pytest.raises(Exception, match="Failure to check existence"):
            local.checkfile(moved)


def test_linux_plugin_and_its_file_child(tmp_path):
    source = tmp_path / "a b.txt"
    source.write_text("x" * 100)
    linux = XferBase(os="linux")
    child = linux.get_child("file")
    assert type(child).__module__ == "vandra.utils.xfer.plugins.linux.file"
    assert isinstance(child, type(linux)) and child.parent is linux
    url = "file://" + str(source).replace(" ", "%20")
    target = "file://" + str(tmp_path / "copy")
    child.copyfile(url, target, 10)
    assert (tmp_path / "copy").read_text() == "x" * 100
    assert child.dir("file://" + str(tmp_path), 10) == ["file://" + str(tmp_path / "a%20b.txt"), target]
    with pytest.raises(Exception, match="takes file:// URLs"):
        child.stat(str(source), 10)
    linux.remove_child("file")
    assert linux.children == {}
    assert type(XferBase(os="linux", protocol="file")) is type(child)


def test_built_in_plugins_reach_no_server(tmp_path):
    linux = XferBase(os="linux")
    with pytest.raises(Exception, match="remote location to another"):
        linux.copyfile("ftp://a/f", "scp://b/f", 10)
    with pytest.raises(Exception, match="reaches no server such as srv1") as info:
        linux.copyfile(str(tmp_path / "x"), "ftp://u:secret@srv1/f", 10)
    assert "secret" not in str(info.value)
    assert linux.is_valid_ip("10.0.0.1") and linux.is_valid_ip("fe80::1")
    assert not linux.is_valid_ip("srv1")


def test_from_device_with_the_topology_objects():
    testbed = bed({"srv1": {"address": "10.0.0.1"}})
    device = Device("dut", "linux", testbed=testbed)
    obj = XferBase.from_device(device, protocol="file")
    assert type(obj).__module__ == "vandra.utils.xfer.plugins.linux.file"
    assert obj.testbed is testbed and obj.device is device and obj.protocol == "file"
    assert obj.validate_and_update_url("file://srv1/f") == "file://10.0.0.1/f"


def test_the_utils_package_provides_the_base_as_xfer():
    import vandra.utils

    assert vandra.utils.Xfer is XferBase
    with pytest.raises(AttributeError, match="has no attribute 'XferBase'"):
        vandra.utils.XferBase
