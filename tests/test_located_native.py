"""The located loader's native road: libyaml read from C++, data and records
built there.  It must give what the other roads give, take the documents a
datafile is made of, and leave everything else (and every loader class that
constructs differently) to the other roads."""

import gc
import io
import os
import pathlib
import re
import subprocess
import sys
from collections import OrderedDict

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vandra.utils.locations import Location, LocSafeLoader
from location_trees import shape
from test_located_exact import LibyamlLoader, PlainLoader, single_outcome

pytestmark = pytest.mark.skipif(LocSafeLoader._native_road is None, reason="built without the native road")


@pytest.fixture(autouse=True)
def native_on(monkeypatch):
    monkeypatch.setattr(LocSafeLoader, "_native_road", True)


@pytest.fixture(autouse=True)
def stock_resolver(monkeypatch):
    """The resolver as PyYAML defines it.  Libraries may add entries to it in
    place (yamllint adds a second int pattern, which the native road follows;
    see the tests below); here each first character keeps its stock entries."""
    table = yaml.resolver.Resolver.yaml_implicit_resolvers
    for first, entries in list(table.items()):
        seen, stock = set(), []
        for entry in entries:
            if entry[0] in seen:
                break
            seen.add(entry[0])
            stock.append(entry)
        if len(stock) != len(entries):
            monkeypatch.setitem(table, first, stock)


def assert_every_road_alike(stream, native):
    ours, taken = single_outcome(LocSafeLoader, stream)
    plain, _ = single_outcome(PlainLoader, stream)
    libyaml, _ = single_outcome(LibyamlLoader, stream)
    assert repr(ours) == repr(plain)
    assert repr(libyaml) == repr(plain)
    assert taken is native
    return ours


# Scalars at the edges of the implicit resolver and the safe constructor.
SCALARS = [
    "0", "-0", "+0", "00", "07", "0_7", "08", "017", "0b101", "-0b1_0", "0b_", "0x1F", "-0x_f", "0x_", "0o7",
    "1_000", "1__0", "-1_0", "12345678901234567890123", "1:30", "-1:30:05", "1:60", "1:5:07", "190:20:30",
    "1.", "1.5", "-1.5e+3", "1.0e5", "1e5", ".5", "._5", "1_0.5_0", "1:30.5", "-2:0:0.25", ".inf", "-.INF", "+.Inf",
    ".nan", ".NaN", "-.nan", ".Nan", "1.5E-3",
    "yes", "No", "TRUE", "tRue", "off", "On", "y", "n", "null", "Null", "NULL", "nUll", "~", "",
    "<", "<<<", "==", "!x", "a!", "x y", "é", "日本", "-", "+", ".", "a.b", "1.2.3", "10.1.2.3",
    "2001-12-14x", "20011214",
    "2001-12-14", "2001-1-14", "2001-12-1", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5",
    "2001-12-14T21:59:43Z", "2001-1-1 1:00:00", "2001-12-14 1:59:43.", "2001-12-14 1:59:43.1234567 +05:30",
    "2001-12-14 1:59:43+0", "2001-12-14 1:59:43 -23:59", "2001-12-14 1:59:43 x", "2001-12-14T1:2:43",
    "2001-12-14 21:59:43.1 +05:3", "2001-13-14", "2001-02-29", "0000-01-01", "2001-12-14 21:59:60",
    "2001-12-14 1:59:43 +99:99",
]


# Values whose construction fails, tags, a nested sequence: the native road
# leaves them to the others.
DECLINED = {"0b_", "0x_", "!x", "-", "2001-13-14", "2001-02-29", "0000-01-01", "2001-12-14 21:59:60",
            "2001-12-14 1:59:43 +99:99"}


def document_of(scalars):
    lines = [f"k{i}: {s}\n" for i, s in enumerate(scalars)]
    lines.append("seq:\n" + "".join(f"  - {s}\n" for s in scalars))
    lines.append("flow: [" + ", ".join(s for s in scalars if s) + "]\n")
    return "".join(lines)


@pytest.mark.parametrize("scalar", SCALARS)
def test_resolver_edges_load_as_on_the_other_roads(scalar):
    assert_every_road_alike(document_of([scalar]), native=scalar not in DECLINED)


@pytest.mark.parametrize(
    "text",
    [
        "a: 1\nb: [x, y]\nc: {d: e}\n",
        "- a: 1\n  b:\n    - [1, [2, {c: }]]\n- []\n- {}\n",
        "x\n",
        "",
        "# only a comment\n",
        "--- a\n...\n",
        "{a: , b:   , c: 1}\n",
        "x: {b: }\n",
        "{a:\n}\n",
        "{a: # c\n}\n",
        "[a: , b]\n",
        "{é😀:  }\n",
        "\ufeff{ab: }\n",
        "a: 1\nb: 2\na: 3\n",
        "1: a\ntrue: b\n1.0: c\n",
        "a: .nan\nb: .NaN\n",
        "'q': \"d\"\nl: |\n  x\n  y\nf: >-\n  z\n",
        "? a\n: b\n",
        "a: 1",
    ],
    ids=["datafile", "nested", "root-scalar", "empty-stream", "comment-only", "explicit-document", "empty-flow-values",
         "nested-empty-flow-value", "flow-value-next-line", "flow-value-after-comment", "flow-pair", "non-ascii-key",
         "bom", "duplicate-keys", "equal-keys", "nan-keys", "quoted-and-block", "explicit-key", "no-final-break"],
)
@pytest.mark.parametrize("form", ["str", "bytes", "text-file"])
def test_datafile_shapes_take_the_native_road(text, form):
    stream = {"str": text, "bytes": text.encode("utf-8"), "text-file": lambda: io.StringIO(text)}[form]
    assert_every_road_alike(stream, native=True)


@pytest.mark.parametrize(
    "text",
    [
        "a: *x\nb: &x 1\n",
        "a: &x {c: 1}\n*x : b\n",
        "base: &b [1]\nd:\n  <<: *b\n  y: 2\n",
        "a: !!binary '\u00e9'\n",
        "a: !t x\n",
        "%YAML 1.1\n--- a\n",
        "a\n--- b\n",
        "a: =\n",
        "a: <<\n",
        "[a, b]: c\n",
        "{a: 1}: c\n",
        "a: 0b_\n",
        "a: [" * 150 + "]" * 150 + "\n",
        "a: b: c\n",
        "a: 'x\n",
    ],
    ids=["scalar-alias", "mapping-alias", "merge", "binary", "custom-tag", "directive",
         "two-documents", "value-tag", "merge-as-value", "sequence-key", "mapping-key", "empty-binary-int", "deep",
         "syntax-error", "unclosed-quote"],
)
def test_what_the_native_road_leaves_loads_as_on_the_other_roads(text):
    assert_every_road_alike(text, native=False)


# Standard tags on scalars and collections: taken where the tag's
# constructor builds the text as the native road does, else left to the
# other roads, which construct it or raise.
TAGGED = [
    ("!!str 1", True), ("!!str", True), ("!<tag:yaml.org,2002:str> 5", True),
    ("[!<tag:yaml.org,2002:str> 5]", False), ("!!str 'q'", True),
    ("!!null x", True), ("!!null", True), ("!!null []", False),
    ("!!int 0x1F", True), ("!!int '12'", True), ("!!int -1:30", True), ("!!int 1.5", False), ("!!int", False),
    ("!!float 1.5", True), ("!!float .NaN", True), ("!!float -.inf", True), ("!!float 1", False), ("!!float x", False),
    ("!!bool tRuE", True), ("!!bool oN", True), ("!!bool OFF", True), ("!!bool 'yes'", True), ("!!bool no", True),
    ("!!bool x", False), ("!!bool", False), ("!!bool \"\u0130\"", False),
    ("!!timestamp 2001-12-14", True), ("!!timestamp '2001-12-14 1:00:00 Z'", True), ("!!timestamp 2001-1-2", False),
    ("!!timestamp 2001-13-14", False), ("!!timestamp x", False),
    ("!!seq [a, !!int 1]", True), ("!!map {c: !!float 2.5}", True), ("!!seq {c: 1}", False), ("!!map [1]", False),
    ("!!str [a]", False), ("!!seq x", False), ("!!map", False),
    ("!!binary aGk=", True), ("!!set {x}", True), ("!!omap [a: 1]", True), ("!!pairs [a: 1]", True),
    ("!!python/none ''", False), ("!local x", False), ("! x", False),
]


@pytest.mark.parametrize("node, taken", TAGGED)
def test_standard_tags_load_as_on_the_other_roads(node, taken):
    assert_every_road_alike(f"a: {node}\nb:\n- {node}\n", native=taken)


@pytest.mark.parametrize("node", [node for node, taken in TAGGED if taken and "[" not in node and "{" not in node])
def test_a_tagged_key_loads_as_on_the_other_roads(node):
    assert_every_road_alike(f"? {node}\n: v\n", native=True)


# The int pattern yamllint adds for the characters that start a number: the
# stock one that also takes "0o" octals.
OCTAL_O = re.compile(r'''^(?:[-+]?0b[0-1_]+
               |[-+]?0o?[0-7_]+
               |[-+]?0[0-7_]+
               |[-+]?(?:0|[1-9][0-9_]*)
               |[-+]?0x[0-9a-fA-F_]+
               |[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$''', re.VERBOSE)


def add_int_entry(monkeypatch, regex, firsts="-+0123456789"):
    table = yaml.resolver.Resolver.yaml_implicit_resolvers
    entry = ("tag:yaml.org,2002:int", regex)
    for first in firsts:
        monkeypatch.setitem(table, first, table[first] + [entry])


@pytest.mark.parametrize(
    "scalar, taken",
    [("0o17", True), ("-0o1_7", True), ("+0o0", True), ("0o", True), ("0o8", True), ("0O17", True), ("017", True),
     ("0x1F", True), ("1:30", True), ("1.5", True), ("2001-12-14", True), ("x", True), ("0o_", False)],
)
def test_the_linters_int_entry_is_followed(monkeypatch, scalar, taken):
    add_int_entry(monkeypatch, OCTAL_O)
    assert_every_road_alike(document_of([scalar]), native=taken)


@pytest.mark.parametrize(
    "regex, firsts",
    [
        (OCTAL_O, "-+0123"),
        (re.compile(OCTAL_O.pattern), "-+0123456789"),
        (re.compile(OCTAL_O.pattern.replace("0o?", "0[oO]?"), re.VERBOSE), "-+0123456789"),
    ],
    ids=["some-characters", "other-flags", "other-pattern"],
)
def test_another_int_entry_keeps_the_native_road_off(monkeypatch, regex, firsts):
    add_int_entry(monkeypatch, regex, firsts)
    assert_every_road_alike("a: 0o17\nb: 0O17\n", native=False)


@pytest.mark.parametrize("order", ["linter-first", "linter-after"])
def test_the_datafile_command_takes_the_native_road(order):
    lint = "import yamllint.rules.quoted_strings; "
    ours = "from vandra.utils.locations import LocSafeLoader as L; "
    check = ("c = {}; l = L('a: 0o17\\n', locations=c); d = l.get_single_data(); "
             "assert d == {'a': 15} and l._libyaml is None, (d, l._libyaml); l.dispose()")
    code = (lint + ours if order == "linter-first" else ours + lint) + check
    env = {k: v for k, v in os.environ.items() if k != "VANDRA_LOCATED_NATIVE"}
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-2000:]


def test_without_container_the_data_are_the_safe_loaders():
    text = "a: 1\nb: [x, 2.5, ~, yes]\nc: {d: }\n"
    loader = LocSafeLoader(text)
    try:
        data = loader.get_single_data()
    finally:
        loader.dispose()
    assert data == yaml.safe_load(text)
    assert loader._libyaml is None


# ---------------------------------------------------------------------------
# Loaders that construct differently take the other roads
# ---------------------------------------------------------------------------


def hex_int(loader, node):
    return ("int", loader.construct_scalar(node))


class IntConstructor(LocSafeLoader):
    pass


IntConstructor.add_constructor("tag:yaml.org,2002:int", hex_int)


class MappingOverride(LocSafeLoader):
    def construct_mapping(self, node, deep=False):
        return {"seen": super().construct_mapping(node, deep)}


class ScalarOverride(LocSafeLoader):
    def construct_scalar(self, node):
        return super().construct_scalar(node).upper()


class ResolverAdded(LocSafeLoader):
    pass


ResolverAdded.add_implicit_resolver("tag:yaml.org,2002:null", re.compile(r"^seven$"), list("s"))


class BoolsChanged(LocSafeLoader):
    bool_values = {**yaml.SafeLoader.bool_values, "on": False}


class TimestampPattern(LocSafeLoader):
    """Reads a date's month and day the other way round."""

    timestamp_regexp = re.compile(r"^(?P<year>[0-9]{4})-(?P<day>[0-9][0-9]?)-(?P<month>[0-9][0-9]?)"
                                  r"(?:(?P<hour>)(?P<tz>)(?P<tz_sign>)(?P<fraction>))?$")


@pytest.mark.parametrize(
    "loader_cls, expected",
    [
        (IntConstructor, {"a": ("int", "1"), "b": "x"}),
        (MappingOverride, {"seen": {"a": 1, "b": "x"}}),
        (ScalarOverride, {"A": 1, "B": "X"}),
        (ResolverAdded, {"a": 1, "b": "x"}),
        (BoolsChanged, {"a": 1, "b": "x"}),
        (TimestampPattern, {"a": 1, "b": "x"}),
    ],
)
def test_a_class_that_constructs_differently_keeps_its_way(loader_cls, expected):
    data = yaml.load("a: 1\nb: x\n", Loader=loader_cls)
    assert data == expected
    text = "a: 1\nb: x\nc: seven\nd: on\ne: 2001-11-12\n"
    container = {}
    loader = loader_cls(text, locations=container)
    try:
        data = loader.get_single_data()
    finally:
        loader.dispose()
    assert data == yaml.load(text, Loader=type("P", (loader_cls, PlainLoader), {}))


@pytest.mark.parametrize(
    "table, key, value",
    [
        ("yaml_constructors", "tag:yaml.org,2002:int", hex_int),
        ("yaml_implicit_resolvers", "s", [("tag:yaml.org,2002:null", re.compile(r"^seven$"))]),
        ("bool_values", "on", False),
        ("yaml_constructors", "tag:yaml.org,2002:timestamp", hex_int),
    ],
)
def test_a_table_changed_in_place_is_followed(monkeypatch, table, key, value):
    monkeypatch.setitem(getattr(yaml.SafeLoader, table), key, value)
    text = "a: 1\nb: seven\nc: on\nd: 2001-12-14\n"
    expected = yaml.load(text, Loader=yaml.SafeLoader)
    assert yaml.load(text, Loader=LocSafeLoader) == expected
    ours, taken = single_outcome(LocSafeLoader, text)
    assert not taken


@pytest.mark.parametrize("container", [OrderedDict, Location])
def test_a_container_other_than_a_dict_takes_the_other_roads(container):
    text = "a: 1\nb: [x]\n"
    trees = []
    for cls in (LocSafeLoader, PlainLoader):
        tree = container()
        loader = cls(text, locations=tree, file_name="f")
        try:
            loader.get_single_data()
        finally:
            loader.dispose()
        trees.append(shape(tree))
    assert trees[0] == trees[1]


def test_the_switch_forces_the_native_road_off(monkeypatch):
    monkeypatch.setattr(LocSafeLoader, "_native_road", False)
    _, taken = single_outcome(LocSafeLoader, "a: 1\n")
    assert not taken


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_is_left_as_it_was(enabled):
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        _, taken = single_outcome(LocSafeLoader, "a: [1, 2]\n")
        assert taken
        assert gc.isenabled() is enabled
        single_outcome(LocSafeLoader, "a: 0b_\n")
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("setting, expected", [(None, True), ("on", True), ("off", False), ("0", False)])
def test_the_process_setting(setting, expected):
    env = {k: v for k, v in os.environ.items() if k != "VANDRA_LOCATED_NATIVE"}
    if setting is not None:
        env["VANDRA_LOCATED_NATIVE"] = setting
    check = subprocess.run([sys.executable, "-c", "from vandra.utils.locations import LocSafeLoader as L; "
                            f"assert L._native_road is {expected}, L._native_road"], env=env,
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stderr[-2000:]


def test_the_loader_suite_passes_with_the_native_road_off():
    """The suite runs with the native road on; the loader's own tests and
    the datafile markup's run again without it."""
    root = pathlib.Path(__file__).resolve().parent
    env = dict(os.environ, VANDRA_LOCATED_NATIVE="off")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          str(root / "test_locations.py"), str(root / "test_located_exact.py"),
                          str(root / "test_markup.py"), str(root / "test_merges.py")],
                         env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-3000:]
    assert " passed" in run.stdout


# ---------------------------------------------------------------------------
# Generated datafiles
# ---------------------------------------------------------------------------

scalars = st.one_of(st.sampled_from(SCALARS), st.sampled_from(["'q'", '"d"', "''", '"a: b"']),
                    st.sampled_from([node for node, _ in TAGGED if "[" not in node and "{" not in node]))
keys = st.sampled_from(["a", "b", "1", "true", "~", "k y", "é", "'q'", "0x1", "1.0"])
gaps = st.sampled_from(["", " ", " # c"])


def flow_node(inner):
    pair = st.tuples(keys, st.sampled_from([":", ": ", ":  ", ":\n  "]), st.one_of(inner, st.just("")))
    mapping = st.lists(pair, max_size=3).map(lambda ps: "{" + ", ".join(k + c + v for k, c, v in ps) + "}")
    sequence = st.lists(inner, max_size=3).map(lambda xs: "[" + ", ".join(xs) + "]")
    return st.one_of(mapping, sequence)


flow = st.recursive(scalars.filter(lambda s: s and not s.startswith(("-", "<"))), flow_node, max_leaves=6)


@st.composite
def block(draw, indent=0):
    pad = " " * indent
    kind = draw(st.sampled_from(["mapping", "sequence"]))
    lines = []
    for _ in range(draw(st.integers(1, 4))):
        head = pad + (draw(keys) + ":" if kind == "mapping" else "-")
        if indent < 6 and draw(st.booleans()):
            lines.append(head + draw(gaps) + "\n" + draw(block(indent + 2)))
        else:
            lines.append(head + " " + draw(st.one_of(scalars, flow)) + draw(gaps) + "\n")
    return "".join(lines)


@settings(max_examples=400, derandomize=True, deadline=None, suppress_health_check=list(HealthCheck))
@given(text=block(), form=st.sampled_from(["str", "bytes"]))
def test_generated_datafiles_load_as_on_the_other_roads(text, form):
    stream = text if form == "str" else text.encode("utf-8")
    ours, _ = single_outcome(LocSafeLoader, stream)
    plain, _ = single_outcome(PlainLoader, stream)
    libyaml, _ = single_outcome(LibyamlLoader, stream)
    assert repr(ours) == repr(plain)
    assert repr(libyaml) == repr(plain)
