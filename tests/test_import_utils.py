"""Import by dotted name, the small import helpers, the legacy-name hook and
the flexible module loader."""

import copy
import importlib
import socket
import sys
import textwrap

import pytest

import vandra.utils.import_utils as import_utils
from vandra.utils.import_utils import misc
from vandra.utils.import_utils.misc import import_from_name, on_import, str_or_list, translate_host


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


# --- legacy: the translation registry -----------------------------------------

from vandra.utils.import_utils import legacy  # noqa: E402
from vandra.utils.import_utils.legacy import LegacyImporter, LegacyLoader  # noqa: E402


def test_legacy_module_contents():
    public = [k for k in vars(legacy) if not k.startswith("__")]
    assert public == ["LegacyLoader", "LegacyImporter"]
    import importlib.abc

    assert type(LegacyImporter) is type(importlib.abc.MetaPathFinder)
    assert LegacyImporter.__bases__ == (importlib.abc.MetaPathFinder,)
    assert LegacyLoader.__bases__ == (importlib.abc.Loader,)
    assert [k for k in vars(LegacyImporter) if not k.startswith("__") and not k.startswith("_abc")] == [
        "_importmap", "_reverse_importmap", "_custom_translators", "_custom_reverse_translators",
        "translate", "reverse_translate", "register", "find_spec", "invalidate_caches", "install",
    ]
    assert [k for k in vars(LegacyLoader) if not k.startswith(("__", "_abc")) or k == "__init__"] == [
        "__init__", "exec_module", "create_module",
    ]
    assert LegacyImporter.translate.__doc__ == "translates an old import string to a new import string"
    assert LegacyImporter.reverse_translate.__doc__ == "translates a new import string to an old import string"
    for method in (LegacyImporter.find_spec, LegacyImporter.invalidate_caches, LegacyImporter.install,
                   LegacyLoader.create_module, LegacyLoader.exec_module):
        assert method.__doc__ == "undocumented, do not use"
    assert import_utils.LegacyImporter is LegacyImporter


def test_empty_tables_translate_nothing(registry):
    for name in ("legacy", "legacy.tools", "", "os.path"):
        assert registry.translate(name) is None and registry.reverse_translate(name) is None


TRANSLATIONS = [
    # registrations in order, name, its translation
    ([{"legacy": "current"}], "legacy", "current"),
    ([{"legacy": "current"}], "legacy.tools.net", "current.tools.net"),
    ([{"legacy": "current"}], "legacytools", None),
    ([{"legacy": "current"}], "legacytools.net", None),
    ([{"legacy": "current"}], "old.legacy.tools", None),
    ([{"legacy": "current"}, {"legacy.tools": "toolkit"}], "legacy.tools.net", "current.tools.net"),
    ([{"legacy": "current"}, {"legacy.tools": "toolkit"}], "legacy.tools", "toolkit"),
    ([{"legacy.tools": "toolkit"}, {"legacy": "current"}], "legacy.tools.net", "toolkit.net"),
    ([{"legacy": "current", "legacy.tools": "toolkit"}, {"legacy": "other"}], "legacy.tools.net", "other.tools.net"),
    ([{"a.b": "x", "a": "y", "a.b.c": "z"}], "a.b.c.d", "x.c.d"),
    ([{"a.b.c": "z", "a.b": "x", "a": "y"}], "a.b.c.d", "z.d"),
    ([{"a": "z"}], "a.a.b", "z.a.b"),
    ([{"a": ""}], "a.b", ".b"),
    ([{"": "root"}], ".hidden", "root.hidden"),
    ([{"a.": "dots"}], "a..b", "dots.b"),
]


@pytest.mark.parametrize("registrations, name, expected", TRANSLATIONS)
def test_translate(registry, registrations, name, expected):
    for entries in registrations:
        assert registry.register(**entries) is None
    assert registry.translate(name) == expected


REVERSE_TRANSLATIONS = [
    ([{"legacy": "current"}], "current.tools", "legacy.tools"),
    ([{"legacy": "current"}, {"legacy": "other"}], "current", "legacy"),
    ([{"legacy": "current"}, {"legacy": "other"}], "other.x", "legacy.x"),
    ([{"a": "x", "b": "x"}], "x", "b"),
    ([{"legacy": "current"}], "legacy", None),
]


@pytest.mark.parametrize("registrations, name, expected", REVERSE_TRANSLATIONS)
def test_reverse_translate(registry, registrations, name, expected):
    for entries in registrations:
        registry.register(**entries)
    assert registry.reverse_translate(name) == expected


def test_registered_place_is_kept_when_a_name_is_registered_again(registry):
    registry.register(**{"legacy": "current", "legacy.tools": "toolkit"})
    registry.register(**{"legacy": "other"})
    assert list(registry._importmap) == ["legacy", "legacy.tools"]
    assert registry._reverse_importmap == {"current": "legacy", "toolkit": "legacy.tools", "other": "legacy"}


class Recorder:
    """A translator that records its calls and answers from a dict."""

    def __init__(self, answers, calls):
        self.answers, self.calls = answers, calls

    def __call__(self, name):
        self.calls.append((self, name))
        return self.answers.get(name)


def test_translators_are_asked_in_order_only_when_no_entry_covers_the_name(registry):
    calls = []
    first = Recorder({"x": "from-first", "e": ""}, calls)
    second = Recorder({"x": "from-second", "y": "from-second"}, calls)
    back = Recorder({}, calls)
    registry.register(first, back)
    registry.register(second, back)
    registry.register(**{"legacy": "current"})
    assert registry._custom_translators == [first, second]

    assert registry.translate("legacy.x") == "current.x" and calls == []
    assert registry.translate("x") == "from-first" and calls == [(first, "x")]
    calls.clear()
    assert registry.translate("y") == "from-second" and calls == [(first, "y"), (second, "y")]
    calls.clear()
    assert registry.translate("e") == "" and calls == [(first, "e")]
    calls.clear()
    assert registry.translate("z") is None and registry.reverse_translate("z") is None
    assert calls == [(first, "z"), (second, "z"), (back, "z"), (back, "z")]


def test_translator_error_propagates_and_stops_the_search(registry):
    calls = []

    def failing(name):
        raise RuntimeError("translator broke on " + name)

    registry.register(failing, lambda name: None)
    registry.register(Recorder({}, calls), lambda name: None)
    with pytest.raises(RuntimeError, match="translator broke on anything"):
        registry.translate("anything")
    assert calls == []


def test_translators_may_change_their_own_list(registry):
    late = []

    def clears(name):
        registry._custom_translators.clear()
        return None

    def adds(name):
        registry._custom_translators.append(lambda name: late.append(name) or "late")
        return None

    registry.register(clears, clears)
    registry.register(lambda name: "never", lambda name: "never")
    assert registry.translate("a") is None
    registry.register(adds, adds)
    assert registry.translate("b") == "late" and late == ["b"]


def test_register_without_arguments_changes_nothing(registry):
    registry.register(**{"legacy": "current"})
    assert registry.register() is None
    assert registry._importmap == {"legacy": "current"} and registry._custom_translators == []


REFUSED_PAIRS = [
    # positional arguments, type of the error that the ValueError was raised on
    ((len,), ValueError),
    ((len, len, len), ValueError),
    ((len, 1), AssertionError),
    ((1, len), AssertionError),
    (("a", "b"), AssertionError),
]


@pytest.mark.parametrize("args, context_type", REFUSED_PAIRS)
def test_register_refuses_anything_but_two_callables(registry, args, context_type):
    with pytest.raises(ValueError) as info:
        registry.register(*args, **{"legacy": "current"})
    message = str(info.value)
    assert message == (
        "Must supply two functions to register: \n  - one to translate from legacy to modern\n"
        "  - one to translate from modern to legacy\nGot: " + repr(args)
    )
    assert type(info.value.__context__) is context_type and info.value.__cause__ is None
    assert not info.value.__suppress_context__
    assert registry._importmap == {} and registry._custom_translators == []


def test_register_checks_callables_also_when_assertions_are_off():
    import subprocess

    probe = textwrap.dedent("""
        from vandra.utils.import_utils.legacy import LegacyImporter
        try:
            LegacyImporter.register(len, 1)
        except ValueError as e:
            print(type(e.__context__).__name__, LegacyImporter._custom_translators)
    """)
    out = subprocess.run([sys.executable, "-O", "-c", probe], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "AssertionError []"


def test_register_pair_and_keywords_in_one_call(registry):
    forward, back = (lambda name: None), (lambda name: None)
    registry.register(forward, back, **{"legacy": "current"})
    assert registry._custom_translators == [forward] and registry._custom_reverse_translators == [back]
    assert registry.translate("legacy") == "current"


@pytest.mark.parametrize(
    "entries, text",
    [({1: "x"}, "keywords must be strings"), ({"cls": "x"}, "got multiple values for argument 'cls'")],
)
def test_register_refuses_keywords_that_cannot_be_names(registry, entries, text):
    with pytest.raises(TypeError, match=text):
        registry.register(**entries)
    assert registry._importmap == {}


def test_tables_are_read_through_the_class_at_each_use(registry):
    from collections import OrderedDict, UserDict

    registry.register(**{"legacy": "current"})
    registry._importmap = OrderedDict([("old", "new")])
    assert registry.translate("old.x") == "new.x" and registry.translate("legacy") is None
    registry._importmap = UserDict({"b": "y", "a.b": "z"})
    assert registry.translate("a.b.c") == "z.c" and registry.translate("b.c") == "y.c"
    registry.register(**{"q": "r"})
    assert registry._importmap.data == {"b": "y", "a.b": "z", "q": "r"}
    registry._custom_translators = (lambda name: "tuple-" + name,)
    assert registry.translate("zz") == "tuple-zz"


def test_subclass_reads_its_own_tables(registry):
    class Sub(registry):
        _importmap = {"mine": "theirs"}

    assert Sub.translate("mine.x") == "theirs.x" and registry.translate("mine.x") is None
    Sub.register(**{"more": "less"})
    assert Sub._importmap == {"mine": "theirs", "more": "less"} and registry._importmap == {}
    assert registry._reverse_importmap == {"less": "more"}  # inherited table, shared


def test_str_subclass_names_translate_like_text(registry):
    class Name(str):
        pass

    registry.register(**{"legacy": "current"})
    assert registry.translate(Name("legacy.tools")) == "current.tools"
    assert registry.translate(Name("legacy")) == "current"
    assert registry.translate(Name("other")) is None


def test_entries_whose_comparison_changes_the_table_do_not_crash(registry):
    class Sneaky(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            registry._importmap.clear()
            return str.__eq__(self, other)

    registry._importmap[Sneaky("a")] = "x"
    registry._importmap["a.b"] = "y"
    registry.translate("a.b.c")  # whatever it answers, it answers
    assert registry._importmap == {}



# What each use reads of the four tables, and how: a mapping is asked `in`,
# walked by its keys and indexed; a translator list is walked and its items
# called; register appends to the lists and updates the mappings.
READS = {
    "translate": {"_importmap": "lookup", "_custom_translators": "call"},
    "reverse_translate": {"_reverse_importmap": "lookup", "_custom_reverse_translators": "call"},
    "register-pair": {"_custom_translators": "append", "_custom_reverse_translators": "append"},
    "register-names": {"_importmap": "update", "_reverse_importmap": "update"},
    "find_spec": {"_importmap": "lookup", "_custom_translators": "call"},
}

USES = {
    "translate": lambda registry: registry.translate("legacy.tools"),
    "reverse_translate": lambda registry: registry.reverse_translate("legacy.tools"),
    "register-pair": lambda registry: registry.register(lambda n: None, lambda n: None),
    "register-names": lambda registry: registry.register(legacy="current"),
    "find_spec": lambda registry: registry.find_spec("legacy.tools"),
}

# (how the table is read, repr of the odd value) -> the error Python code
# meets, or None where the odd value serves as well as the real table.
OUTCOMES = {
    ("lookup", "5"): (TypeError, "argument of type 'int' is not "),
    ("lookup", "None"): (TypeError, "argument of type 'NoneType' is not "),
    ("lookup", "'legacy'"): None,  # its keys are letters, none a dotted prefix
    ("lookup", "('legacy', 'x')"): (TypeError, "tuple indices must be integers or slices, not str"),
    ("lookup", "['legacy']"): (TypeError, "list indices must be integers or slices, not str"),
    ("call", "5"): (TypeError, "'int' object is not iterable"),
    ("call", "None"): (TypeError, "'NoneType' object is not iterable"),
    ("call", "'legacy'"): (TypeError, "'str' object is not callable"),
    ("call", "('legacy', 'x')"): (TypeError, "'str' object is not callable"),
    ("call", "['legacy']"): (TypeError, "'str' object is not callable"),
    ("append", "5"): (AttributeError, "'int' object has no attribute 'append'"),
    ("append", "None"): (AttributeError, "'NoneType' object has no attribute 'append'"),
    ("append", "'legacy'"): (AttributeError, "'str' object has no attribute 'append'"),
    ("append", "('legacy', 'x')"): (AttributeError, "'tuple' object has no attribute 'append'"),
    ("append", "['legacy']"): None,
    ("update", "5"): (AttributeError, "'int' object has no attribute 'update'"),
    ("update", "None"): (AttributeError, "'NoneType' object has no attribute 'update'"),
    ("update", "'legacy'"): (AttributeError, "'str' object has no attribute 'update'"),
    ("update", "('legacy', 'x')"): (AttributeError, "'tuple' object has no attribute 'update'"),
    ("update", "['legacy']"): (AttributeError, "'list' object has no attribute 'update'"),
}

ODD_VALUES = [5, None, "legacy", ["legacy"], ("legacy", "x")]


@pytest.mark.parametrize("table", ["_importmap", "_reverse_importmap", "_custom_translators", "_custom_reverse_translators"])
@pytest.mark.parametrize("odd", ODD_VALUES, ids=repr)
@pytest.mark.parametrize("use", list(USES))
def test_tables_replaced_by_other_objects_fail_as_python_code_would(registry, table, odd, use):
    # A class attribute is open to any assignment; the hook must read it
    # through the protocols, never as the dict or list it was made as.
    setattr(registry, table, copy.copy(odd))
    how = READS[use].get(table)
    outcome = OUTCOMES[how, repr(odd)] if how else None
    if outcome is None:
        # Nothing is registered that would answer "legacy.tools".
        assert USES[use](registry) is None
    else:
        error, text = outcome
        with pytest.raises(error) as raised:
            USES[use](registry)
        assert type(raised.value) is error and str(raised.value).startswith(text)


@pytest.mark.parametrize("table, first, use", [("_custom_reverse_translators", "_custom_translators", "register-pair"),
                                               ("_reverse_importmap", "_importmap", "register-names")])
def test_a_registration_that_fails_halfway_keeps_its_first_half(registry, table, first, use):
    # As the two statements of Python code do: the first table is written
    # before the second one is found wanting.
    setattr(registry, table, None)
    with pytest.raises(AttributeError):
        USES[use](registry)
    assert len(getattr(registry, first)) == 1


# --- legacy: the import hook ----------------------------------------------------


def test_install_puts_the_hook_first_once_and_never_moves_it(registry):
    sys.meta_path[:] = [m for m in sys.meta_path if m is not registry]
    assert registry.install() is None
    registry.install()
    assert sys.meta_path[0] is registry and sys.meta_path.count(registry) == 1

    class Ahead:
        @staticmethod
        def find_spec(name, path=None, target=None):
            return None

    sys.meta_path.insert(0, Ahead)
    registry.install()
    assert sys.meta_path[:2] == [Ahead, registry]


def test_find_spec_declines_names_without_a_findable_translation(registry):
    registry.register(**{"legacy": "no_such_module_for_legacy"})
    assert registry.find_spec("unrelated") is None
    assert registry.find_spec("legacy") is None
    assert registry.invalidate_caches() is None


@pytest.mark.parametrize("path, target", [(None, None), (["/nowhere"], None), (None, sys), ([], object())])
def test_find_spec_answers_for_the_whole_name(registry, path, target):
    registry.register(**{"legacy": "json"})
    spec = registry.find_spec("legacy.decoder", path, target)
    assert spec.name == "legacy.decoder" and type(spec.loader) is LegacyLoader
    assert spec.loader._module_name == "json.decoder"
    assert spec.origin is None and spec.submodule_search_locations is None and spec.parent == "legacy"
    assert registry.find_spec("legacy.decoder", path=path, target=target).loader._module_name == "json.decoder"


def test_find_spec_lets_errors_of_the_platform_lookup_pass(registry):
    registry.register(**{"legacy": "json.no_such_pkg"})
    with pytest.raises(ModuleNotFoundError):
        registry.find_spec("legacy.deeper")


def test_find_spec_refuses_a_registered_module_without_spec(registry):
    import types

    sys.modules["specless_module"] = types.ModuleType("specless_module")
    registry.register(**{"legacy": "specless_module"})
    with pytest.raises(ValueError, match=r"specless_module.__spec__ is None"):
        registry.find_spec("legacy")
    sys.modules["specless_module"] = None
    assert registry.find_spec("legacy") is None


def test_find_spec_calls_translate_through_the_class(registry):
    class Sub(registry):
        @classmethod
        def translate(cls, name):
            return "json" if name == "anything" else None

    assert Sub.find_spec("anything").loader._module_name == "json"
    assert registry.find_spec("anything") is None


CURRENT_TREE = {
    "current/__init__.py": "LOADS = []\n",
    "current/tools.py": "import current\ncurrent.LOADS.append(__name__)\n",
    "current/extra.py": "",
    "current/broken.py": "raise RuntimeError('current.broken fails')\n",
}


@pytest.fixture
def hooked(registry, source_tree):
    """'legacy' -> 'current' registered and the hook installed."""
    source_tree(CURRENT_TREE)
    registry.register(**{"legacy": "current"})
    registry.install()
    return registry


def test_legacy_import_serves_the_current_module(hooked):
    import legacy.tools  # noqa: F401

    assert sys.modules["legacy.tools"] is sys.modules["current.tools"]
    assert sys.modules["legacy"] is sys.modules["current"]
    assert sys.modules["legacy.tools"].__name__ == "current.tools"
    assert sys.modules["current"].LOADS == ["current.tools"]
    from legacy import tools

    assert tools is sys.modules["current.tools"]


def test_modules_loaded_under_either_name_gain_their_aliases(hooked):
    import types

    stale = types.ModuleType("legacy.extra")
    sys.modules["legacy.extra"] = stale
    importlib.import_module("current.extra")
    importlib.import_module("legacy")
    assert sys.modules["legacy.extra"] is sys.modules["current.extra"]


def test_a_served_legacy_name_does_not_reach_the_hook_again(registry, source_tree):
    source_tree(CURRENT_TREE)
    asked = []

    def forward(name):
        asked.append(name)
        return "current" + name[len("legacy"):] if name.split(".")[0] == "legacy" else None

    def backward(name):
        return "legacy" + name[len("current"):] if name.split(".")[0] == "current" else None

    registry.register(forward, backward)
    registry.install()
    first = importlib.import_module("legacy.tools")
    assert [name for name in asked if name.startswith("legacy")] == ["legacy", "legacy.tools"]
    asked.clear()
    assert importlib.import_module("legacy.tools") is first and asked == []


def test_a_failing_new_module_leaves_no_legacy_entry(hooked):
    for _ in range(2):
        with pytest.raises(RuntimeError, match="current.broken fails"):
            importlib.import_module("legacy.broken")
        assert "legacy.broken" not in sys.modules


def test_exec_module_translates_through_legacy_importer_itself(hooked):
    class Sub(hooked):
        _importmap = {"elder": "current"}
        _reverse_importmap = {"current": "elder"}

    sys.meta_path.insert(0, Sub)
    importlib.import_module("elder.extra")
    assert sys.modules["elder.extra"] is sys.modules["current.extra"]
    # The aliases come from LegacyImporter's own tables, not the subclass's.
    assert sys.modules["legacy.extra"] is sys.modules["current.extra"]
    assert "elder" not in sys.modules or sys.modules["elder"] is sys.modules["current"]


def test_reverse_translator_error_fails_the_legacy_import(hooked):
    def backward(name):
        raise LookupError("reverse broke")

    hooked.register(lambda name: None, backward)
    with pytest.raises(LookupError, match="reverse broke"):
        importlib.import_module("legacy")


def test_loader_parts_on_their_own(source_tree):
    source_tree(CURRENT_TREE)
    loader = LegacyLoader("current.extra")
    assert loader._module_name == "current.extra" and vars(loader) == {"_module_name": "current.extra"}
    assert loader.create_module(None) is None
    assert "current.extra" in sys.modules and "current" in sys.modules


def test_create_module_uses_the_builtin_import_of_the_moment(monkeypatch):
    import builtins

    seen = []
    monkeypatch.setattr(builtins, "__import__", lambda *args, **kw: seen.append(args))
    assert LegacyLoader("some.module").create_module(None) is None
    monkeypatch.undo()
    assert seen == [("some.module",)]


# --- flex -------------------------------------------------------------------------

from vandra.utils.import_utils import flex  # noqa: E402
from vandra.utils.import_utils.flex import FlexImporter  # noqa: E402


def test_flex_module_contents():
    public = [k for k in vars(flex) if not k.startswith("__")]
    assert public == ["os", "sys", "types", "logging", "import_module", "SourceFileLoader", "logger", "FlexImporter"]
    assert flex.logger.name == "vandra.utils.import_utils.flex"
    assert FlexImporter.__bases__ == (object,)
    assert import_utils.FlexImporter is FlexImporter


@pytest.mark.parametrize(
    "args, expected",
    [((), ""), (("pre",), "pre."), (("pre.",), "pre."), (("a.b",), "a.b."), (("",), ""), ((None,), None)],
)
def test_prefix_gets_its_dot(args, expected):
    assert FlexImporter(*args).module_prefix == expected


def test_prefix_by_keyword_and_wrong_calls():
    assert FlexImporter(module_prefix="p").module_prefix == "p."
    with pytest.raises(TypeError, match=r"FlexImporter.__init__\(\) takes from 1 to 2 positional arguments but 3"):
        FlexImporter("a", "b")
    with pytest.raises(TypeError, match=r"FlexImporter.load\(\) missing 1 required positional argument: 'obj'"):
        FlexImporter().load()


@pytest.fixture
def module_file(source_tree, tmp_path):
    """A source file in its own directory, outside sys.path."""

    def write(name, text="", directory="files"):
        path = tmp_path / directory / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        return path

    source_tree({})
    return write


def test_load_registered_name_and_module_objects_as_they_are(isolated_imports, capsys):
    marker = object()
    sys.modules["flex_registered"] = marker
    assert FlexImporter("p").load("flex_registered") is marker
    assert FlexImporter().load(sys) is sys
    assert FlexImporter().load("json") is sys.modules["json"]
    assert capsys.readouterr().out == ""


def test_load_from_file_registers_prints_and_extends_sys_path(module_file, capsys):
    path = module_file("tool.py", "VALUE = __name__\n")
    module = FlexImporter("pre").load(str(path))
    assert module.VALUE == "pre.tool" and module.__name__ == "pre.tool"
    assert sys.modules["pre.tool"] is module
    assert module.__file__ == str(path)
    assert module.__spec__ is None and module.__loader__ is None and module.__package__ is None
    assert sys.path[-1] == str(path.parent) and sys.path.count(str(path.parent)) == 1
    assert capsys.readouterr().out == repr(module) + "\n"
    FlexImporter("pre").load_module_from_file(str(path))
    assert sys.path.count(str(path.parent)) == 1


def test_directory_already_on_sys_path_is_not_added(module_file):
    path = module_file("tool.py")
    sys.path.insert(0, str(path.parent))
    before = list(sys.path)
    FlexImporter().load(str(path))
    assert sys.path == before


@pytest.mark.parametrize("file_name, module_name", [("plain.py", "plain"), ("a.b.c.py", "a.b.c"), ("noext", "noext")])
def test_module_name_is_the_file_name_without_its_last_extension(module_file, file_name, module_name):
    path = module_file(file_name, "X = 1\n")
    module = FlexImporter().load_module_from_file(str(path))
    assert module.__name__ == module_name and sys.modules[module_name] is module


def test_loading_a_file_again_runs_it_again_and_replaces_the_entry(module_file):
    path = module_file("counted.py", "import builtins\nbuiltins.counted_runs = getattr(builtins, 'counted_runs', 0) + 1\n")
    import builtins

    try:
        importer = FlexImporter()
        first = importer.load(str(path))
        second = importer.load(str(path))
        assert first is not second and sys.modules["counted"] is second and builtins.counted_runs == 2
        assert importer.load("counted") is second and builtins.counted_runs == 2
    finally:
        builtins.__dict__.pop("counted_runs", None)


def test_file_named_like_a_registered_module_replaces_it(module_file):
    path = module_file("json.py", "FAKE = True\n")
    module = FlexImporter().load_module_from_file(str(path))
    assert sys.modules["json"] is module and module.FAKE


def test_prefix_change_applies_to_the_next_load(module_file):
    path = module_file("tool.py")
    importer = FlexImporter("one")
    importer.module_prefix = "two."
    assert importer.load(str(path)).__name__ == "two.tool"


def test_none_prefix_fails_when_joined(module_file):
    path = module_file("tool.py")
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+: 'NoneType' and 'str'"):
        FlexImporter(None).load(str(path))


def test_home_paths_are_expanded_only_by_the_file_loader(module_file, monkeypatch, tmp_path):
    path = module_file("homed.py", "X = 3\n", directory="home")
    monkeypatch.setenv("HOME", str(path.parent))
    with pytest.raises(Exception, match=r"^failure to load ~/homed.py.\n> Did you provide a valid file or module name\?$"):
        FlexImporter().load("~/homed.py")
    assert FlexImporter().load_module_from_file("~/homed.py").X == 3


NOT_FOUND = [
    # what load is given, files to write
    ("/no/such/file.py", {}),
    ("no_such_module_at_all", {}),
    ("outer_needing", {"outer_needing.py": "import no_such_inner_module\n"}),
    ("no_such_package.sub", {}),
]


@pytest.mark.parametrize("obj, files", NOT_FOUND)
def test_names_that_cannot_be_found_end_in_failure_to_load(source_tree, caplog, obj, files):
    source_tree(files)
    caplog.set_level("DEBUG", logger="vandra.utils.import_utils.flex")
    with pytest.raises(Exception) as info:
        FlexImporter().load(obj)
    error = info.value
    assert type(error) is Exception
    assert error.args == ("failure to load %s.\n> Did you provide a valid file or module name?" % obj,)
    assert error.__cause__ is None and error.__suppress_context__
    assert type(error.__context__) is ModuleNotFoundError
    assert [r.getMessage() for r in caplog.records] == ["Loading: %s" % obj]


@pytest.mark.parametrize(
    "text, error",
    [("raise ImportError('not a missing module')\n", ImportError), ("raise ValueError('bad')\n", ValueError),
     ("def broken(:\n", SyntaxError)],
)
def test_other_failures_of_an_import_by_name_pass_unchanged(source_tree, text, error):
    source_tree({"failing_by_name.py": text})
    with pytest.raises(error) as info:
        FlexImporter().load("failing_by_name")
    assert type(info.value) is error


def test_load_logs_before_and_after(isolated_imports, caplog):
    caplog.set_level("DEBUG", logger="vandra.utils.import_utils.flex")
    FlexImporter().load("json")
    assert [r.getMessage() for r in caplog.records] == ["Loading: json", "Loaded: %r" % sys.modules["json"]]
    assert {r.name for r in caplog.records} == {"vandra.utils.import_utils.flex"}


def test_failing_file_is_not_left_registered(module_file, capsys):
    path = module_file("half.py", "HALF = True\nraise RuntimeError('half-way')\n")
    importer = FlexImporter("p")
    for load in (importer.load, importer.load_module_from_file):
        with pytest.raises(RuntimeError, match="half-way"):
            load(str(path))
        assert "p.half" not in sys.modules
        assert sys.path[-1] == str(path.parent)
    # A later load by name does not hand out the half-run module.
    with pytest.raises(Exception, match="^failure to load p.half"):
        importer.load("p.half")
    assert capsys.readouterr().out == ""


def test_failing_file_that_replaced_its_own_entry_leaves_the_replacement(module_file):
    path = module_file("swapper.py", "import sys\nsys.modules[__name__] = 'replacement'\nraise RuntimeError('after swap')\n")
    with pytest.raises(RuntimeError):
        FlexImporter().load_module_from_file(str(path))
    assert sys.modules["swapper"] == "replacement"


@pytest.mark.parametrize("text, error", [("def broken(:\n", SyntaxError), ("from . import sibling\n", ImportError)])
def test_file_errors_reach_the_caller(module_file, text, error):
    path = module_file("bad_file.py", text)
    with pytest.raises(error):
        FlexImporter().load(str(path))
    assert "bad_file" not in sys.modules


def test_load_goes_through_the_instance_and_module_names(module_file, monkeypatch, capsys):
    path = module_file("tool.py")

    class Custom(FlexImporter):
        def load_module_from_file(self, target):
            return "loaded " + target

    assert Custom().load(str(path)) == "loaded " + str(path)
    assert capsys.readouterr().out == "loaded %s\n" % path

    monkeypatch.setattr(flex, "import_module", lambda name: "imported " + name)
    assert FlexImporter().load("anything.at.all") == "imported anything.at.all"


# --- module lifetime ------------------------------------------------------------------


@pytest.mark.parametrize(
    "name",
    ["vandra.utils.import_utils.misc", "vandra.utils.import_utils.legacy", "vandra.utils.import_utils.flex",
     "vandra.utils.__old_paths__"],
)
def test_reimport_builds_afresh_and_frees_the_old_module(name):
    import subprocess

    probe = textwrap.dedent("""
        import gc, importlib, sys, warnings, weakref
        warnings.simplefilter("ignore")
        name = sys.argv[1]
        package, _, leaf = name.rpartition(".")
        old = importlib.import_module(name)
        functions = {k: v for k, v in vars(old).items() if getattr(v, "__module__", None) == name}
        ref = weakref.ref(old)
        del old
        sys.modules.pop(name)
        delattr(sys.modules[package], leaf)
        new = importlib.import_module(name)
        assert all(getattr(new, k) is not v for k, v in functions.items()), "nothing rebuilt"
        del functions
        for cached in ("import_from_name", "on_import", "LegacyImporter", "LegacyLoader", "FlexImporter"):
            vars(sys.modules["vandra.utils.import_utils"]).pop(cached, None)
        gc.collect()
        print(ref() is None, sum(getattr(m, "__module__", None) == "vandra.utils.import_utils.legacy" for m in sys.meta_path))
    """)
    out = subprocess.run([sys.executable, "-c", probe, name], capture_output=True, text=True, check=True).stdout
    # The hook installed by two activations is in place once.
    assert out.split() == ["True", "1" if name.endswith("__old_paths__") else "0"]
