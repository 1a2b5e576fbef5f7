"""Import by dotted name, the small import helpers, the legacy-name hook and
the flexible module loader."""

import importlib
import socket
import sys
import textwrap

import pytest

import vandra.utils.import_utils as import_utils
from vandra.utils.import_utils import misc
from vandra.utils.import_utils.misc import import_from_name, on_import, str_or_list, translate_host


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


# --- the package and the module ---------------------------------------------


def test_module_contents_in_load_order():
    public = [k for k in vars(misc) if not k.startswith("__")]
    assert public == ["socket", "import_module", "on_import", "import_from_name", "translate_host", "str_or_list"]
    assert misc.socket is socket
    assert misc.import_module is importlib.import_module
    assert not hasattr(misc, "__all__") and not hasattr(misc, "logger")


def test_package_provides_the_very_objects():
    assert import_utils.import_from_name is misc.import_from_name
    assert import_utils.on_import is misc.on_import
    from vandra.utils.import_utils import import_from_name as via_package

    assert via_package is import_from_name


def test_importing_misc_loads_no_other_module_of_the_package():
    import subprocess

    probe = (
        "import sys; from vandra.utils.import_utils import import_from_name; "
        "print(sorted(m for m in sys.modules if m.startswith('vandra.utils.')))"
    )
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(["vandra.utils.import_utils", "vandra.utils.import_utils.misc"])


PY_SIGNATURES = {
    "on_import": lambda f: None,
    "import_from_name": lambda name: None,
    "translate_host": lambda hostname: None,
    "str_or_list": lambda value: None,
}


@pytest.mark.parametrize("name", sorted(PY_SIGNATURES))
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"other": 1}), ((1,), {"value": 1})])
def test_wrong_call_shapes_give_the_interpreters_errors(name, args, kwargs):
    reference = PY_SIGNATURES[name]
    reference.__name__ = reference.__qualname__ = name
    with pytest.raises(TypeError) as expected:
        reference(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(misc, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize(
    "name, param, arg",
    [("str_or_list", "value", "x"), ("import_from_name", "name", "json"), ("translate_host", "hostname", "127.0.0.1")],
)
def test_keyword_call(name, param, arg):
    assert getattr(misc, name)(**{param: arg}) == getattr(misc, name)(arg)


# --- import_from_name ---------------------------------------------------------

TREE = {
    "pkg/__init__.py": """
        sub = "an attribute shadowing the submodule"
        class Klass:
            def method(self):
                pass
    """,
    "pkg/sub.py": "VALUE = 42\n",
    "plain.py": """
        def function():
            return "plain"
        class Klass:
            def method(self):
                pass
    """,
}


def test_module_path_gives_the_module_even_when_the_parent_has_the_attribute(source_tree):
    source_tree(TREE)
    sub = import_from_name("pkg.sub")
    assert sub is sys.modules["pkg.sub"] and sub.VALUE == 42
    assert import_from_name("pkg") is sys.modules["pkg"]
    assert import_from_name("os.path") is sys.modules["os.path"]


@pytest.mark.parametrize(
    "name, expected",
    [
        ("plain.function", lambda: sys.modules["plain"].function),
        ("plain.Klass", lambda: sys.modules["plain"].Klass),
        ("pkg.Klass", lambda: sys.modules["pkg"].Klass),
        ("pkg.sub.VALUE", lambda: 42),
        ("json.decoder.JSONDecoder", lambda: __import__("json").decoder.JSONDecoder),
        ("collections.OrderedDict", lambda: __import__("collections").OrderedDict),
    ],
)
def test_object_inside_a_module(source_tree, name, expected):
    source_tree(TREE)
    assert import_from_name(name) is expected() or import_from_name(name) == expected()


FAILURES = [
    # name, type of the cause, the cause's text
    ("no_such_module_anywhere", ModuleNotFoundError, "No module named 'no_such_module_anywhere'"),
    ("plain.missing", AttributeError, "module 'plain' has no attribute 'missing'"),
    ("no_such_package.thing", ModuleNotFoundError, "No module named 'no_such_package'"),
    ("plain.Klass.method", ModuleNotFoundError, "No module named 'plain.Klass'; 'plain' is not a package"),
    ("pkg.Klass.method", ModuleNotFoundError, "No module named 'pkg.Klass'"),
    ("pkg.nothing.deeper", ModuleNotFoundError, "No module named 'pkg.nothing'"),
]


@pytest.mark.parametrize("name, cause_type, cause_text", FAILURES)
def test_failure_is_chained_to_the_second_attempt_only(source_tree, name, cause_type, cause_text):
    source_tree(TREE)
    with pytest.raises(ImportError) as info:
        import_from_name(name)
    error = info.value
    assert type(error) is ImportError
    assert error.args == ("Failed to import '%s'" % name,)
    assert type(error.__cause__) is cause_type and str(error.__cause__) == cause_text
    assert error.__context__ is error.__cause__ and error.__suppress_context__
    # The first attempt's failure is dropped, not chained to anything.
    assert not [e for e in chain(error.__cause__)[1:] if isinstance(e, ImportError)]


def chain(error):
    """The error and everything chained below it."""
    found = []
    while error is not None and error not in found:
        found.append(error)
        error = error.__cause__ or error.__context__
    return found


def test_module_failing_with_import_error_runs_twice(source_tree):
    source_tree({"needs_dep.py": """
        import builtins
        builtins.needs_dep_runs = getattr(builtins, "needs_dep_runs", 0) + 1
        raise ImportError("missing dependency, run %d" % builtins.needs_dep_runs)
    """})
    import builtins

    try:
        with pytest.raises(ImportError, match=r"^Failed to import 'needs_dep'$") as info:
            import_from_name("needs_dep")
        assert builtins.needs_dep_runs == 2
        assert str(info.value.__cause__) == "missing dependency, run 2"
        assert info.value.__cause__.__context__ is None
        assert "needs_dep" not in sys.modules
    finally:
        del builtins.needs_dep_runs


@pytest.mark.parametrize(
    "body, error",
    [("raise ValueError('bad value')\n", ValueError), ("def broken(:\n", SyntaxError), ("raise KeyError('k')\n", KeyError)],
)
def test_other_errors_of_the_module_pass_unchanged_after_one_run(source_tree, body, error):
    source_tree({"faulty.py": "import builtins\nbuiltins.faulty_runs = getattr(builtins, 'faulty_runs', 0) + 1\n" + body})
    import builtins

    try:
        with pytest.raises(error) as info:
            import_from_name("faulty")
        assert type(info.value) is error and info.value.__cause__ is None
        assert getattr(builtins, "faulty_runs", 0) <= 1  # a syntax error stops before the body runs
    finally:
        builtins.__dict__.pop("faulty_runs", None)


@pytest.mark.parametrize(
    "name, error, text",
    [("", ValueError, "Empty module name"), (".relative", TypeError, "the 'package' argument is required")],
)
def test_bad_names_raise_the_interpreters_errors(name, error, text):
    with pytest.raises(error, match=text) as info:
        import_from_name(name)
    assert type(info.value) is error


def test_non_text_names_fail_as_import_module_does():
    with pytest.raises(AttributeError):
        import_from_name(12)


def test_module_registered_as_none_is_not_handed_out(isolated_imports):
    sys.modules["halted_module"] = None
    with pytest.raises(ImportError, match="^Failed to import 'halted_module'$") as info:
        import_from_name("halted_module")
    assert "halted; None in sys.modules" in str(info.value.__cause__)


def test_any_object_registered_in_sys_modules_is_handed_out(isolated_imports):
    marker = object()
    sys.modules["registered_marker"] = marker
    assert import_from_name("registered_marker") is marker


def test_partly_loaded_module_importing_itself_gets_its_partial_self(source_tree):
    source_tree({"selfish.py": """
        from vandra.utils.import_utils import import_from_name
        EARLY = 1
        ME = import_from_name("selfish")
        ALSO = import_from_name("selfish.EARLY")
    """})
    selfish = importlib.import_module("selfish")
    assert selfish.ME is selfish and selfish.ALSO == 1


def test_replaced_import_module_is_used_at_each_call(monkeypatch):
    seen = []

    def fake(name):
        seen.append(name)
        if name == "json.dumps":
            raise ModuleNotFoundError(name)
        return importlib.import_module(name)

    monkeypatch.setattr(misc, "import_module", fake)
    import json

    assert import_from_name("json") is json
    assert import_from_name("json.dumps") is json.dumps
    assert seen == ["json", "json.dumps", "json"]


def test_str_subclass_names_use_their_own_rpartition(source_tree):
    source_tree(TREE)

    class Odd(str):
        def rpartition(self, sep):
            return ("plain", sep, "function")

    assert import_from_name(Odd("plain.anything")) is sys.modules["plain"].function

    class Short(str):
        def rpartition(self, sep):
            return ("plain", sep)

    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        import_from_name(Short("plain.anything"))


# --- on_import ----------------------------------------------------------------


def test_on_import_calls_once_and_returns_the_function_itself(capsys):
    def announce():
        print("announced")
        return "ignored"

    assert on_import(announce) is announce
    assert capsys.readouterr().out == "announced\n"
    announce()
    assert capsys.readouterr().out == "announced\n"


def test_on_import_runs_while_the_module_loads_and_its_error_fails_the_import(source_tree):
    source_tree({
        "decorated_ok.py": """
            from vandra.utils.import_utils import on_import
            RAN = []
            @on_import
            def setup():
                RAN.append(__name__)
        """,
        "decorated_bad.py": """
            from vandra.utils.import_utils import on_import
            @on_import
            def setup():
                raise RuntimeError("set-up failed")
        """,
    })
    ok = importlib.import_module("decorated_ok")
    assert ok.RAN == ["decorated_ok"] and callable(ok.setup)
    with pytest.raises(RuntimeError, match="set-up failed"):
        importlib.import_module("decorated_bad")
    assert "decorated_bad" not in sys.modules


def test_on_import_of_a_non_callable_fails_as_a_call_does():
    with pytest.raises(TypeError, match="'int' object is not callable"):
        on_import(3)


# --- translate_host -----------------------------------------------------------


@pytest.mark.parametrize("address", ["127.0.0.1", "10.1.2.3", "::1", "fe80::1"])
def test_translate_host_gives_an_address_back(address):
    assert translate_host(address) == address


def test_translate_host_takes_the_resolvers_first_entry(monkeypatch):
    calls = []

    def fake(host, port, *rest):
        calls.append((host, port, rest))
        return [
            (socket.AF_INET6, socket.SOCK_STREAM, 6, "", ("2001:db8::7", 0, 0, 0)),
            (socket.AF_INET, socket.SOCK_STREAM, 6, "", ("192.0.2.7", 0)),
        ]

    monkeypatch.setattr(socket, "getaddrinfo", fake)
    assert translate_host("router1") == "2001:db8::7"
    assert calls == [("router1", None, ())]


def test_translate_host_reads_the_module_binding_of_socket(monkeypatch):
    class FakeSocket:
        @staticmethod
        def getaddrinfo(host, port):
            return [(0, 0, 0, "", (host.upper(), 0))]

    monkeypatch.setattr(misc, "socket", FakeSocket)
    assert translate_host("abc") == "ABC"


def test_translate_host_lets_resolver_errors_pass(monkeypatch):
    def fail(host, port):
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    monkeypatch.setattr(socket, "getaddrinfo", fail)
    with pytest.raises(socket.gaierror):
        translate_host("no-such-host.invalid")


def test_translate_host_of_localhost_matches_the_resolver():
    assert translate_host("localhost") == socket.getaddrinfo("localhost", None)[0][4][0]


# --- str_or_list --------------------------------------------------------------


class Text(str):
    pass


@pytest.mark.parametrize("value", ["abc", "", Text("sub")])
def test_str_or_list_wraps_text(value):
    result = str_or_list(value)
    assert type(result) is list and len(result) == 1 and result[0] is value


@pytest.mark.parametrize("value", [["a"], ("a",), None, 3, b"bytes", {"a": 1}])
def test_str_or_list_passes_anything_else_itself(value):
    assert str_or_list(value) is value
