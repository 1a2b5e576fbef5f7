"""vandra.utils.yaml.markup: markup syntax, the processor, its walk, the
string loop and every markup kind."""

import collections
import logging
import re
import sys

import pytest

from vandra.topology.credentials import Credentials
from vandra.utils.yaml import markup
from vandra.utils.yaml.exceptions import MarkupError
from vandra.utils.yaml.markup import Processor


def only(**switches):
    """A processor with only the named markups on."""
    names = ("reference", "callable", "env_var", "include_file", "ask", "encode", "cli_var", "extend_list")
    return Processor(**{name: switches.get(name, False) for name in names})


def caught(index, text):
    return "Caught error while processing markups: \nIndex:  {}\nMarkup: {}\n".format(index, text)


def recursion(index, text):
    return "Detected recursion markup: \nIndex:  {}\nMarkup: {}\n".format(index, text)


# ---------------------------------------------------------------------------
# Module and syntax
# ---------------------------------------------------------------------------

PATTERNS = {
    "BASE_PATTERN": r"%\w*{.*}",
    "REFERENCE_PATTERN": r"(%{ *(.+?) *})",
    "STORED_REFERENCE_PATTERN": r"[^\"\']?(\${ *(.+?) *})[^\"\']",
    "CALLABLE_PATTERN": r"(%CALLABLE{ *(?P<method_name>.+?)(\((?P<arguments>.*)\))* *})",
    "INCLUDE_FILE_PATTERN": r"(%INCLUDE{ *(.+?) *})",
    "ENV_PATTERN": r"(%ENV{ *([0-9a-zA-Z\_]+) *})",
    "ASK_PATTERN": r"(%ASK{ *(.*?) *})",
    "ENC_PATTERN": r"(%ENC{ *(.*?) *(, *prefix *= *([0-9a-zA-Z\_]+))? *})",
    "CLI_PATTERN": r"(%CLI{ *(?P<cli_key>.*?) *(, *default *= *(?P<default>.*?))?})",
    "EXTEND_LIST_PATTERN": r"%EXTEND_LIST{ *(.+?) *}",
    "_LIST_PATTERN": r"\[(.*?)\]",
}


def test_module_binds_its_names_in_order():
    names = [n for n in vars(markup) if not n.startswith("__")]
    assert names == [
        "sys", "os", "logging", "re", "ast", "yaml", "typing", "Iterable", "MutableMapping", "MarkupError",
        "utils", "import_utils", "wrap_split", "SecretString", "logger", *PATTERNS, "ask_for_input", "Processor",
    ]
    assert not hasattr(markup, "__all__")
    assert markup.logger.name == "vandra.utils.yaml.markup"
    assert markup.MarkupError is MarkupError
    from vandra.utils import import_utils, utils

    assert markup.utils is utils and markup.import_utils is import_utils


@pytest.mark.parametrize("name", PATTERNS)
def test_patterns_are_compiled_from_their_exact_text(name):
    pattern = getattr(markup, name)
    assert pattern.pattern == PATTERNS[name]
    assert pattern.flags == re.compile("x").flags


def test_reimport_runs_the_module_body_again(reimport, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["prog", "--port", "1"])
    fresh = reimport("vandra.utils.yaml.markup")
    assert fresh.Processor is not Processor and fresh.BASE_PATTERN.pattern == markup.BASE_PATTERN.pattern
    assert fresh.Processor.argv == ["--port", "1"]
    assert fresh.Processor()({"a": 1, "b": "%{a}", "c": "%CLI{port}"}) == {"a": 1, "b": 1, "c": 1}
    # The old module keeps working beside the new one.
    assert Processor()({"a": 1, "b": "%{a}"}) == {"a": 1, "b": 1}


def test_processor_methods_in_class_order():
    methods = [n for n, v in vars(Processor).items() if callable(v)]
    assert methods == [
        "__init__", "__call__", "_recurse", "_iter_mutable_mapping", "_process_mutable_mapping",
        "_process_iterable", "_parse_callable_arguments", "match_callable_markup", "match_reference_markup",
        "match_include_file_markup", "match_env_markup", "match_ask_markup", "match_enc_markup",
        "match_cli_markup", "match_extend_list_markup", "_process_str", "p_reference_markup",
        "p_callable_markup", "p_file_markup", "p_environ_markup", "p_ask_markup", "p_enc_markup",
        "p_cli_markup", "p_extend_list_markup",
    ]


@pytest.mark.parametrize(
    "seeker, text, groups",
    [
        ("match_reference_markup", "%{ a.b }", ("%{ a.b }", "a.b")),
        ("match_reference_markup", "%{}", None),
        ("match_reference_markup", "x %{a} y %{b}", ("%{a}", "a")),
        ("match_reference_markup", "%{a}}", ("%{a}", "a")),
        ("match_reference_markup", "%{}}", ("%{}}", "}")),
        ("match_reference_markup", "%{a\n}", None),
        ("match_env_markup", "%ENV{MY-VAR}", None),
        ("match_env_markup", "%ENV{}", None),
        ("match_env_markup", "%ENV{ MY_VAR }", ("%ENV{ MY_VAR }", "MY_VAR")),
        ("match_callable_markup", "%CALLABLE{mod.f}", ("%CALLABLE{mod.f}", "mod.f", None, None)),
        ("match_callable_markup", "%CALLABLE{ mod.f(1, 2) }", ("%CALLABLE{ mod.f(1, 2) }", "mod.f", "(1, 2)", "1, 2")),
        ("match_callable_markup", "%CALLABLE{mod.f()}", ("%CALLABLE{mod.f()}", "mod.f", "()", "")),
        ("match_callable_markup", "%CALLABLE{f(a)} and %CALLABLE{g(b)}",
         ("%CALLABLE{f(a)} and %CALLABLE{g(b)}", "f", "(a)} and %CALLABLE{g(b)", "a)} and %CALLABLE{g(b")),
        ("match_cli_markup", "%CLI{ key , default = x }", ("%CLI{ key , default = x }", "key", ", default = x ", "x ")),
        ("match_cli_markup", "%CLI{a,b}", ("%CLI{a,b}", "a,b", None, None)),
        ("match_cli_markup", "%CLI{key, default=}", ("%CLI{key, default=}", "key", ", default=", "")),
        ("match_enc_markup", "%ENC{ abc , prefix = my_pfx }",
         ("%ENC{ abc , prefix = my_pfx }", "abc", ", prefix = my_pfx", "my_pfx")),
        ("match_enc_markup", "%ENC{abc, prefix=my-pfx}", ("%ENC{abc, prefix=my-pfx}", "abc, prefix=my-pfx", None, None)),
        ("match_ask_markup", "%ASK{}", ("%ASK{}", "")),
        ("match_include_file_markup", "%INCLUDE{ a b.yaml }", ("%INCLUDE{ a b.yaml }", "a b.yaml")),
        ("match_extend_list_markup", "%EXTEND_LIST{a.b, c.d}", ("a.b, c.d",)),
        ("match_extend_list_markup", "%EXTEND_LIST{}", None),
    ],
)
def test_seekers_find_the_leftmost_form(seeker, text, groups):
    match = getattr(Processor(cli_var=False), seeker)(text)
    if groups is None:
        assert match is None
    else:
        assert match.groups() == groups


def test_stored_reference_and_list_patterns():
    find = markup.STORED_REFERENCE_PATTERN.findall
    assert find("f(x=${a.b},y=${c})") == [("${a.b}", "a.b"), ("${c}", "c")]
    assert find("${a}") == []
    assert find("f('${a}', ${b})") == [("${a}', ${b}", "a}', ${b")]
    assert markup._LIST_PATTERN.match("[1, 2, 3]").group(1) == "1, 2, 3"
    assert markup._LIST_PATTERN.match("x[1]") is None


def test_seekers_use_the_module_pattern_of_the_moment(monkeypatch):
    p = only(reference=True)
    monkeypatch.setattr(markup, "REFERENCE_PATTERN", re.compile(r"(<(\w+)>)"))
    assert p.match_reference_markup("x <a>").group(2) == "a"
    assert p.match_reference_markup("%{a}") is None
    monkeypatch.setattr(markup, "BASE_PATTERN", re.compile(r"<\w+>"))
    assert p({"a": "v", "b": "<a>"}) == {"a": "v", "b": "v"}


# ---------------------------------------------------------------------------
# Construction and entry
# ---------------------------------------------------------------------------

ORDER = [
    ("match_reference_markup", "p_reference_markup"),
    ("match_env_markup", "p_environ_markup"),
    ("match_include_file_markup", "p_file_markup"),
    ("match_ask_markup", "p_ask_markup"),
    ("match_enc_markup", "p_enc_markup"),
    ("match_cli_markup", "p_cli_markup"),
    ("match_callable_markup", "p_callable_markup"),
    ("match_extend_list_markup", "p_extend_list_markup"),
]


def table(p):
    return [(s.__name__, a.__name__) for s, a in p._actions]


def test_default_processor_holds_every_pair_in_table_order():
    p = Processor()
    assert table(p) == ORDER
    assert all(s.__self__ is p and a.__self__ is p for s, a in p._actions)
    assert isinstance(p.arguments, dict)
    assert p.kwargs == dict(reference=True, callable=True, env_var=True, include_file=True, ask=True, encode=True,
                            cli_var=True, extend_list=True, yaml_loader_cls=None)
    assert list(p.kwargs) == ["reference", "callable", "env_var", "include_file", "ask", "encode", "cli_var",
                              "extend_list", "yaml_loader_cls"]
    assert p._inhibit_recurse_exception is False and p._yaml_loader_cls is None


def test_switches_keep_table_order_and_their_values(monkeypatch):
    calls = []
    monkeypatch.setattr(markup.utils, "get_argv_args", lambda argv: calls.append(argv) or {})
    p = Processor(True, False)
    assert table(p) == [row for row in ORDER if row[0] != "match_callable_markup"]
    p = Processor(cli_var=False, reference=0)
    assert table(p) == [row for row in ORDER if row[0] not in ("match_cli_markup", "match_reference_markup")]
    assert not hasattr(p, "arguments") and p.kwargs["reference"] == 0
    assert len(calls) == 1
    assert table(only()) == []


def test_argv_is_read_through_the_instance(monkeypatch):
    assert Processor.argv == sys.argv[1:] and Processor.argv is not sys.argv
    before = Processor()
    monkeypatch.setattr(Processor, "argv", ["--port", "8080"])
    after = Processor()
    assert after.arguments == {"port": "8080"} and before.arguments != after.arguments


def test_construction_errors_propagate(monkeypatch):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        Processor(env_var=Bad())
    monkeypatch.setattr(markup.utils, "get_argv_args", lambda argv: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        Processor()


def test_each_call_starts_with_its_own_state():
    p = only(reference=True)
    first = {"a": [1], "b": "%{a}"}
    p(first)
    assert p.original is first and list(p.markup_already_seen) == ["${a}"]
    second = {"c": 1}
    p(second)
    assert p.original is second and p.markup_already_seen == {}


def test_wrong_calls_get_the_interpreters_type_errors():
    p = Processor()
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'data'"):
        p()
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        Processor(nope=1)


# ---------------------------------------------------------------------------
# The walk
# ---------------------------------------------------------------------------


class Recording(Processor):
    """Records what reaches the string loop."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.seen = []

    def _process_str(self, data, index, locations=None):
        self.seen.append((data, index, locations))
        return super()._process_str(data, index, locations=locations)


def test_walk_builds_new_containers_and_gives_every_string_its_path():
    p = Recording()
    tree = {"a": "x", "b": [1, "y"], 3: {"c": "z"}}
    out = p(tree, locations="L")
    assert out == tree and out is not tree and out["b"] is not tree["b"]
    assert out["b"][0] is tree["b"][0]
    assert p.seen == [("a", [], "L"), ("x", ["a"], "L"), ("b", [], "L"), ("y", ["b", 1], "L"),
                      ("c", [3], "L"), ("z", [3, "c"], "L")]


@pytest.mark.parametrize(
    "data, expected",
    [
        (collections.OrderedDict([("b", 1), ("a", "%{b}")]), collections.OrderedDict([("b", 1), ("a", 1)])),
        ((1, "x"), [1, "x"]),
        ({5}, [5]),
        (frozenset(), []),
        ({}, {}),
        ([], []),
        (range(3), [0, 1, 2]),
        (iter(["a"]), ["a"]),
        (b"ab", b"ab"),
        (bytearray(b"ab"), bytearray(b"ab")),
        (None, None),
        (2.5, 2.5),
    ],
)
def test_walk_result_types(data, expected):
    out = Processor()(data)
    assert out == expected and type(out) is type(expected)


def test_bytes_are_leaves_not_lists_of_numbers():
    raw = b"\x00%{x}"
    out = Processor()({"k": raw, "l": [bytearray(b"ab")]})
    assert out["k"] is raw and isinstance(out["l"][0], bytearray)


def test_secret_strings_and_credentials_are_never_searched():
    secret = markup.SecretString.from_plaintext("%{a}")
    cred = Credentials(default={"password": "%{a}"})
    out = Processor()({"a": 1, "s": secret, "c": cred})
    assert out["s"] is secret and out["c"] is cred


def test_string_root_and_keys(monkeypatch):
    monkeypatch.setenv("MARKUP_HOME", "/home/u")
    p = Recording()
    assert p("plain") == "plain" and p.seen == [("plain", [], None)]
    out = p({"%EXTEND_LIST{a}": [1], "x %EXTEND_LIST{a, b}": "v", 5: "w", "%ENV{MARKUP_HOME}": "u"})
    assert list(out) == ["%EXTEND_LIST{a}", "x %EXTEND_LIST{a, b}", 5, "/home/u"]
    paths = [index for text, index, _ in p.seen[1:]]
    assert paths == [["x %EXTEND_LIST{a, b}"], [5], [], ["/home/u"]]


def test_key_that_resolves_to_something_unhashable():
    class Listing(Processor):
        def _process_str(self, data, index, locations=None):
            return [1, 2] if data == "k" else data

    with pytest.raises(MarkupError) as info:
        Listing()({"top": {"k": 1}})
    assert str(info.value) == caught(["top"], {"k": 1})
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__) == "Value [1, 2] for k is not hashable"


def test_failure_is_named_once_at_the_deepest_node():
    with pytest.raises(MarkupError) as info:
        Processor()({"a": ["x %{missing} y"]})
    assert str(info.value) == caught(["a", 0], "x %{missing} y")
    cause = info.value.__cause__
    assert type(cause) is MarkupError and str(cause) == caught("a.0", "%{missing}")
    assert isinstance(cause.__cause__, KeyError)


def test_walk_methods_are_looked_up_at_each_use():
    class Upper(Processor):
        def _process_str(self, data, index, locations=None):
            return data.upper()

    assert Upper()({"a": ["b"]}) == {"A": ["B"]}

    p = Processor()
    p._process_iterable = lambda data, index, locations=None: "iterable at %s" % index
    assert p({"a": [1]}) == {"a": "iterable at ['a']"}

    class Pairs(Processor):
        def _iter_mutable_mapping(self, data, index, locations=None):
            for k, v in data.items():
                yield k + "!", v

    assert Pairs()({"a": {"b": 1}}) == {"a!": {"b": 1}}


def test_own_walk_methods_can_be_called_directly():
    p = Processor()
    p.original = {"a": 1}
    p.markup_already_seen = {}
    gen = p._iter_mutable_mapping({"k": "%{a}"}, ["root"])
    assert gen.__name__ == "_iter_mutable_mapping" and list(gen) == [("k", 1)]
    assert p._process_mutable_mapping(collections.OrderedDict(k="v"), []) == collections.OrderedDict(k="v")
    assert p._process_iterable(("x",), []) == ["x"]
    assert p._process_str("%{a}", ["b"]) == 1
    with pytest.raises(TypeError):
        p._process_str(5, [])


def test_index_path_given_as_a_tuple_is_extended_by_the_interpreter():
    p = Processor()
    p.original = {}
    with pytest.raises(MarkupError) as info:
        p._recurse({"a": 1}, ("t",))
    assert isinstance(info.value.__cause__, TypeError)


def test_credentials_import_failure_is_not_wrapped(monkeypatch):
    monkeypatch.setitem(sys.modules, "vandra.topology.credentials", None)
    with pytest.raises(ImportError):
        Processor()({"a": 1})


# ---------------------------------------------------------------------------
# The string loop
# ---------------------------------------------------------------------------


def test_switched_off_and_unknown_markups_stay(monkeypatch):
    monkeypatch.setenv("A", "x")
    assert only()("%{a}") == "%{a}"
    assert Processor()({"v": "%FOO{x}", "w": "100%", "z": "50%{"}) == {"v": "%FOO{x}", "w": "100%", "z": "50%{"}


def test_kinds_resolve_in_table_order_with_write_back(monkeypatch):
    monkeypatch.setenv("MARKUP_A", "env")
    tree = {"b": "ref", "s": "%ENV{MARKUP_A} and %{b}"}
    out = Processor()(tree)
    assert out["s"] == "env and ref"
    assert tree["s"] == "%ENV{MARKUP_A} and ref"


def test_reference_results_and_the_input_tree():
    tree = {"n": 5, "s": "hello", "m": {"k": "%{s}"}, "rn": "%{n}", "rs": "%{s}", "rm": "%{m}"}
    out = Processor()(tree)
    assert out == {"n": 5, "s": "hello", "m": {"k": "hello"}, "rn": 5, "rs": "hello", "rm": {"k": "hello"}}
    assert tree["rn"] == "%{n}" and tree["rs"] == "hello"
    assert tree["rm"] is tree["m"] and out["rm"] is not tree["m"]


def test_environment_text_is_searched_again_without_write_back(monkeypatch):
    monkeypatch.setenv("MARKUP_OUTER", "%ENV{MARKUP_INNER}!")
    monkeypatch.setenv("MARKUP_INNER", "in")
    tree = {"a": "%ENV{MARKUP_OUTER}"}
    assert Processor()(tree) == {"a": "in!"} and tree == {"a": "%ENV{MARKUP_OUTER}"}


@pytest.mark.parametrize(
    "tree, key, expected",
    [
        ({"a": 1, "b": "%{a}"}, "b", 1),
        ({"a": "x", "b": "%{a}"}, "b", "x"),
        ({"a": 5, "b": "%{a}-%{a}"}, "b", "5-5"),
        ({"a": [1, 2], "b": "v=%{a}"}, "b", "v=${a}"),
        ({"a": [1, 2], "b": "v=%{ a }"}, "b", "v=${ a }"),
        ({"a": [1, 2], "b": "%{a}"}, "b", [1, 2]),
        ({"a": {"x": 1, "y": 2}, "b": "%{a.keys()}"}, "b", ["x", "y"]),
        ({"a": {"x": 1}, "b": "k=%{a.keys()}"}, "b", "k=${a}"),
        ({"a": collections.OrderedDict(x=1), "b": "v=%{a}"}, "b", "v=" + str(collections.OrderedDict(x=1))),
        ({"a": "%{b}", "b": "x"}, "a", "x"),
        ({"a": [10, 20], "b": "%{a.1}"}, "b", 20),
        ({"a": None, "b": "%{.keys()}"}, "b", None),
        ({"a": 7, "b": "call x.keys() with %{a}"}, "b", "call x with 7"),
    ],
)
def test_reference_cases(tree, key, expected):
    p = only(reference=True)
    assert p(tree)[key] == expected


def test_reference_stores_the_objects_themselves():
    tree = {"a": [1, 2], "b": "v=%{a}", "m": {"x": 1}, "c": "k=%{m.keys()}", "d": "%{a}"}
    p = only(reference=True)
    out = p(tree)
    assert p.markup_already_seen["${a}"] is tree["a"]
    assert p.markup_already_seen["${m}"] is tree["m"]
    assert out["d"] == [1, 2] and out["d"] is not tree["a"]


@pytest.mark.parametrize(
    "tree, outer, inner",
    [
        ({"a": "%{a}"}, caught(["a"], "%{a}"), recursion("a", "%{a}")),
        ({"a": {"b": "%{a}"}}, caught(["a", "b"], "%{a}"), recursion("a.b", "%{a}")),
        ({"a": "%{b}", "b": "%{a}"}, caught(["a"], "%{a}"), recursion("a", "%{a}")),
    ],
)
def test_reference_recursion(tree, outer, inner):
    with pytest.raises(MarkupError) as info:
        only(reference=True)(tree)
    assert str(info.value) == outer
    assert str(info.value.__cause__) == inner and info.value.__cause__.__cause__ is None


def test_missing_reference_names_path_and_markup():
    with pytest.raises(MarkupError) as info:
        only(reference=True)({"s": "x %{missing} y"})
    assert str(info.value) == caught(["s"], "x %{missing} y")
    assert str(info.value.__cause__) == caught("s", "%{missing}")


def test_failure_after_a_resolved_reference_shows_the_new_text():
    with pytest.raises(MarkupError) as info:
        only(reference=True)({"a": "v", "s": "x %{a} %{missing}"})
    assert str(info.value) == caught(["s"], "x v %{missing}")


def test_direct_reference_actioner_call():
    p = only(reference=True)
    p.original = {"a": 1}
    p.markup_already_seen = {}
    assert p.p_reference_markup(None, "%{a}", []) is None
    match = p.match_reference_markup("%{a}")
    assert p.p_reference_markup(match=match, data="%{a}", index=["z"], locations=None) == 1


# ---------------------------------------------------------------------------
# Mended faults of the walk and the loop
# ---------------------------------------------------------------------------


def test_each_call_wraps_its_own_failures():
    p = only(reference=True)
    for _ in range(2):
        with pytest.raises(MarkupError) as info:
            p({"s": "%{missing}"})
        assert str(info.value) == caught(["s"], "%{missing}")
    assert p({"a": 1}) == {"a": 1}


@pytest.mark.timeout(10)
def test_text_that_reproduces_its_markup_is_left_as_it_is(monkeypatch):
    monkeypatch.setenv("MARKUP_SELF", "%ENV{MARKUP_SELF}")
    monkeypatch.setenv("MARKUP_OTHER", "o")
    out = Processor()({"a": "%ENV{MARKUP_SELF}", "b": "%ENV{MARKUP_SELF} %CLI{nope, default=d}"})
    assert out == {"a": "%ENV{MARKUP_SELF}", "b": "%ENV{MARKUP_SELF} d"}


@pytest.mark.timeout(10)
def test_markups_that_produce_each_other_in_turn_fail(monkeypatch):
    monkeypatch.setenv("MARKUP_PING", "%ENV{MARKUP_PONG}")
    monkeypatch.setenv("MARKUP_PONG", "%ENV{MARKUP_PING}")
    with pytest.raises(MarkupError) as info:
        Processor()({"a": ["%ENV{MARKUP_PING}"]})
    assert str(info.value) == caught(["a", 0], "%ENV{MARKUP_PING}")
    assert str(info.value.__cause__) == recursion("a.0", "%ENV{MARKUP_PING}")


def runaway(index, text):
    return "Markup resolution does not end: \nIndex:  {}\nMarkup: {}\n".format(index, text)


@pytest.mark.timeout(20)
@pytest.mark.parametrize(
    "tree, index, markup_text",
    [
        # An included text that holds its own markup inside a longer text.
        ({"v": ["x%INCLUDE{self.yaml}"]}, "v.0", "x%INCLUDE{self.yaml}"),
        # A key whose reference names a value that doubles it at each pass.
        ({"%{a}": 1, "a": "%{a}%{a}"}, "", "%{a}"),
        ({"top": {"x %{a}": 1}, "a": "%{a}%{a}"}, "top", "x %{a}"),
    ],
)
def test_markup_that_grows_without_end_fails(files, tree, index, markup_text):
    files("self.yaml", "x%INCLUDE{self.yaml}\n")
    with pytest.raises(MarkupError) as info:
        Processor()(tree)
    # Unwrapped: the nodes around would show the grown text.
    assert str(info.value) == runaway(index, markup_text)
    assert info.value.__cause__ is None


def test_strings_with_many_markups_still_resolve(monkeypatch):
    # Each markup takes a pass of the string loop; a long chain of them, and
    # a text that grows large once, stay well inside its budget.
    monkeypatch.setenv("MARKUP_BIG", "b" * 2_000_000)
    tree = {"k%d" % i: i for i in range(600)}
    tree["all"] = " ".join("%%{k%d}" % i for i in range(600))
    tree["chain"] = "%{c0}"
    tree.update({"c%d" % i: "<%%{c%d}>" % (i + 1) for i in range(300)})
    tree["c300"] = "end"
    tree["big"] = "%ENV{MARKUP_BIG}" + "".join(" %%{k%d}" % i for i in range(5))
    out = Processor()(tree)
    assert out["all"] == " ".join(str(i) for i in range(600))
    assert out["chain"] == "<" * 300 + "end" + ">" * 300
    assert out["big"] == "b" * 2_000_000 + " 0 1 2 3 4"


def alias_levels(levels):
    """A small datafile whose aliases double at each level: a0 is a text,
    each next level a list of two aliases of the one before."""
    import yaml

    lines = ["a0: &a0 x"] + ["a%d: &a%d [*a%d, *a%d]" % (i, i, i - 1, i - 1) for i in range(1, levels)]
    return yaml.safe_load("\n".join(lines) + "\n")


@pytest.mark.timeout(20)
@pytest.mark.parametrize("levels", [21, 40])
def test_aliases_that_expand_past_the_budget_fail(levels):
    import time

    data = alias_levels(levels)
    start = time.monotonic()
    with pytest.raises(MarkupError) as info:
        Processor()(data)
    assert time.monotonic() - start < 5
    # Unwrapped: the node's text would be as large as the expansion.
    assert info.value.__cause__ is None
    message = str(info.value)
    assert message.startswith("Markup walk too large: the aliases of the data expand past ")
    assert re.search(r"\nIndex:  a\d+(\.[01])+\n$", message), message


def test_ordinary_alias_reuse_resolves_as_before():
    import yaml

    text = "\n".join([
        "port: 22",
        "defaults: &defaults",
        "  user: admin",
        "  ssh: {port: '%{port}', opts: [&o '-v', *o]}",
        "devices:",
        *["  r%d: *defaults" % i for i in range(3)],
    ]) + "\n"
    resolved = {"user": "admin", "ssh": {"port": 22, "opts": ["-v", "-v"]}}
    out = Processor()(yaml.safe_load(text))
    assert out == {"port": 22, "defaults": resolved, "devices": {"r%d" % i: resolved for i in range(3)}}
    # Every alias is walked on its own: the results share nothing.
    assert out["devices"]["r0"] is not out["devices"]["r1"] is not out["defaults"]


def test_heavy_but_ordinary_sharing_is_walked():
    # Thousands of devices alias one block of many containers: the walk goes
    # far past the budget's floor, but stays in proportion to the data.
    block = {"if%d" % i: {"vlans": [i, "%{site}"], "opts": {"mtu": 1500}} for i in range(10)}
    tree = {"site": "lab", "devices": {"r%d" % i: {"block": block} for i in range(4000)}}
    out = Processor()(tree)
    assert out["devices"]["r3999"]["block"]["if9"] == {"vlans": [9, "lab"], "opts": {"mtu": 1500}}


@pytest.mark.parametrize(
    "tree",
    [
        {"%{a}": 1, "a": "k"},
        {"top": {"%{a}": 1}, "a": "k"},
        {"top": [{"x %{a}": 1}], "a": "k"},
    ],
)
def test_references_in_keys_never_write_back(tree):
    before = repr(tree)
    out = only(reference=True)(tree)
    assert repr(tree) == before
    assert "k" in repr(out) and "%{a}" not in repr(out)


def test_value_under_a_resolved_key_can_reference(monkeypatch):
    monkeypatch.setenv("MARKUP_KEY", "host")
    out = Processor()({"port": 22, "%ENV{MARKUP_KEY}": {"p": "%{port}", "s": "x%{port}"}})
    assert out == {"port": 22, "host": {"p": 22, "s": "x22"}}


# ---------------------------------------------------------------------------
# Memory safety
# ---------------------------------------------------------------------------


def deep_list(depth):
    root = current = []
    for _ in range(depth):
        nxt = []
        current.append(nxt)
        current = nxt
    return root


def deep_dict(depth):
    root = current = {}
    for _ in range(depth):
        current["k"] = {}
        current = current["k"]
    return root


@pytest.mark.parametrize("make", [deep_list, deep_dict])
def test_deep_data_raises_instead_of_crashing(make):
    with pytest.raises((RecursionError, MarkupError)):
        Processor()(make(100_000))


@pytest.mark.parametrize("make", [deep_list, deep_dict])
def test_deep_data_in_a_thread_with_a_small_stack(make, small_stack):
    # The data is made and freed in the main thread: freeing data this deep
    # takes the interpreter itself more stack than the small thread has.
    data = {"a": make(50_000)}
    with pytest.raises((RecursionError, MarkupError)):
        small_stack(lambda: Processor()(data), stack_size=512 * 1024)


def test_moderately_deep_data_is_walked():
    assert Processor()(deep_dict(300)) == deep_dict(300)


def test_caller_code_that_changes_the_mapping_being_walked():
    tree = {"a": "x", "b": "y"}

    class Growing(Processor):
        def _process_str(self, data, index, locations=None):
            tree["new%d" % len(tree)] = data
            return data

    with pytest.raises(MarkupError) as info:
        Growing()(tree)
    assert isinstance(info.value.__cause__, RuntimeError)


def test_caller_code_that_empties_the_list_being_walked():
    tree = {"l": ["a", "b", "c"]}

    class Shrinking(Processor):
        def _process_str(self, data, index, locations=None):
            if data == "a":
                tree["l"].clear()
            return data + "!"

    assert Shrinking()(tree) == {"l!": ["a!"]}


def test_caller_code_that_replaces_the_action_table():
    p = Processor()

    def seeker(text):
        p._actions.clear()
        return None

    p._actions = [(seeker, None), (p.match_reference_markup, p.p_reference_markup)]
    assert p({"a": "%{b}", "b": 1}) == {"a": "%{b}", "b": 1}


@pytest.mark.parametrize(
    "entry, error",
    [
        (lambda p: (p.match_reference_markup,), "not enough values to unpack (expected 2, got 1)"),
        (lambda p: [p.match_reference_markup, p.p_reference_markup, None], "too many values to unpack (expected 2)"),
        (lambda p: iter([p.match_reference_markup]), "not enough values to unpack (expected 2, got 1)"),
        (lambda p: 5, "cannot unpack non-iterable int object"),
    ],
)
def test_malformed_action_table_entries_fail_like_unpacking(entry, error):
    p = Processor()
    p._actions = [entry(p)]
    with pytest.raises(MarkupError) as info:
        p({"a": "%{b}"})
    assert str(info.value.__cause__) == error


@pytest.mark.parametrize(
    "pairs, error",
    [
        ([("k",)], "not enough values to unpack (expected 2, got 1)"),
        ([("k", 1, 2)], "too many values to unpack (expected 2)"),
        ([7], "cannot unpack non-iterable int object"),
    ],
)
def test_mapping_items_that_are_no_pairs_fail_like_unpacking(pairs, error):
    class Odd(collections.UserDict):
        def items(self):
            return pairs

    with pytest.raises(MarkupError) as info:
        Processor()({"m": Odd()})
    assert str(info.value.__cause__) == error


def run_probe(source):
    """Runs `source` in a fresh interpreter: a fault that corrupts memory
    ends that process, not the test session.  Returns its printed lines."""
    import subprocess
    import textwrap

    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return done.stdout.split("\n")[:-1]


def test_command_line_list_whose_pieces_empty_it():
    # Each piece's truth test empties the list of pieces being walked: the
    # piece in hand and the rest must not be read from freed memory.
    out = run_probe("""
        from vandra.utils.yaml import markup
        from vandra.utils.yaml.markup import Processor

        pieces = []

        class Piece:
            def __init__(self, text):
                self.text = text

            def __bool__(self):
                pieces.clear()
                return True

            def strip(self):
                return self.text.strip()

        class Inner:
            def split(self, sep):
                pieces[:] = [Piece(" 1"), Piece(" 2"), Piece(" 3")]
                return pieces

        class Found:
            def group(self, n):
                return Inner()

        class ListPattern:
            def match(self, value):
                return True

            def search(self, value):
                return Found()

        markup._LIST_PATTERN = ListPattern()
        p = Processor()
        p.arguments = {"l": "[1, 2, 3]"}
        print(p({"v": "%CLI{l}"}))
    """)
    assert out == ["{'v': [1]}"]


def test_encoded_secret_whose_representer_is_retyped_while_warning():
    # A log handler gives the representer another class and collects the old
    # one: the one-time flag must not be written into the memory it held
    # (fresh classes made right after are likely to be placed there).
    out = run_probe("""
        import gc
        import logging

        from vandra.utils.yaml import markup
        from vandra.utils.yaml.markup import Processor

        made, decoys = [], []

        class Plain:
            pass

        class Secret:
            def __init__(self, secret_string, prefix=None):
                temp = type("Temp", (), {"key": "k", "DEFAULT_KEY": "k", "LOGGED_KEY_WARNING": False})
                self.representer = temp()
                made.append(self.representer)
                self.plaintext = "plain-" + secret_string

        class Retype(logging.Handler):
            def emit(self, record):
                representer = made.pop()
                representer.__class__ = Plain
                del representer
                gc.collect()
                decoys.extend(type("Decoy%d" % i, (), {}) for i in range(32))

        markup.SecretString = Secret
        markup.logger.addHandler(Retype())
        gc.collect()
        print(Processor()({"p": "%ENC{abc}"}))
        print([d.__name__ for d in decoys if "LOGGED_KEY_WARNING" in vars(d)])
    """)
    assert out == ["{'p': 'plain-abc'}", "[]"]


# ---------------------------------------------------------------------------
# Callables
# ---------------------------------------------------------------------------


@pytest.fixture
def helpers(monkeypatch):
    """A module `markup_helpers` whose functions record their calls."""
    import types

    module = types.ModuleType("markup_helpers")
    module.calls = []

    def record(name, result=None, raises=None):
        def fn(*args, **kwargs):
            module.calls.append((name, args, kwargs))
            if raises is not None and (not callable(raises) or raises(len(module.calls))):
                raise raises if not callable(raises) or isinstance(raises, type) else ValueError("no")
            return result

        setattr(module, name, fn)

    module.record = record
    for name, result in (("f", None), ("five", 5), ("pair", [1, 2]), ("texts", ["%{a}", "x"])):
        record(name, result)
    monkeypatch.setitem(sys.modules, "markup_helpers", module)
    return module


def calls_of(helpers):
    return [(args, kwargs) for _, args, kwargs in helpers.calls]


@pytest.mark.parametrize(
    "text, calls",
    [
        ("%CALLABLE{markup_helpers.f}", [((), {})]),
        ("%CALLABLE{markup_helpers.f()}", [((), {})]),
        ("%CALLABLE{markup_helpers.f(1, 'a', [2, 3], {'k': 4}, x=5)}", [((1, "a", [2, 3], {"k": 4}), {"x": 5})]),
        ("%CALLABLE{markup_helpers.f(abc, x=name)}", [(("abc",), {"x": "name"})]),
        ("%CALLABLE{markup_helpers.f(-1)}", [((-1,), {})]),
        ("%CALLABLE{markup_helpers.f(g(1))}", [(("g(1)",), {})]),
        ("%CALLABLE{markup_helpers.f(%{a.list})}", [(([1, 2],), {})]),
        ("%CALLABLE{markup_helpers.f(%{a.empty})}", [((), {})]),
        ("%CALLABLE{markup_helpers.f(%{a.list}, 2)}", [(([1, 2], 2), {})]),
        ("%CALLABLE{markup_helpers.f(%{ a.list }, 2)}", [(("${a.list}", 2), {})]),
        ("%CALLABLE{markup_helpers.f(%{ a.list })}", [(([1, 2],), {})]),
        ("%CALLABLE{markup_helpers.f(2, %{a.list})}", [((2, [1, 2]), {})]),
        ("%CALLABLE{markup_helpers.f(x=%{a.list}, y=1)}", [((), {"x": "${a.list}", "y": 1})]),
    ],
)
def test_callable_arguments(helpers, text, calls):
    tree = {"a": {"list": [1, 2], "empty": []}, "v": text}
    Processor()(tree)
    assert calls_of(helpers) == calls


def test_callable_falls_back_twice_and_logs(helpers, caplog):
    helpers.record("bad", raises=ValueError("bad value"))
    with caplog.at_level(logging.DEBUG, logger="vandra.utils.yaml.markup"):
        with pytest.raises(MarkupError) as info:
            Processor()({"v": "%CALLABLE{markup_helpers.bad(1, 2)}"})
    assert calls_of(helpers) == [((1, 2), {}), ((1, 2), {}), (("1, 2",), {})]
    assert isinstance(info.value.__cause__, ValueError)
    assert caplog.messages == ["bad value\nUnable to parse markup_helpers.bad(1, 2), using as-is"]


def test_callable_old_parser_gets_the_quoted_text(helpers):
    helpers.record("once", raises=lambda n: n == 1)
    Processor()({"a": [1], "v": "%CALLABLE{markup_helpers.once(%{a}, 2)}"})
    assert calls_of(helpers) == [(([1], 2), {}), (("${a}", 2), {})]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("%CALLABLE{markup_helpers.pair}", [1, 2]),
        ("%CALLABLE{markup_helpers.f}", None),
        ("x-%CALLABLE{markup_helpers.five}", "x-5"),
        ("x-%CALLABLE{markup_helpers.f}", "x-None"),
        ("%CALLABLE{markup_helpers.texts}", ["A", "x"]),
        ("%CALLABLE{markup_helpers.five}/%CALLABLE{markup_helpers.five}", "5/5"),
    ],
)
def test_callable_results(helpers, text, expected):
    assert Processor()({"a": "A", "v": text})["v"] == expected


def test_same_callable_twice_in_one_string_runs_once(helpers):
    Processor()({"v": "%CALLABLE{markup_helpers.f}/%CALLABLE{markup_helpers.f}"})
    assert len(helpers.calls) == 1


def test_callable_key_error_and_import_error(helpers):
    helpers.record("keyerr", raises=KeyError("k"))
    with pytest.raises(MarkupError) as info:
        Processor()({"hosts": ["x", "%CALLABLE{markup_helpers.keyerr}"]})
    assert str(info.value.__cause__) == caught("hosts.1", "%CALLABLE{markup_helpers.keyerr}")
    assert isinstance(info.value.__cause__.__cause__, KeyError)
    with pytest.raises(MarkupError) as info:
        Processor()({"v": "%CALLABLE{markup_helpers.nothing_here}"})
    assert type(info.value.__cause__) is ImportError
    assert str(info.value.__cause__) == "Failed to import 'markup_helpers.nothing_here'"


def test_callable_key_that_is_not_hashable(helpers):
    with pytest.raises(MarkupError) as info:
        Processor()({"m": {"%CALLABLE{markup_helpers.pair}": 1}})
    assert str(info.value) == caught(["m"], {"%CALLABLE{markup_helpers.pair}": 1})
    assert str(info.value.__cause__) == "Value [1, 2] for %CALLABLE{markup_helpers.pair} is not hashable"


def test_callable_is_imported_through_the_package_at_each_markup(helpers, monkeypatch):
    import vandra.utils.import_utils as import_utils

    seen = []
    monkeypatch.setattr(import_utils, "import_from_name", lambda name: seen.append(name) or (lambda: "r"))
    assert Processor()({"v": "%CALLABLE{any.thing}", "w": "%CALLABLE{other}"}) == {"v": "r", "w": "r"}
    assert seen == ["any.thing", "other"]


def test_callable_switched_off(helpers):
    assert Processor(callable=False)({"v": "%CALLABLE{markup_helpers.f}"}) == {"v": "%CALLABLE{markup_helpers.f}"}


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1, 'two', [3, 4]", [1, "two", [3, 4]]),
        ("'a, b', c", ["a, b", "c"]),
        ("a, b", ["a", "b"]),
        ("x=1", ["x=1"]),
        ("", []),
        ("1,,2", [1, "", 2]),
        ("1,", [1]),
        (",a", ["", "a"]),
        ("-1", [-1]),
        ("1, 2, foo(3, 4)", [1, 2, "foo(3", "4)"]),
        ("'unterminated", ["'unterminated"]),
        ("${a.b}, 1", [[7], 1]),
        ("${a.b} , 1", ["${a.b}", 1]),
        ('"${a.b}"', ["${a.b}"]),
        ("1, ${x}", [1, "${x}"]),
    ],
)
def test_old_argument_parser(text, expected):
    p = Processor()
    p.markup_already_seen = {"${a.b}": [7]}
    assert p._parse_callable_arguments(text) == expected
    assert p._parse_callable_arguments(args_str=text) == expected


# ---------------------------------------------------------------------------
# Includes
# ---------------------------------------------------------------------------


@pytest.fixture
def files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    def write(name, text):
        (tmp_path / name).write_text(text)
        return name

    return write


@pytest.mark.parametrize(
    "content, value, expected",
    [
        ("a: 1\n", "%INCLUDE{ sub.yaml }", {"a": 1}),
        ("abc\n", "x-%INCLUDE{sub.yaml}-y %INCLUDE{sub.yaml}", "x-abc-y abc"),
        ("[1, 2]\n", "x-%INCLUDE{sub.yaml}", [1, 2]),
        ("5\n", "%INCLUDE{sub.yaml}", 5),
        ("", "%INCLUDE{sub.yaml}", None),
        ("home: '%ENV{MARKUP_INC}'\nref: '%{top}'\n", "%INCLUDE{sub.yaml}", {"home": "inc", "ref": "t"}),
    ],
)
def test_include_without_loader(files, monkeypatch, content, value, expected):
    monkeypatch.setenv("MARKUP_INC", "inc")
    files("sub.yaml", content)
    assert Processor()({"top": "t", "v": value})["v"] == expected


def test_include_of_a_missing_file(files):
    with pytest.raises(MarkupError) as info:
        Processor()({"v": "%INCLUDE{nope.yaml}"})
    assert isinstance(info.value.__cause__, FileNotFoundError)


class RecordingLoader:
    """The loader class protocol: built with the nested processor, load()
    fills the location subtree it is given."""

    made = []

    def __init__(self, markupprocessor):
        self.markupprocessor = markupprocessor
        RecordingLoader.made.append(self)

    def load(self, path, locations=None):
        import yaml

        with open(path) as f:
            data = yaml.safe_load(f)
        if locations is not None:
            locations["loaded"] = path
        return self.markupprocessor(data, locations=locations)


class SubProcessor(Processor):
    pass


def test_include_with_a_loader_grafts_the_location_tree(files, monkeypatch):
    monkeypatch.setenv("MARKUP_INC", "inc")
    files("db.yaml", "host: '%ENV{MARKUP_INC}'\n")
    RecordingLoader.made.clear()
    locations = {"db": {"%INCLUDE{db.yaml}": "record of the text"}, "l": {0: {"%INCLUDE{db.yaml}": None}}}
    p = SubProcessor(ask=False, yaml_loader_cls=RecordingLoader)
    out = p({"db": "%INCLUDE{db.yaml}", "l": ["%INCLUDE{db.yaml}"]}, locations=locations)
    assert out == {"db": {"host": "inc"}, "l": [{"host": "inc"}]}
    assert locations["db"]["%INCLUDE{db.yaml}"] == {"loaded": "db.yaml"}
    assert locations["l"][0]["%INCLUDE{db.yaml}"] == {"loaded": "db.yaml"}
    nested = [loader.markupprocessor for loader in RecordingLoader.made]
    assert len(nested) == 2 and nested[0] is not nested[1] and p not in nested
    assert all(type(n) is SubProcessor and n.kwargs == p.kwargs for n in nested)
    assert table(nested[0]) == table(p)


def test_include_with_a_loader_and_no_locations(files):
    files("db.yaml", "a: 1\n")
    seen = []

    class Loader(RecordingLoader):
        def load(self, path, locations=None):
            seen.append(locations)
            return super().load(path, locations=locations)

    assert Processor(yaml_loader_cls=Loader)({"db": "%INCLUDE{db.yaml}"}) == {"db": {"a": 1}}
    assert seen == [None]


def test_include_key_error_of_the_loader():
    class Failing:
        def __init__(self, markupprocessor):
            pass

        def load(self, path, locations=None):
            raise KeyError(path)

    with pytest.raises(MarkupError) as info:
        Processor(yaml_loader_cls=Failing)({"hosts": [0, 1, "%INCLUDE{x.yaml}"]})
    assert str(info.value.__cause__) == caught("hosts.2", "%INCLUDE{x.yaml}")
    assert isinstance(info.value.__cause__.__cause__, KeyError)


@pytest.mark.timeout(60)
def test_include_cycle_ends_with_an_error(files):
    files("self.yaml", "again: '%INCLUDE{self.yaml}'\n")
    with pytest.raises((MarkupError, RecursionError)):
        Processor(yaml_loader_cls=RecordingLoader)({"v": "%INCLUDE{self.yaml}"})


# ---------------------------------------------------------------------------
# Environment and command line
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("%ENV{MARKUP_HOME}/lib", "/home/u/lib"),
        ("a%ENV{MARKUP_NOPE}b", "ab"),
        ("%ENV{MARKUP_EMPTY}", ""),
        ("%ENV{MARKUP_A}-%ENV{MARKUP_A}", "x-x"),
        ("%ENV{MARKUP_NESTED}", "/home/u!"),
        ("%ENV{MARKUP-A}", "%ENV{MARKUP-A}"),
    ],
)
def test_environment_markup(monkeypatch, text, expected):
    monkeypatch.setenv("MARKUP_HOME", "/home/u")
    monkeypatch.setenv("MARKUP_EMPTY", "")
    monkeypatch.setenv("MARKUP_A", "x")
    monkeypatch.setenv("MARKUP_NESTED", "%ENV{MARKUP_HOME}!")
    monkeypatch.delenv("MARKUP_NOPE", raising=False)
    assert Processor()({"v": text})["v"] == expected


@pytest.mark.parametrize(
    "text, arguments, expected",
    [
        ("%CLI{port}", {"port": "8080"}, 8080),
        ("%CLI{port, default=22}", {}, 22),
        ("%CLI{port}", {}, ""),
        ("host-%CLI{port}", {"port": "80"}, "host-80"),
        ("%CLI{ratio}", {"ratio": "0.5"}, 0.5),
        ("x %CLI{flag} y", {"flag": True}, True),
        ("%CLI{hosts}", {"hosts": ["a"]}, ["a"]),
        ("%CLI{l}", {"l": "[a, b , c]"}, ["a", "b", "c"]),
        ("%CLI{l}", {"l": "[a,,b]"}, ["a", "b"]),
        ("%CLI{l}", {"l": "[a, ,b]"}, ["a", "", "b"]),
        ("%CLI{l}", {"l": "[]"}, []),
        ("%CLI{l}", {"l": "[1,2]tail"}, [1, 2]),
        ("%CLI{l}", {"l": "x[1,2]"}, "x[1,2]"),
        ("before %CLI{hosts} after", {"hosts": "[a]"}, ["a"]),
        ("%CLI{ key , default = x }", {}, "x "),
        ("%CLI{key, default=}", {}, ""),
    ],
)
def test_command_line_markup(text, arguments, expected):
    p = Processor()
    p.arguments = arguments
    assert p({"v": text})["v"] == expected


def test_command_line_markup_without_the_switch():
    p = Processor(cli_var=False)
    assert p({"v": "%CLI{port}"}) == {"v": "%CLI{port}"}
    with pytest.raises(AttributeError):
        p.p_cli_markup(p.match_cli_markup("%CLI{port}"), "%CLI{port}", [])


def test_command_line_values_come_from_argv(monkeypatch):
    monkeypatch.setattr(Processor, "argv", ["--port", "8080", "--hosts=[r1, r2]", "--dry-run"])
    assert Processor()({"p": "%CLI{port}", "h": "%CLI{hosts}", "d": "%CLI{dry-run}"}) == {
        "p": 8080, "h": ["r1", "r2"], "d": True}


# ---------------------------------------------------------------------------
# Prompts
# ---------------------------------------------------------------------------


@pytest.fixture
def answers(monkeypatch):
    """Replaces the module's prompt function with a table of answers."""
    prompts = []
    table_ = {}

    def ask(prompt_text):
        prompts.append(prompt_text)
        return table_.get(prompt_text, "answer")

    monkeypatch.setattr(markup, "ask_for_input", ask)
    return prompts, table_


@pytest.mark.parametrize(
    "tree, prompt, expected",
    [
        ({"devices": {"R1": {"password": "%ASK{enable password}"}}},
         "\nEnter value for devices.R1.password\nenable password: ", {"devices": {"R1": {"password": "answer"}}}),
        ("%ASK{}", "\nEnter value for : ", "answer"),
        ({"hosts": ["x", "a%ASK{}b"]}, "\nEnter value for hosts.1: ", {"hosts": ["x", "aanswerb"]}),
        ({"v": "%ASK{}-%ASK{}"}, "\nEnter value for v: ", {"v": "answer-answer"}),
    ],
)
def test_prompt_markup(answers, tree, prompt, expected):
    prompts, _ = answers
    assert Processor()(tree) == expected
    assert prompts == [prompt]


def test_prompt_wraps_long_paths_and_resolves_the_answer(answers, monkeypatch):
    prompts, table_ = answers
    monkeypatch.setenv("MARKUP_HOME", "/h")
    long_key = "k" * 50
    table_["\nEnter value for " + long_key + ".\n" + long_key + ": "] = "%ENV{MARKUP_HOME}"
    assert Processor()({long_key: {long_key: "%ASK{}"}, "b": "%ASK{}", "c": "%ASK{}"}) == {
        long_key: {long_key: "/h"}, "b": "answer", "c": "answer"}
    assert len(prompts) == 3


def test_prompt_answer_that_is_no_text(monkeypatch):
    monkeypatch.setattr(markup, "ask_for_input", lambda prompt_text: 5)
    assert Processor()({"v": "n=%ASK{}"}) == {"v": "n=5"}


def test_ask_for_input_uses_stdout_and_input(monkeypatch, capsys):
    import io

    monkeypatch.setattr(sys, "stdin", io.StringIO("typed\nnext\n"))
    assert markup.ask_for_input("Prompt: ") == "typed"
    assert markup.ask_for_input(prompt_text="Again: ") == "next"
    assert capsys.readouterr().out == "Prompt: Again: "
    with pytest.raises(MarkupError) as info:
        Processor()({"v": "%ASK{}"})
    assert isinstance(info.value.__cause__, EOFError)


def test_interrupt_while_asking_reaches_the_caller(monkeypatch):
    def interrupted(prompt_text):
        raise KeyboardInterrupt

    monkeypatch.setattr(markup, "ask_for_input", interrupted)
    p = Processor()
    with pytest.raises(KeyboardInterrupt):
        p({"a": ["%ASK{}"]})
    assert p._inhibit_recurse_exception is False


def test_prompt_switched_off(answers):
    assert Processor(ask=False)({"v": "%ASK{}"}) == {"v": "%ASK{}"}
    assert answers[0] == []


# ---------------------------------------------------------------------------
# Encoded secrets
# ---------------------------------------------------------------------------

WARNING = ("Using the default YAML encoding key since no key was specified in configuration.\n"
           "THIS IS A SHARED KEY AND IS NOT SECURE, PLEASE RUN `vandra secret keygen` AND ADD TO YOUR "
           "vandra.conf FILE BEFORE ENCODING ANY VALUES.")


@pytest.fixture
def fresh_warning_flags(config):
    """Takes the one-time warning flags back to their state at load, on the
    classes of the secret strings the markup module uses (a test elsewhere
    may have imported the secret-string module afresh)."""
    import types

    secret_cls = markup.SecretString
    obscuring = type(secret_cls.from_plaintext("x").representer)
    base = next(c for c in obscuring.__mro__ if c.__name__ == "BaseSecretStringRepresenter")
    classes, todo = [], [base]
    while todo:
        cls = todo.pop()
        classes.append(cls)
        todo.extend(cls.__subclasses__())
    saved = {cls: vars(cls).get("LOGGED_KEY_WARNING", None) for cls in classes}
    for cls in classes:
        if cls is not base and "LOGGED_KEY_WARNING" in vars(cls):
            delattr(cls, "LOGGED_KEY_WARNING")
    yield types.SimpleNamespace(SecretString=secret_cls, ObscuringSecretStringRepresenter=obscuring,
                                BaseSecretStringRepresenter=base)
    for cls, value in saved.items():
        if value is None:
            if "LOGGED_KEY_WARNING" in vars(cls):
                delattr(cls, "LOGGED_KEY_WARNING")
        else:
            cls.LOGGED_KEY_WARNING = value


def shared_key_warnings(caplog):
    return [r for r in caplog.records if r.name == "vandra.utils.yaml.markup" and r.levelno == logging.WARNING]


def test_encoded_secret_with_the_shared_key_warns_once(config, fresh_warning_flags, caplog):
    cv = fresh_warning_flags
    encoded = cv.SecretString.from_plaintext("s3cret").data
    with caplog.at_level(logging.DEBUG):
        assert Processor()({"p": "%ENC{" + encoded + "}"}) == {"p": "s3cret"}
        assert Processor()({"p": "pw=%ENC{ " + encoded + " }!"}) == {"p": "pw=s3cret!"}
    assert [r.getMessage() for r in shared_key_warnings(caplog)] == [WARNING]
    assert cv.ObscuringSecretStringRepresenter.LOGGED_KEY_WARNING is True
    assert cv.BaseSecretStringRepresenter.LOGGED_KEY_WARNING is False
    assert all("s3cret" not in r.getMessage() for r in caplog.records)


def test_encoded_secret_with_a_configured_key_and_prefix(config, fresh_warning_flags, caplog, monkeypatch):
    cv = fresh_warning_flags
    config.set("secrets.lab.key", "a-key-of-the-lab")
    encoded = cv.SecretString.from_plaintext("labpw", prefix="lab").data
    built = []

    class Spy(cv.SecretString):
        def __init__(self, *args, **kwargs):
            built.append(kwargs)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(markup, "SecretString", Spy)
    with caplog.at_level(logging.WARNING):
        out = Processor()({"p": "%ENC{" + encoded + ", prefix=lab}/%ENC{" + encoded + ", prefix=lab}"})
    assert out == {"p": "labpw/labpw"}
    assert built == [{"secret_string": encoded, "prefix": "lab"}]
    assert shared_key_warnings(caplog) == []


def test_encoded_secret_that_does_not_decode(config, fresh_warning_flags):
    with pytest.raises(MarkupError) as info:
        Processor()({"p": ["%ENC{abc}"]})
    assert str(info.value) == caught(["p", 0], "%ENC{abc}")
    assert "has the wrong format" in str(info.value.__cause__)


@pytest.mark.timeout(10)
@pytest.mark.parametrize("text", ["%ENC{}", "%ENC{ }", "%ENC{, prefix=lab}", "x %ENC{} %ENV{MARKUP_A}"])
def test_empty_encoded_secret_ends(monkeypatch, text):
    monkeypatch.setenv("MARKUP_A", "a")
    assert Processor()({"p": text}) == {"p": text.replace("%ENV{MARKUP_A}", "a")}


def test_encoded_secret_switched_off():
    assert Processor(encode=False)({"p": "%ENC{abc}"}) == {"p": "%ENC{abc}"}


# ---------------------------------------------------------------------------
# List extension
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ("%EXTEND_LIST{a, b}", [1, 2, 3]),
        ("%EXTEND_LIST{x.list1, y.list2}", ["p", "q"]),
        ("%EXTEND_LIST{m.keys()}", ["k1", "k2"]),
        ("%EXTEND_LIST{m}", ["k1", "k2"]),
        ("%EXTEND_LIST{e, e}", []),
        ("%EXTEND_LIST{t}", ["h", "i"]),
        ("%EXTEND_LIST{marked}", ["A", "z"]),
    ],
)
def test_extend_list(value, expected):
    tree = {"a": [1, 2], "b": [3], "x": {"list1": ["p"]}, "y": {"list2": ["q"]}, "m": {"k1": 1, "k2": 2},
            "e": [], "t": "hi", "s": "A", "marked": ["%{s}", "z"], "v": value}
    before_a = list(tree["a"])
    assert only(reference=True, extend_list=True)(tree)["v"] == expected
    assert tree["a"] == before_a


def test_extend_list_of_a_number_fails():
    with pytest.raises(MarkupError) as info:
        only(reference=True, extend_list=True)({"n": 1, "v": "%EXTEND_LIST{n}"})
    assert str(info.value) == caught(["v"], "%EXTEND_LIST{n}")
    assert isinstance(info.value.__cause__, TypeError)


def test_extend_list_of_a_missing_key_names_its_reference():
    with pytest.raises(MarkupError) as info:
        only(reference=True, extend_list=True)({"a": [1], "v": "%EXTEND_LIST{a, x.y}"})
    assert str(info.value) == caught(["v"], "%{x.y}")


def test_extend_list_node_holds_the_joined_list():
    tree = {"a": [1], "b": [2], "v": "%EXTEND_LIST{a, b}", "w": "%{v}"}
    out = only(reference=True, extend_list=True)(tree)
    assert out["v"] == [1, 2] and out["w"] == [1, 2]
    assert tree["v"] == [1, 2] and tree["a"] == [1]


def test_extend_list_actioner_without_a_match():
    p = Processor()
    assert p.p_extend_list_markup(None, "%EXTEND_LIST{a}", []) == []


# ---------------------------------------------------------------------------
# A datafile with every kind of markup
# ---------------------------------------------------------------------------

DATA = __import__("pathlib").Path(__file__).parent / "data" / "markup"


class LocatedLoader:
    """A datafile loader in the shape the processor expects of one: it
    loads with locations and runs the processor it is given."""

    def __init__(self, markupprocessor):
        self.markupprocessor = markupprocessor

    def load(self, path, locations=None):
        from vandra.utils.locations import LocSafeLoader

        container = {} if locations is None else locations
        with open(path) as stream:
            data = LocSafeLoader(stream, locations=container).get_single_data()
        return self.markupprocessor(data, locations=locations)


@pytest.fixture
def every_kind(monkeypatch, config, fresh_warning_flags):
    monkeypatch.chdir(DATA)
    monkeypatch.setenv("HOME", "/home/lab")
    monkeypatch.setattr(Processor, "argv", ["--port", "2222"])
    monkeypatch.setattr(markup, "ask_for_input", lambda prompt_text: "enable-pw")
    credentials = {"default": {"username": "admin", "password": "lab-password"}, "enable": {"password": "enable-pw"}}
    return {
        "testbed": {
            "name": "lab",
            "credentials": credentials,
            "custom": {"home": "/home/lab", "port": 2222, "tftp_root": "/srv/tftp", "owner": "admin",
                       "domain": "lab.example.com", "fqdn": "r1.lab.example.com"},
            "servers": {"tftp": {"address": "10.0.0.2", "path": "/srv/tftp", "url": "tftp://10.0.0.2/srv/tftp"}},
        },
        "common_vlans": [10, 20],
        "extra_vlans": [30],
        "devices": {"R1": {"os": "iosxe", "type": "router", "credentials": credentials,
                           "connections": {"cli": {"protocol": "ssh", "ip": "10.1.0.1", "port": 2222}},
                           "custom": {"vlans": [10, 20, 30], "%EXTEND_LIST{tags}": ["edge"]}}},
    }


def test_datafile_with_every_markup_kind(every_kind):
    import yaml

    with open("testbed.yaml") as f:
        data = yaml.safe_load(f)
    assert Processor()(data) == every_kind


def test_datafile_with_every_markup_kind_loaded_with_locations(every_kind):
    from vandra.utils.locations import LocSafeLoader

    container = {}
    with open("testbed.yaml") as stream:
        data = LocSafeLoader(stream, locations=container).get_single_data()
    assert Processor(yaml_loader_cls=LocatedLoader)(data, locations=container) == every_kind
    included = container["testbed"]["servers"]["%INCLUDE{servers.yaml}"]
    assert included["tftp"]["address"].file.endswith("servers.yaml")
    assert included["tftp"]["address"].line == 2  # 0-based: the third line


# ---------------------------------------------------------------------------
# Names looked up at each use, also when they change in the middle of a walk
# ---------------------------------------------------------------------------


class Shouting(Processor):
    pass


def shout(self, data, index, locations=None):
    return data.upper() if data.startswith("later") else data


@pytest.mark.parametrize(
    "change, later",
    [
        (lambda p, mp: setattr(p, "_process_str", lambda data, index, locations=None: shout(p, data, index)),
         "LATER %{X}"),
        (lambda p, mp: mp.setattr(Shouting, "_process_str", shout, raising=False), "LATER %{X}"),
        (lambda p, mp: mp.setattr(markup, "BASE_PATTERN", re.compile("^$")), "later %{x}"),
        (lambda p, mp: mp.setattr(markup, "REFERENCE_PATTERN", re.compile(r"(%{ *(y) *})")), "later %{x}"),
        (lambda p, mp: mp.setattr(markup, "SecretString", str), "later %{x}"),
        (lambda p, mp: mp.setattr(markup, "MutableMapping", dict), "later 1"),
        (lambda p, mp: mp.setattr(sys.modules["vandra.topology.credentials"], "Credentials", str), "later %{x}"),
    ],
)
def test_changes_in_the_middle_of_a_walk_take_effect(helpers, monkeypatch, change, later):
    p = Shouting()
    helpers.record("change", result="changed")
    helpers.change = lambda: change(p, monkeypatch) or "changed"
    out = p({"x": 1, "a": "%CALLABLE{markup_helpers.change}", "b": "later %{x}"})
    assert out["b"] == later


def test_instance_attributes_set_in_the_middle_of_walks_take_effect_every_time(helpers):
    for _ in range(3):
        p = Processor()
        helpers.change = lambda: setattr(p, "_process_str", lambda data, index, locations=None: shout(p, data, index))
        assert p({"x": 1, "a": "%CALLABLE{markup_helpers.change}", "b": "later %{x}"})["b"] == "LATER %{X}"


def test_module_imported_afresh_frees_the_old_one():
    import subprocess
    import textwrap

    probe = textwrap.dedent("""
        import gc, importlib, sys, weakref
        name = "vandra.utils.yaml.markup"
        old = importlib.import_module(name)
        old.Processor()({"a": 1, "b": "%{a}", "c": {"d": ["x"]}})
        ref = weakref.ref(old)
        del old
        sys.modules.pop(name)
        delattr(sys.modules["vandra.utils.yaml"], "markup")
        new = importlib.import_module(name)
        assert new.Processor()({"a": 1, "b": "%{a}"}) == {"a": 1, "b": 1}
        gc.collect()
        print(ref() is None)
    """)
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["True"]


def test_datafile_road_with_every_markup_kind(every_kind):
    """The framework's loader: located load, markup (includes through the
    loader itself) and schema, as the datafile subcommand drives it."""
    from vandra.utils.shapecheck import ListOf, Schema
    from vandra.utils.yaml import Loader

    schema = Schema({"testbed": dict, "common_vlans": ListOf(int), "extra_vlans": ListOf(int), "devices": {str: dict}})
    locations = {}
    data = Loader(schema=schema, enable_extensions=True, preserve_order=True).load("testbed.yaml", locations=locations)
    assert data == every_kind
    assert list(data) == ["testbed", "common_vlans", "extra_vlans", "devices"]
    assert str(locations["devices"]["R1"]) == "testbed.yaml line:23 column:3"
