"""The located loader's native road on the remaining standard tags (binary,
set, omap, pairs) and on streams of several documents: what it builds must
be what the other roads build (data and types, error class and text, the
whole location tree), and what it cannot build exactly it leaves to them."""

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from location_trees import shape
from test_located_exact import LibyamlLoader, PlainLoader, load_outcome, outcome, single_outcome, typed
from test_located_native import assert_every_road_alike, native_on, stock_resolver  # noqa: F401 - autouse fixtures
from test_located_native_aliases import (
    assert_natively_one_object,
    assert_roads_alike,
    full_outcome,
    read_documents_noting,
)
from vandra.utils.locations import LocSafeLoader

pytestmark = pytest.mark.skipif(LocSafeLoader._native_road is None, reason="built without the native road")


# ---------------------------------------------------------------------------
# Tags
# ---------------------------------------------------------------------------

# Nodes written in flow style, and whether the native road builds them.
# Where the constructor refuses a node, the road declines and the other
# roads raise their error.
TAGGED = [
    # base64 text to bytes: padding, blanks and characters outside the
    # alphabet as the decoder takes them, and the ASCII the constructor needs
    ("!!binary aGk=", True), ("!<tag:yaml.org,2002:binary> aGk=", True), ("!!binary 'aG k='", True),
    ("!!binary \"aG\\nk=\"", True), ("!!binary ''", True), ("!!binary aGk=aGk=", True), ("!!binary a*G-k=", True),
    ("!!binary aGVsbG8", False), ("!!binary a", False), ("!!binary 'aGk=\u00e9'", False), ("!!binary", True),
    ("!!binary [aGk=]", False), ("!!binary {a: b}", False),
    # sets: a mapping's keys, its values built and dropped
    ("!!set {a, b}", True), ("!!set {a: 1, b: [2]}", True),
    ("!!set {}", True), ("!!set {a, a}", True), ("!!set {1, 1.0, true, 2}", True), ("!!set {!!binary aGk=, x}", True),
    ("!!set {a: !!set {b}}", True), ("!!set [a]", False), ("!!set a", False), ("!!set {[a]: 1}", False),
    # lists of pairs from sequences of single-pair mappings
    ("!!omap [a: 1, b: 2]", True), ("!!omap []", True),
    ("!!omap [a: 1, a: 2]", True), ("!!omap [{a: 1}, {b: [1, {c: 2}]}]", True), ("!!omap [a: ]", True),
    ("!!omap [!!map {a: 1}]", True), ("!!omap [!!set {a}]", True),
    ("!!omap [a: !!omap [b: 1]]", True), ("!!omap [a: !!set {b}, c: !!binary aGk=]", True),
    ("!!pairs [a: 1, a: 2]", True), ("!!pairs [1: {x: y}]", True),
    ("!!omap {a: 1}", False), ("!!omap a", False), ("!!omap [a]", False), ("!!omap [[a]]", False),
    ("!!omap [{a: 1, b: 2}]", False), ("!!omap [{}]", False), ("!!pairs [{a: 1, b: 2}]", False),
    ("!!pairs {a: 1}", False), ("!!pairs [a, b: 1]", False), ("!!omap [[a]: 1]", False), ("!!omap [a: 1, b]", False),
    # tags that name another kind of node stay errors
    ("!!str [a]", False), ("!!seq {a: 1}", False), ("!!map [a]", False), ("!!set !!binary aGk=", False),
]


@pytest.mark.parametrize("node, taken", TAGGED)
def test_standard_tags_load_as_on_the_other_roads(node, taken):
    text = f"a: {node}\nb:\n- {node}\n"
    # A verbatim tag holds a ',', and a tag without content runs into what
    # follows it: inside flow collections libyaml reads both apart from the
    # plain parser, so such texts are read plainly.
    if "!<" not in node and not node.split()[-1].startswith("!"):
        text += f"- [{node}]\nc: {{d: {node}}}\n"
    assert_every_road_alike(text, native=taken)


@pytest.mark.parametrize("node", [node for node, taken in TAGGED if taken])
def test_a_tagged_root_loads_as_on_the_other_roads(node):
    assert_every_road_alike(node + "\n", native=True)


@pytest.mark.parametrize(
    "text",
    [
        "o: !!omap\n- a: 1\n- b:\n    c: 2\n- ? d\n  :\n  - 3\n",
        "o: !<tag:yaml.org,2002:omap>\n- a: 1\np: !<tag:yaml.org,2002:pairs>\n- b: c\n",
        "!!pairs\n- a: 1\n- a:\n  - x\n",
        "s: !!set\n  ? a\n  ? b\n  ? a\n",
        "s: !<tag:yaml.org,2002:set>\n  ? a\n",
        "!!set\n? a\n? [b]\n",
        "!!set\n? a\n? b\n",
        "- !!binary |\n  aGk=\n  aGk=\n- !!binary >-\n  aGVs\n  bG8=\n",
        "b: !!binary\n  aGVs\n  bG8=\nc: 1\n",
        "x:\n  - !!omap\n    - a: !!set\n        ? y\n    - b: !!binary aGk=\n  - z\n",
        "{a: !!set {x}, b: 1, c: !!omap [d: ], e: }\n",
        "- !!omap\n  -\n- !!omap\n  - a: 1\n    b: 2\n",
        "!!omap\n- a: 1\n- b\n",
    ],
    ids=["block-omap", "verbatim-omap-and-pairs", "block-pairs", "block-set", "verbatim-set", "root-set-with-list-key", "root-set", "block-binaries",
         "folded-binary", "nested", "flow-mixture", "block-omap-errors", "root-omap-scalar-element"],
)
def test_block_forms_load_as_on_the_other_roads(text):
    ours, _ = single_outcome(LocSafeLoader, text)
    assert_every_road_alike(text, native=ours[0] == "ok" and "[b]" not in text)


@pytest.mark.parametrize(
    "tag, node",
    [
        ("tag:yaml.org,2002:binary", "!!binary aGk="),
        ("tag:yaml.org,2002:set", "!!set {x}"),
        ("tag:yaml.org,2002:omap", "!!omap [x: 1]"),
        ("tag:yaml.org,2002:pairs", "!!pairs [x: 1]"),
    ],
)
def test_a_class_with_its_own_constructor_for_a_tag_keeps_its_way(tag, node):
    class Own(LocSafeLoader):
        pass

    Own.add_constructor(tag, lambda loader, n: ("own", n.tag))
    text = f"a: {node}\nb: 1\n"
    ours, taken = single_outcome(Own, text)
    assert not taken
    assert ours[1] == typed({"a": ("own", tag), "b": 1})
    assert repr(ours) == repr(single_outcome(type("PlainOwn", (Own, PlainLoader), {}), text)[0])


# ---------------------------------------------------------------------------
# Streams
# ---------------------------------------------------------------------------


def stream_outcome(loader_cls, stream):
    result, note = load_outcome(loader_cls, stream, read_documents_noting)
    return result, note.get("native", False)


def assert_streams_alike(stream, native):
    """Every road reads the stream alike document by document, and as a
    single document (where a second one is an error)."""
    ours, taken = stream_outcome(LocSafeLoader, stream)
    libyaml, _ = stream_outcome(LibyamlLoader, stream)
    plain, _ = stream_outcome(PlainLoader, stream)
    assert repr(libyaml) == repr(plain)
    assert repr(ours) == repr(plain)
    assert taken is native
    single = [repr(single_outcome(cls, stream)[0]) for cls in (LocSafeLoader, LibyamlLoader, PlainLoader)]
    assert single[0] == single[1] == single[2]
    return ours


STREAMS = [
    ("", True), ("# only a comment\n", True), ("a\n", True), ("--- a\n--- b\n", True), ("--- a\n...\n--- b\n...\n", True),
    ("---\n---\n", True), ("---\n...\n", True), ("a: 1\n--- \nb: [1, 2]\n...\n", True),
    ("--- !!set {a}\n--- !!binary aGk=\n--- !!omap [b: 1]\n", True),
    ("a: 1\nb: 2\n---\nb: 3\na: 4\n", True), ("- x\n- y\n--- \n- z\n", True), ("--- x\n--- x\n", True),
    ("--- 1\n--- 1.0\n--- true\n", True), ("--- {a: }\n--- {a: 1}\n", True), ("a: 1\n...\n", True),
    ("--- >\n  x\n--- |\n  y\n", True),
    ("--- a\n...\n%YAML 1.1\n--- b\n", False), ("--- a\n--- b: c: d\n", False), ("--- a\n--- !!binary 'x\u00e9'\n", False),
    ("--- a\n--- !t x\n", False), ("--- a\n--- 2001-02-29\n", False), ("--- a\n--- [1, 2\n", False),
]


@pytest.mark.parametrize("text, native", STREAMS)
@pytest.mark.parametrize("form", ["str", "bytes"])
def test_streams_load_as_on_the_other_roads(text, native, form):
    assert_streams_alike(text if form == "str" else text.encode("utf-8"), native)


@pytest.mark.parametrize("text", [text for text, _ in STREAMS])
def test_load_all_without_container_gives_the_safe_loaders_documents(text):
    def documents(loader):
        try:
            return ("ok", typed(list(yaml.load_all(text, Loader=loader))))
        except Exception as error:  # noqa: BLE001 - the error itself is compared
            return ("error", type(error), str(error))

    assert documents(LocSafeLoader) == documents(yaml.SafeLoader)


def interrupted(loader_cls, text, after_first):
    """Reads the first document by get_data, then goes on in another way."""
    container = {}
    loader = loader_cls(text, locations=container, file_name="s.yaml")
    try:
        first = loader.get_data()
        rest, later = after_first(loader)
        return ("ok", typed([first] + rest), shape(container), shape(later))
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        return ("error", type(error), str(error), shape(container))
    finally:
        loader.dispose()


def by_nodes(loader):
    rest = []
    while loader.check_node():
        rest.append(loader.construct_document(loader.get_node()))
    return rest, {}


def by_single(loader):
    return [loader.get_single_data()], {}


def into_another_container(loader):
    loader._locations = {}
    rest = []
    while loader.check_data():
        rest.append(loader.get_data())
    return rest, loader._locations


def under_another_name(loader):
    loader._file = "t.yaml"
    rest = []
    while loader.check_data():
        rest.append(loader.get_data())
    return rest, {}


def with_strings_constructed_otherwise(loader):
    table = type(loader).yaml_constructors
    saved = table["tag:yaml.org,2002:str"]
    table["tag:yaml.org,2002:str"] = lambda loader, node: ("str", node.value)
    try:
        rest = []
        while loader.check_data():
            rest.append(loader.get_data())
        return rest, {}
    finally:
        table["tag:yaml.org,2002:str"] = saved


@pytest.mark.parametrize(
    "after_first", [by_nodes, by_single, into_another_container, under_another_name, with_strings_constructed_otherwise]
)
@pytest.mark.parametrize("text", ["a: 1\n--- [b]\n--- c\n", "a\n", "--- a\n--- b\n"])
def test_a_stream_left_midway_goes_on_as_on_the_plain_road(text, after_first):
    assert repr(interrupted(LocSafeLoader, text, after_first)) == repr(interrupted(PlainLoader, text, after_first))


def test_the_container_receives_each_documents_records_when_it_is_delivered():
    container = {}
    loader = LocSafeLoader("a: 1\n---\nb: 2\n", locations=container, file_name="s.yaml")
    try:
        assert loader.check_data()
        assert container == {}
        assert loader.get_data() == {"a": 1}
        assert list(container) == ["a"]
        assert loader.get_data() == {"b": 2}
        assert list(container) == ["a", "b"]
        assert loader.get_data() is None and not loader.check_data()
        assert isinstance(loader._libyaml.native, tuple)
    finally:
        loader.dispose()


@pytest.mark.parametrize("junk", [(), ("x",) * 7, ([], "2", None, None, None, None, None), None])
def test_a_stream_state_the_loader_did_not_make_is_not_followed(junk):
    loader = LocSafeLoader("--- a\n--- b\n", locations={})
    try:
        assert loader.get_data() == "a"
        loader._libyaml.native = junk
        rest = []
        while loader.check_data():
            rest.append(loader.get_data())
    finally:
        loader.dispose()
    # The libyaml composer, which has delivered nothing, reads the stream.
    assert rest == ["a", "b"]


def test_documents_changed_under_the_loader_are_refused():
    loader = LocSafeLoader("--- a\n--- b\n", locations={})
    try:
        assert loader.get_data() == "a"
        loader._libyaml.native[0][:] = ["b"]
        with pytest.raises(RuntimeError, match="changed"):
            loader.get_data()
    finally:
        loader.dispose()


# ---------------------------------------------------------------------------
# Generated documents and streams
# ---------------------------------------------------------------------------

words = st.sampled_from(["a", "b", "1", "1.0", "true", "~", "x y", "é", "'q'", "2001-12-14"])
base64_texts = st.sampled_from(["aGk=", "'aG k='", "aGVsbG8=", "''", "YQ==YQ==", "a", "aGk", "'\u00e9'", "\"a\\tGk=\""])
binary = base64_texts.map(lambda b: "!!binary " + b)
scalars = st.one_of(words, binary)


def collections(inner):
    pair = st.tuples(words, st.one_of(inner, st.just("")))
    pairs = st.lists(pair, max_size=3)
    mapping = pairs.map(lambda ps: "{" + ", ".join(f"{k}: {v}" for k, v in ps) + "}")
    sequence = st.lists(inner, max_size=3).map(lambda xs: "[" + ", ".join(xs) + "]")
    single_pairs = st.lists(st.one_of(pair.map(lambda p: f"{p[0]}: {p[1]}"), pair.map(lambda p: f"{{{p[0]}: {p[1]}}}"),
                                      mapping, inner), max_size=3).map(lambda xs: "[" + ", ".join(xs) + "]")
    return st.one_of(
        mapping, sequence,
        st.tuples(st.sampled_from(["!!set ", "!!map ", ""]), mapping).map("".join),
        st.tuples(st.sampled_from(["!!set ", "!!omap ", "!!pairs "]), st.lists(words, max_size=3))
        .map(lambda t: t[0] + "{" + ", ".join(t[1]) + "}"),
        st.tuples(st.sampled_from(["!!omap ", "!!pairs ", "!!seq "]), single_pairs).map("".join),
    )


flow = st.recursive(scalars, collections, max_leaves=8)


@st.composite
def block(draw, indent=0):
    """A block collection at `indent`: the tag to write before it (empty for
    none) and its lines."""
    pad = " " * indent
    kind = draw(st.sampled_from(["mapping", "sequence", "set", "omap"]))
    lines = []
    for _ in range(draw(st.integers(1, 3))):
        if kind == "set":
            lines.append(f"{pad}? {draw(words)}\n")
            continue
        head = {"mapping": f"{pad}{draw(words)}:", "sequence": f"{pad}-", "omap": f"{pad}- {draw(words)}:"}[kind]
        if indent < 6 and draw(st.booleans()):
            tag, body = draw(block(indent + 4 if kind == "omap" else indent + 2))
            lines.append(f"{head} {tag}\n{body}")
        else:
            lines.append(f"{head} {draw(flow)}\n")
    return {"set": "!!set", "omap": "!!omap"}.get(kind, ""), "".join(lines)


documents = block().map(lambda tb: (tb[0] + "\n" if tb[0] else "") + tb[1])


@st.composite
def streams(draw):
    docs = draw(st.lists(st.one_of(documents, flow.map(lambda f: f + "\n"), st.just("")), min_size=0, max_size=3))
    text = ""
    for i, doc in enumerate(docs):
        head = draw(st.sampled_from(["--- ", "---\n"] if i or not doc else ["", "--- ", "---\n"]))
        text += head + doc + draw(st.sampled_from(["", "...\n"]))
    return text


def read_by_libyaml(stream):
    return outcome(LibyamlLoader, stream)[1]


@settings(max_examples=300, derandomize=True, deadline=None, suppress_health_check=list(HealthCheck))
@given(text=documents, form=st.sampled_from(["str", "bytes"]))
def test_generated_documents_load_as_on_the_other_roads(text, form):
    stream = text if form == "str" else text.encode("utf-8")
    ours, taken = single_outcome(LocSafeLoader, stream)
    plain, _ = single_outcome(PlainLoader, stream)
    libyaml, _ = single_outcome(LibyamlLoader, stream)
    assert repr(ours) == repr(plain)
    assert repr(libyaml) == repr(plain)
    # Taken wherever libyaml reads the text and the load succeeds.
    assert taken is (ours[0] == "ok" and read_by_libyaml(stream)), text


@settings(max_examples=300, derandomize=True, deadline=None, suppress_health_check=list(HealthCheck))
@given(text=streams(), form=st.sampled_from(["str", "bytes"]))
def test_generated_streams_load_as_on_the_other_roads(text, form):
    stream = text if form == "str" else text.encode("utf-8")
    ours, taken = stream_outcome(LocSafeLoader, stream)
    plain, _ = stream_outcome(PlainLoader, stream)
    libyaml, _ = stream_outcome(LibyamlLoader, stream)
    assert repr(ours) == repr(plain)
    assert repr(libyaml) == repr(plain)
    single = [repr(single_outcome(cls, stream)[0]) for cls in (LocSafeLoader, LibyamlLoader, PlainLoader)]
    assert single[0] == single[1] == single[2]
    # Taken wherever libyaml reads the text and the load succeeds.
    assert taken is (ours[0] == "ok" and read_by_libyaml(stream)), text


# ---------------------------------------------------------------------------
# Tags and streams with anchors, aliases and merge keys
# ---------------------------------------------------------------------------

# The node-graph build makes these tagged nodes as the constructor makes
# them wherever an alias or a merge key reaches them: data, sharing, error
# and the whole tree, records shared included.
TAGS_IN_GRAPHS_TAKEN = {
    "set-aliased": "s: &s !!set {a, b}\nt: *s\nu: [*s]\n",
    "set-value-aliased": "s: !!set {a: &v [1]}\nt: *v\n",
    "set-key-aliased": "k: &k x\ns: !!set {*k , y}\n",
    "set-merged-into": "s: !!set {<<: {a: 1}, b}\n",
    "set-merge-source": "s: &s !!set {a, b}\nm: {<<: *s, c: 1}\n",
    "set-recursive-value": "&s !!set {a: *s}\n",
    "set-in-itself-through-list": "&l [!!set {a: *l}]\n",
    "omap-alias-values": "x: &x 1\no: !!omap [a: *x, b: *x]\n",
    "omap-alias-value-collection": "x: &x {c: [1]}\no: !!omap [a: *x]\np: *x\n",
    "omap-alias-key": "k: &k a\no: !!omap [*k : 1]\n",
    "omap-aliased": "o: &o !!omap [a: 1]\np: [*o, *o]\n",
    "omap-recursive": "&o !!omap [a: *o]\n",
    "omap-element-alias": "e: &e {a: 1}\no: !!omap [*e]\n",
    "omap-element-anchored-reached-later": "o: !!omap [&e {a: }]\nm: *e\n",
    "omap-element-tagged-unanchored": "o: !!omap [!t {a: 1}]\nx: &x 1\n",
    "omap-element-reached-first": "e: &e {a: 1}\no: !!omap [*e, *e]\n",
    "pairs-merge-source": "p: &p !!pairs [a: 1, b: 2]\nm: {<<: *p}\n",
    "pairs-element-flattened-first": "x: [&p !!pairs [{<<: {a: 1}}]]\nq: {<<: *p}\n",
    "pairs-value-key-flattened-first": "x: [&p !!pairs [{=: 1}]]\nq: {<<: *p}\n",
    "pairs-inline-merge-source": "m: {<<: !!pairs [a: 1], b: 2}\n",
    "binary-aliased": "b: &b !!binary aGk=\nc: [*b, *b]\n",
    "binary-alias-key": "k: &k !!binary aGk=\nm: {*k : 1}\n",
    "binary-merged": "b: &b {k: !!binary aGk=}\nm: {<<: *b, z: 1}\n",
    "binary-in-set-merged": "b: &b !!set {!!binary aGk=}\nm: {<<: *b}\n",
    "block-mixture": "base: &base\n  k: !!binary aGk=\n  s: !!set\n    ? a\nd:\n  <<: *base\n  o: !!omap\n  - a: *base\n",
}

TAGS_IN_GRAPHS_LEFT = {
    # The pairs' constructor reads its elements unflattened: a merge or
    # "=" key there is a node nothing constructs.
    "pairs-element-merge-filled-first": "p: &p !!pairs [{<<: {a: 1}}]\nq: {<<: *p}\n",
    "omap-element-value-key": "o: !!omap [{=: 1}]\n",
    "omap-element-value-key-in-graph": "x: &x 1\no: !!omap [{=: 1}]\n",
    "omap-element-merge": "x: &x {a: 1}\no: !!omap [{<<: *x}]\n",
    # A list of pairs merged as one of several sources is a sequence where
    # a mapping must stand.
    "pairs-in-merge-list": "p: &p !!pairs [a: 1]\nq: &q {a: 2, c: 3}\nm: {<<: [*q, *p]}\n",
    "pairs-merge-source-with-scalar": "p: &p !!pairs [a: 1, b]\nm: {<<: *p}\n",
    "omap-element-alias-to-list": "e: &e [a]\no: !!omap [*e]\n",
    "omap-element-alias-to-scalar": "e: &e a\no: !!omap [*e]\n",
    "omap-element-alias-two-pairs": "e: &e {a: 1, b: 2}\no: !!omap [*e]\n",
    "omap-element-anchored-tagged": "o: !!omap [&e !t {a: 1}]\n",
    "set-alias-key": "s: &s !!set {a}\nm: {*s : 1}\n",
    "omap-as-mapping-alias": "x: &x 1\no: !!omap {a: *x}\n",
    "set-of-sequence-alias": "x: &x 1\ns: !!set [*x]\n",
    "binary-bad-aliased": "b: &b !!binary aGVsbG8\nc: *b\n",
    "binary-non-ascii-merged": "b: &b {k: !!binary 'aGk=\u00e9'}\nm: {<<: *b}\n",
}


@pytest.mark.parametrize("text", TAGS_IN_GRAPHS_TAKEN.values(), ids=TAGS_IN_GRAPHS_TAKEN.keys())
def test_tagged_nodes_with_aliases_and_merges_take_the_native_road(text):
    assert_roads_alike(text, native=True)


@pytest.mark.parametrize("text", TAGS_IN_GRAPHS_LEFT.values(), ids=TAGS_IN_GRAPHS_LEFT.keys())
def test_tagged_nodes_the_constructor_refuses_in_a_graph_are_left(text):
    assert_roads_alike(text, native=False)


@pytest.mark.parametrize(
    "text, same",
    [
        ("s: &s !!set {a}\nt: *s\nu: [*s]\n", [("s",), ("t",), ("u", 0)]),
        ("x: &x [1]\no: !!omap [a: *x, b: *x]\n", [("x",), ("o", 0, 1), ("o", 1, 1)]),
        ("o: &o !!pairs [a: 1]\np: [*o]\n", [("o",), ("p", 0)]),
        ("b: &b !!binary aGk=\nc: [*b]\nd: {<<: {k: *b}}\n", [("b",), ("c", 0), ("d", "k")]),
        ("&o !!omap [a: *o]\n", [(), (0, 1)]),
    ],
    ids=["set", "omap-values", "pairs", "binary", "omap-in-itself"],
)
def test_an_alias_to_a_tagged_node_is_its_object(text, same):
    assert_natively_one_object(text, same)


def assert_stream_roads_alike(text, native):
    """Document by document, every road gives the same data with the same
    sharing, the same error and the same tree with its sharing."""
    ours, taken = full_outcome(LocSafeLoader, text, read_documents_noting)
    plain, _ = full_outcome(PlainLoader, text, read_documents_noting)
    libyaml, _ = full_outcome(LibyamlLoader, text, read_documents_noting)
    assert ours == plain
    assert libyaml == plain
    assert taken is native


GRAPH_STREAMS = [
    ("--- {a: &x 1, b: *x}\n--- {c: &x 2, d: *x}\n--- plain\n", True),
    ("--- {b: &b {x: 1}, m: {<<: *b}}\n--- !!set {a}\n--- !!omap [a: &v [1], b: *v]\n", True),
    ("--- x\n--- &s !!set {a}\n--- [1]\n", True),
    ("--- &r [*r]\n--- 2\n", True),
    ("--- a\n--- b\n--- {c: &c [1], d: *c}\n", True),
    ("--- {<<: {a: !!binary aGk=}}\n...\n--- !!pairs [a: 1]\n", True),
    # Anchors are the document's own: an earlier document's is undefined.
    ("--- &a {x: 1}\n--- {<<: *a}\n", False),
    ("--- a\n--- &a {x: 1}\n--- {y: *a}\n", False),
    ("--- &a {x: 1}\n--- &a {y: 2}\n--- {<<: *a}\n", False),
    ("--- {a: &x 1}\n--- [*x]\n", False),
    ("--- {a: &x 1, b: *x}\n--- !t x\n", False),
    ("--- {a: &x 1, b: *x}\n--- {c: 0b_}\n", False),
    ("--- &x a\n--- !!omap [{=: *x}]\n", False),
]


@pytest.mark.parametrize("text, native", GRAPH_STREAMS)
@pytest.mark.parametrize("form", ["str", "bytes"])
def test_streams_with_anchors_and_merges_load_as_on_the_other_roads(text, native, form):
    assert_stream_roads_alike(text if form == "str" else text.encode("utf-8"), native)
    assert_streams_alike(text if form == "str" else text.encode("utf-8"), native)
