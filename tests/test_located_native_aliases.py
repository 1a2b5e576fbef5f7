"""The located loader's native road on anchors, aliases and merge keys: the
same data (objects shared where an alias shares them, containers that hold
themselves), the same error, and the same location tree, records shared
where the other roads share them, as the libyaml and the plain roads give."""

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from test_located_exact import LibyamlLoader, PlainLoader, read_single, typed
from test_located_native import native_on, stock_resolver  # noqa: F401 - fixtures
from vandra.utils.locations import Location, LocSafeLoader

pytestmark = pytest.mark.skipif(LocSafeLoader._native_road is None, reason="built without the native road")


def sharing(root):
    """Which containers and scalars of the data are one object: for each
    value reached, depth first, the index of its first reach."""
    seen, order = {}, []

    def walk(value):
        if id(value) in seen:
            order.append(seen[id(value)])
            return
        seen[id(value)] = len(seen)
        order.append(seen[id(value)])
        if isinstance(value, (dict, list, tuple, set)):
            for item in value.values() if isinstance(value, dict) else value:
                walk(item)

    walk(root)
    return order


def tree_of(container):
    """The whole location tree, positions and classes included, in order;
    a record reached again (a record may even hold itself) is given by the
    index of its first reach."""
    seen = {}

    def walk(record):
        if id(record) in seen:
            return ("again", seen[id(record)])
        seen[id(record)] = len(seen)
        head = (type(record).__name__, record.file, record.line, record.column)
        return head + (tuple((key, walk(child)) for key, child in record.items()),)

    return tuple((key, walk(record)) for key, record in container.items())


def full_outcome(loader_cls, text, read=read_single):
    """The data with its sharing, or the error; the tree with its sharing;
    whether the native road took the load (by `read(loader, note)`)."""
    container, note = {}, {}
    loader = loader_cls(text, locations=container, file_name="s.yaml")
    try:
        data = read(loader, note)
        result = ("ok", typed(data), sharing(data))
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        result = ("error", type(error), str(error))
    finally:
        loader.dispose()
    return repr((result, tree_of(container))), note.get("native", False)


def assert_roads_alike(text, native):
    ours, taken = full_outcome(LocSafeLoader, text)
    plain, _ = full_outcome(PlainLoader, text)
    libyaml, _ = full_outcome(LibyamlLoader, text)
    assert ours == plain
    assert libyaml == plain
    assert taken is native


TAKEN = {
    "scalar-alias": "a: &x 1\nb: *x\n",
    "string-alias": "a: &x hello\nb: [*x, *x]\n",
    "mapping-alias": "a: &x {b: 1}\nc: *x\n",
    "block-mapping-alias": "a: &x\n  b: 1\n  c: [2]\nd: *x\ne:\n  - *x\n",
    "sequence-alias": "a: &l [1, 2]\nb: *l\nc: [*l, *l]\n",
    "anchored-root": "&r {a: 1}\n",
    "anchored-root-scalar": "&r x\n",
    "anchor-without-alias": "a: &x 1\nb: &y [2]\n",
    "alias-key": "a: &k x\n*k : 1\n",
    "anchored-key": "&k a: 1\nb: {*k : 2}\n",
    "anchored-key-twice": "&k a: 1\nb:\n  *k : 2\nc:\n  *k : 3\n",
    "alias-key-in-flow": "- &k a\n- {*k : 1, b: *k}\n",
    "alias-at-depth": "a: {b: {c: &x [1, {d: 2}]}}\ne: *x\nf: [[*x]]\n",
    "alias-before-anchor-depth": "x: [[[&m {a: 1}]]]\ny: *m\n",
    "recursive-sequence": "&a [*a]\n",
    "recursive-sequence-tail": "&a [1, *a]\n",
    "recursive-mapping": "&a {x: *a}\n",
    "recursive-mapping-more": "&a {x: *a, y: 1}\n",
    "recursive-nested": "a: &a\n  b: [*a, {c: *a}]\n",
    "recursive-sequence-head": "&a [*a, 1]\n",
    "key-in-its-own-value": "&k a: [*k]\n",
    "merge-itself-with-alias-key": "&k a: &m\n  <<: *m\n  *k : 1\n",
    "mutual": "a: &a [&b {x: *a}]\nb: *b\n",
    "merge-alias": "base: &b {x: 1}\nd:\n  <<: *b\n  y: 2\n",
    "merge-direct-wins": "base: &b {x: 1, y: 1}\nd:\n  y: 2\n  <<: *b\n  z: 3\n",
    "merge-sequence": "a: &a {k: 1}\nb: &b {k: 2, j: 3}\nc: {<<: [*a, *b], k: 0}\n",
    "merge-sequence-order": "a: &a {p: 1, q: 1}\nb: &b {q: 2, r: 2}\nc: &c {r: 3, p: 3}\nd:\n  <<: [*a, *b, *c]\n",
    "merge-inline": "d:\n  <<: {a: 1, b: {c: 2}}\n  z: 0\n",
    "merge-inline-sequence": "d: {<<: [{a: 1}, {a: 2, b: 3}], c: 4}\n",
    "merge-in-flow": "b: &b {x: 1}\nd: {<<: *b, y: 2}\n",
    "merge-nested": "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc:\n  <<: *b\n  z: 3\n",
    "merge-nested-unreached": "c:\n  <<: {<<: {x: 1}, y: 2}\n",
    "merge-twice-last-wins": "a: &a {x: 1}\nb: &b {y: 2}\nc:\n  <<: *a\n  <<: *b\n",
    "merge-twice-first-never-checked": "b: &b {y: 2}\nc:\n  <<: 1\n  <<: *b\n",
    "merge-same-twice": "a: &a {x: 1}\nc: {<<: [*a, *a]}\n",
    "merge-shared-source": "a: &a {x: 1}\nb: &b {<<: *a}\nc: &c {<<: *a, y: 1}\nd: {<<: [*b, *c]}\n",
    "merge-itself": "&a {x: 1, <<: *a}\n",
    "merge-chain": "- &a {x: 1}\n- &b {<<: *a, y: 2}\n- {<<: [*b, *a]}\n",
    "merge-cycle": "&a {x: 1, <<: &b {y: 2, <<: *a}}\n",
    "merge-then-aliased": "t: &t {<<: {a: 1}, b: 2}\nu: *t\n",
    "merged-empty-flow-value": "t: &t {<<: {a: }}\nu: *t\n",
    "merged-block-target": "t: &t\n  <<: {a: }\nu: *t\n",
    "merge-equal-keys": "a: &a {1: x, true: y}\nb: {<<: *a, 1.0: z}\n",
    "merge-in-sequence": "- &a {x: 1}\n- <<: *a\n  y: 2\n",
    "value-key": "=: 1\n",
    "value-key-nested": "a: {=: 1, b: 2}\n",
    "value-key-merged": "a: &a {=: 1}\nb: {<<: *a, c: 2}\n",
    "empty-flow-values": "a: &a {x: , y: }\nb: *a\nc: {<<: *a}\n",
    "empty-flow-value-merged-first": "x: [[[&m {a: }]]]\nt: {<<: *m}\n",
    "empty-flow-value-anchored": "{a: &e , b: *e}\n",
}


@pytest.mark.parametrize("text", TAKEN.values(), ids=TAKEN.keys())
def test_anchors_aliases_and_merges_take_the_native_road(text):
    assert_roads_alike(text, native=True)


LEFT = {
    "undefined-alias": "a: *x\n",
    "alias-before-anchor": "a: *x\nb: &x 1\n",
    "duplicate-anchor": "a: &x 1\nb: &x 2\nc: *x\n",
    "duplicate-anchor-inside": "a: &x [&x 1]\n",
    "merge-scalar": "a: &a 1\nb: {<<: *a}\n",
    "merge-empty": "b:\n  <<:\n",
    "merge-sequence-of-scalars": "a: &a [1]\nb:\n  <<: *a\n",
    "merge-sequence-with-a-scalar": "a: &a {x: 1}\nb: {<<: [*a, 2]}\n",
    "merge-sequence-with-a-sequence": "a: &a {x: 1}\nb: {<<: [*a, [x]]}\n",
    "merge-as-value": "a: <<\n",
    "merge-as-element": "- <<\n",
    "merge-anchored-key": "&m <<: {a: 1}\n",
    "merge-tagged-key": "!!merge <<: {a: 1}\n",
    "value-as-value": "a: =\n",
    "value-as-element": "[=]\n",
    "value-anchored-key": "&v =: 1\nb: *v\n",
    "sequence-key": "[a, b]: c\n",
    "mapping-key": "{a: 1}: c\n",
    "alias-of-sequence-key": "a: &l [1]\n*l : c\n",
    "alias-of-mapping-key": "a: &m {b: 1}\n? *m\n: c\n",
    "recursive-key": "&a {*a : 1}\n",
    # A chain of merges resolved in one go, each source left unresolved
    # where it stands (a merge key that a later one replaces).
    "merge-deep": "a0: &a0 {x: 0}\n" + "".join(f"d{i}: {{<<: &a{i} {{<<: *a{i - 1}}}, <<: {{}}}}\n" for i in range(1, 120))
                  + "z: {<<: *a119}\n",
    "failing-value-in-merge": "a: &a {x: 0b_}\nb: {<<: *a}\n",
    "tag-on-alias-target": "a: &x !t 1\nb: *x\n",
    "second-document": "a: &x 1\n--- *x\n",
}


@pytest.mark.parametrize("text", LEFT.values(), ids=LEFT.keys())
def test_what_the_native_road_leaves_is_the_other_roads(text):
    assert_roads_alike(text, native=False)


# Empty flow values that libyaml marks where the token after them starts,
# and whose key's end mark does not lead to the ':' before them: after an
# alias key the key's node is the anchored one, elsewhere in the text; and
# the pairs of a merged flow mapping are flattened into the merging mapping
# without their own mapping being constructed.
MARKED_AS_LIBYAML_DOES = {
    "after-alias-key": "- &a k\n- {*a : , b: }\n",
    "through-block-merge": "x:\n- - - &t\n      <<: {a: }\n    - *t\ns: {<<: *t}\n",
}

AFTER_ALIAS_KEY = {
    "anchored-in-the-same-mapping": "{&a k : , *a : }\n",
    "at-the-end": "- &a k\n- {b: 1, *a : }\n",
    "at-the-end-without-blank": "- &a k\n- {b: 1, *a :}\n",
    "nested": "- &a k\n- {x: {y: {*a : }}}\n",
    "several": "- &a k\n- &b j\n- {*a : , *b :   , c: }\n",
    "after-an-alias-value": "- &a k\n- &b j\n- {c: *b, *a : }\n",
    "multi-line": "- &a k\n- {c: 1,\n   *a :\n   ,\n   d: }\n",
    "comments-between": "- &a k\n- {*a # c: d\n   : # e\n  }\n",
    "key-on-its-own-line": "- &a k\n- {\n  *a\n  : , d: 2}\n",
    "explicit-key": "- &a k\n- {? *a : }\n",
    "pair-in-a-sequence": "- &a k\n- [*a : , b]\n",
    "merged": "- &a k\n- &m {*a : }\n- {<<: *m}\n",
    "merged-inline": "- &a k\n- x:\n    <<: {*a : }\n",
}

THROUGH_MERGE = {
    "inline": "x:\n  <<: {a: , b: 1}\n",
    "inline-after-an-alias-reach": "x:\n- - - &t\n      <<: {a: , b:\n   }\n    - *t\ns: {<<: *t}\n",
    "sequence-of-inline": "x:\n- - - &t\n      <<: [{a: }, {b: 1}, {c:   }]\n    - *t\ns: {<<: *t}\n",
    "nested-merges": "x:\n- - - &t\n      <<: {<<: {a: }, b: }\n    - *t\ns: {<<: *t}\n",
    "nested-in-a-sequence": "x:\n- - - &t\n      <<: [{<<: [{a: }]}]\n    - *t\ns: {<<: *t}\n",
    "via-alias": "m: &m {a: , b: }\nx:\n- - - &t\n      <<: *m\n    - *t\ns: {<<: *t}\n",
    "via-alias-of-block": "m: &m\n  <<: {a: }\nx:\n- - - &t\n      <<: *m\n    - *t\ns: {<<: *t}\n",
    "flow-target": "x:\n- - - &t {<<: {a: }, c: 1}\n    - *t\ns: {<<: *t}\n",
    "with-comment": "x:\n  <<: {a: # c\n     }\n",
    "merging-itself": "&t\n<<: {a: , <<: *t}\nb: 1\n",
    "merged-twice": "a: &a {x: }\nb:\n  <<: [*a, *a]\nc:\n  <<: *a\n",
}


@pytest.mark.parametrize("text", MARKED_AS_LIBYAML_DOES.values(), ids=MARKED_AS_LIBYAML_DOES.keys())
def test_empty_flow_values_are_marked_where_the_plain_road_marks_them(text):
    ours, taken = full_outcome(LocSafeLoader, text)
    plain, _ = full_outcome(PlainLoader, text)
    assert ours == plain
    assert taken


@pytest.mark.parametrize("text", MARKED_AS_LIBYAML_DOES.values(), ids=MARKED_AS_LIBYAML_DOES.keys())
def test_the_libyaml_road_marks_them_there_too(text):
    assert full_outcome(LibyamlLoader, text) == full_outcome(PlainLoader, text)


@pytest.mark.parametrize("text", AFTER_ALIAS_KEY.values(), ids=AFTER_ALIAS_KEY.keys())
def test_the_libyaml_road_marks_empty_values_after_alias_keys_as_the_plain_road(text):
    assert full_outcome(LibyamlLoader, text) == full_outcome(PlainLoader, text)


def libyaml_road_kept(text):
    """Whether a load with the native road off ends on libyaml's nodes."""
    loader = LibyamlLoader(text, locations={})
    try:
        loader.get_single_data()
        return loader._libyaml is not None
    finally:
        loader.dispose()


@pytest.mark.parametrize("text", THROUGH_MERGE.values(), ids=THROUGH_MERGE.keys())
def test_the_libyaml_road_marks_merged_empty_flow_values_itself(text):
    assert full_outcome(LibyamlLoader, text) == full_outcome(PlainLoader, text)
    assert libyaml_road_kept(text)


def assert_natively_one_object(text, same):
    """Loads `text` on the native road and checks that the values at the
    key paths in `same` are one object."""
    loader = LocSafeLoader(text, locations={})
    try:
        data = loader.get_single_data()
    finally:
        loader.dispose()
    assert loader._libyaml is None

    def at(path):
        value = data
        for step in path:
            value = value[step]
        return value

    first = at(same[0])
    assert all(at(path) is first for path in same[1:])


@pytest.mark.parametrize(
    "text, same",
    [
        ("a: &x 1000000000000\nb: *x\n", [("a",), ("b",)]),
        ("a: &x hello\nb: [*x]\n", [("a",), ("b", 0)]),
        ("a: &x {b: 1}\nc: [*x]\nd: {e: *x}\n", [("a",), ("c", 0), ("d", "e")]),
        ("a: &x [1]\nb: *x\n", [("a",), ("b",)]),
        ("&a [*a, [*a]]\n", [(), (0,), (1, 0)]),
        ("&a {x: *a, y: {z: *a}}\n", [(), ("x",), ("y", "z")]),
        ("a: &a {x: [1]}\nb: {<<: *a}\n", [("a", "x"), ("b", "x")]),
    ],
    ids=["int", "str", "mapping", "sequence", "list-in-itself", "dict-in-itself", "merged-value"],
)
def test_an_alias_is_the_anchors_object(text, same):
    assert_natively_one_object(text, same)


def test_a_key_given_by_alias_is_the_anchors_str():
    data = yaml.load("a: &k name\nb: {*k : 1}\n", Loader=LocSafeLoader)
    assert next(iter(data["b"])) is data["a"]


def test_records_are_shared_as_on_the_other_roads():
    text = "&k a: 1\nb:\n  *k : 2\n"
    trees = []
    for cls in (LocSafeLoader, LibyamlLoader):
        tree = {}
        loader = cls(text, locations=tree, file_name="f")
        try:
            loader.get_single_data()
        finally:
            loader.dispose()
        trees.append(tree)
    for tree in trees:
        assert isinstance(tree["a"], Location)
        assert tree["b"]["a"] is tree["a"]


def test_without_container_the_data_are_the_safe_loaders():
    text = "base: &b {x: 1, y: [2]}\nd:\n  <<: *b\n  y: 3\ne: *b\n"
    loader = LocSafeLoader(text)
    try:
        data = loader.get_single_data()
    finally:
        loader.dispose()
    assert loader._libyaml is None
    assert data == yaml.safe_load(text)
    assert data["e"] is data["base"]
    assert data["d"]["x"] == 1 and data["d"]["y"] == 3


# ---------------------------------------------------------------------------
# Generated documents with anchors, aliases and merge keys
# ---------------------------------------------------------------------------

SCALARS = ["1", "x", "yes", "~", "1.5", "0x1F", "'q'", "2001-12-14", "é"]
# Errors of the other roads, values the native road leaves to them, and
# base64 text the decoder takes and refuses.
RARE_SCALARS = ["=", "<<", "0b_", "!!binary aGk=", "!!binary 'aG k='", "!!binary aGVsbG8", "!!binary ''"]
KEYS = ["a", "b", "c", "1", "true", "1.0", "="]


@st.composite
def documents(draw):
    anchors = {}  # name: "scalar", "sequence", "pairs" or "mapping", in document order

    def anchor(kind):
        if not draw(st.integers(0, 3)) == 0:
            return ""
        if anchors and draw(st.integers(0, 150)) == 0:
            name = draw(st.sampled_from(sorted(anchors)))  # defined twice
        else:
            name = f"n{len(anchors)}"
        anchors[name] = kind
        return f"&{name} "

    def alias(kinds, otherwise):
        names = [name for name, kind in anchors.items() if kind in kinds]
        if not names:
            return otherwise()
        if draw(st.integers(0, 150)) == 0:
            return "*undefined"
        return "*" + draw(st.sampled_from(names))

    def scalar(empty=True):
        if draw(st.integers(0, 10)) == 0:
            choices = RARE_SCALARS
        else:
            choices = SCALARS + [""] if empty else SCALARS
        return anchor("scalar") + draw(st.sampled_from(choices))

    def key():
        def plain():
            return anchor("scalar") + draw(st.sampled_from(KEYS))

        if draw(st.integers(0, 3)) == 0:
            return alias(("scalar",) if draw(st.integers(0, 20)) else ("scalar", "mapping"), plain) + " "
        return plain()

    def merge_value(depth):
        def inline():
            return flow(depth + 1, mapping=True)

        choice = draw(st.integers(0, 5))
        if choice <= 2:
            # A list of pairs is a sequence of mappings to merge from.
            return alias(("mapping", "pairs") if draw(st.integers(0, 20)) else ("mapping", "scalar"), inline)
        if choice <= 4:
            return "[" + ", ".join(alias(("mapping",), inline) if draw(st.booleans()) else inline()
                                   for _ in range(draw(st.integers(1, 3)))) + "]"
        return inline()

    def pair(depth):
        """An element of a list of pairs: mostly one pair, else what the
        constructor refuses there (or takes once something merged it)."""
        choice = draw(st.integers(0, 9))
        if choice == 0:
            return alias(("mapping",), lambda: "{" + key() + ": " + flow(depth + 1) + "}")
        if choice == 1:
            return draw(st.sampled_from(["{<<: " + merge_value(depth) + "}", "{=: 1}", "[a]", "x", "{a: 1, b: 2}"]))
        return anchor("mapping") + "{" + key() + ": " + flow(depth + 1) + "}"

    def flow(depth, mapping=None, element=False):
        kind = draw(st.sampled_from(["scalar", "alias", "sequence", "mapping"])) if mapping is None else "mapping"
        if depth > 3 and mapping is None:
            kind = draw(st.sampled_from(["scalar", "alias"]))
        if kind == "scalar":
            return scalar(empty=not element)
        if kind == "alias":
            return alias(("scalar", "sequence", "pairs", "mapping"), lambda: scalar(empty=not element))
        if kind == "sequence":
            if draw(st.integers(0, 3)) == 0:
                head = anchor("pairs") + draw(st.sampled_from(["!!omap ", "!!pairs "]))
                return head + "[" + ", ".join(pair(depth) for _ in range(draw(st.integers(0, 3)))) + "]"
            head = anchor("sequence")
            return head + "[" + ", ".join(flow(depth + 1, element=True) for _ in range(draw(st.integers(0, 3)))) + "]"
        head = anchor("mapping") + ("!!set " if draw(st.integers(0, 5)) == 0 else "")
        pairs = []
        for _ in range(draw(st.integers(0, 3))):
            if draw(st.integers(0, 4)) == 0:
                pairs.append("<<: " + merge_value(depth))
            else:
                pairs.append(key() + ": " + flow(depth + 1))
        return head + "{" + ", ".join(pairs) + "}"

    def block(indent, depth):
        pad = " " * indent
        lines = []
        for _ in range(draw(st.integers(1, 4))):
            if draw(st.integers(0, 4)) == 0:
                lines.append(f"{pad}<<: {merge_value(depth)}\n")
                continue
            head = pad + key() + ":"
            if depth < 3 and draw(st.integers(0, 3)) == 0:
                lines.append(f"{head} {anchor('mapping')}\n".replace(" \n", "\n") + block(indent + 2, depth + 1))
            else:
                lines.append(f"{head} {flow(depth + 1)}\n")
        return "".join(lines)

    return block(0, 0)


@settings(max_examples=400, derandomize=True, deadline=None, suppress_health_check=list(HealthCheck))
@given(text=documents())
def test_generated_documents_load_as_on_the_other_roads(text):
    ours, _ = full_outcome(LocSafeLoader, text)
    plain, _ = full_outcome(PlainLoader, text)
    libyaml, _ = full_outcome(LibyamlLoader, text)
    assert ours == plain
    assert libyaml == plain


# ---------------------------------------------------------------------------
# Generated empty flow values after alias keys and in merged mappings
# ---------------------------------------------------------------------------

GAPS = ["", " ", "  ", "\n   ", " # c: d\n   ", "\n   # e\n   "]
KEY_GAPS = ["", " ", "  "]  # a simple key ends on its own line


@st.composite
def empty_flow_value_documents(draw):
    """A block list whose items are flow mappings with empty values after
    alias keys, plain keys and anchored keys, and mappings that merge such
    flow mappings (inline, in a list, nested, through an alias), reached in
    a drawn order."""
    keys = ["k0", "k1"]
    mappings = []
    items = ["- &k0 k0\n", "- &k1 k1\n"]

    def flow_mapping(depth):
        pairs = []
        for _ in range(draw(st.integers(1, 3))):
            kind = draw(st.sampled_from(["alias", "alias", "plain", "anchored", "merge"]))
            if kind == "merge" and depth < 2:
                pairs.append("<<: " + merge_value(depth + 1))
                continue
            if kind == "alias":
                key = "*" + draw(st.sampled_from(keys)) + " "
            elif kind == "anchored":
                keys.append(f"k{len(keys)}")
                key = f"&{keys[-1]} x{len(keys)}"
            else:
                key = draw(st.sampled_from(["a", "b", "'q'"]))
            value = draw(st.sampled_from(["", "", "1", "*k0"]))
            pairs.append(key + draw(st.sampled_from(KEY_GAPS)) + ":" + draw(st.sampled_from(GAPS)) + value)
        return "{" + ", ".join(pairs) + draw(st.sampled_from(GAPS)) + "}"

    def merge_value(depth):
        choice = draw(st.integers(0, 2))
        if choice == 0 and mappings:
            return "*" + draw(st.sampled_from(mappings))
        if choice == 1:
            return "[" + ", ".join(flow_mapping(depth) for _ in range(draw(st.integers(1, 2)))) + "]"
        return flow_mapping(depth)

    for _ in range(draw(st.integers(1, 4))):
        if draw(st.booleans()):
            items.append("- " + flow_mapping(0) + "\n")
            continue
        name = f"m{len(mappings)}"
        inner = f"      &{name}\n      <<: {merge_value(0).replace(chr(10), chr(10) + '    ')}\n      z: 1\n"
        mappings.append(name)
        items.append(f"- - - {inner.lstrip()}" + (f"    - *{name}\n" if draw(st.booleans()) else ""))
        reaches = draw(st.permutations([f"- [*{name}]\n", f"- {{<<: *{name}}}\n", f"- x: *{name}\n"]))
        items.extend(reaches[: draw(st.integers(0, 3))])
    return "".join(items)


@settings(max_examples=300, derandomize=True, deadline=None, suppress_health_check=list(HealthCheck))
@given(text=empty_flow_value_documents())
def test_generated_empty_flow_values_load_as_on_the_plain_road(text):
    plain, _ = full_outcome(PlainLoader, text)
    assert full_outcome(LibyamlLoader, text)[0] == plain
    assert full_outcome(LocSafeLoader, text)[0] == plain


@st.composite
def streams(draw):
    """Documents with anchors of their own, now and then one that refers
    to an anchor of an earlier document."""
    text = ""
    for _ in range(draw(st.integers(1, 3))):
        text += "---\n" + draw(documents())
        if draw(st.integers(0, 6)) == 0:
            text += "--- *n0\n"
    return text


def read_documents_noting(loader, note):
    data = []
    while loader.check_data():
        data.append(loader.get_data())
    note["native"] = isinstance(getattr(loader._libyaml, "native", None), tuple)
    return data


@settings(max_examples=200, derandomize=True, deadline=None, suppress_health_check=list(HealthCheck))
@given(text=streams())
def test_generated_streams_load_as_on_the_other_roads(text):
    ours, taken = full_outcome(LocSafeLoader, text, read_documents_noting)
    plain, _ = full_outcome(PlainLoader, text, read_documents_noting)
    libyaml, _ = full_outcome(LibyamlLoader, text, read_documents_noting)
    assert ours == plain
    assert libyaml == plain
    # A stream the other roads refuse is never the native road's.
    assert ours.startswith("(('ok'") or not taken, text
