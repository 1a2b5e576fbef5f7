"""The located loader reads through libyaml where it can, natively or
through PyYAML's libyaml parser: whatever road it takes, a caller gets what
the plain road gives (data, error class and text, every record of the
location tree)."""

import io

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from location_trees import shape
from vandra.utils.locations import Location, LocSafeLoader

pytestmark = pytest.mark.skipif(not yaml.__with_libyaml__, reason="PyYAML without libyaml")


class PlainLoader(LocSafeLoader):
    """Overrides a scanner method, so it always reads with the plain parser."""

    def get_token(self):
        return super().get_token()


class LibyamlLoader(LocSafeLoader):
    """The native road forced off: libyaml's parser with PyYAML's constructor."""

    _native_road = False


class NativeLoader(LocSafeLoader):
    """The native road turned on (where this build has it)."""

    _native_road = LocSafeLoader._native_road is not None


def typed(data, seen=None):
    """The data with the class of every value, so that '' and None differ."""
    seen = set() if seen is None else seen
    if id(data) in seen:
        return "<cycle>"
    if isinstance(data, dict):
        seen = seen | {id(data)}
        return ("dict", tuple((typed(k, seen), typed(v, seen)) for k, v in data.items()))
    if isinstance(data, (list, tuple)):
        seen = seen | {id(data)}
        return (type(data).__name__, tuple(typed(v, seen) for v in data))
    return (type(data).__name__, repr(data))


def load_outcome(loader_cls, stream, read):
    """The data (or error) and location tree of a load by `read(loader, note)`,
    and what `read` noted on the way."""
    container = {}
    if callable(stream):
        stream = stream()
    loader = None
    note = {}
    try:
        loader = loader_cls(stream, locations=container, file_name="s.yaml")
        result = ("ok", typed(read(loader, note)), shape(container))
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        result = ("error", type(error), str(error), shape(container))
    finally:
        if loader is not None:
            loader.dispose()
    return result, note


def read_documents(loader, note):
    note["road"] = loader._libyaml is not None
    data = []
    while loader.check_data():
        data.append(loader.get_data())
    return data


def read_single(loader, note):
    composer = loader._libyaml
    data = loader.get_single_data()
    # The native road leaves the libyaml composer unused and let go.
    note["native"] = composer is not None and loader._libyaml is None and composer.delivered == 0
    return data


def outcome(loader_cls, stream):
    """Every document of a load, and whether it went through libyaml."""
    result, note = load_outcome(loader_cls, stream, read_documents)
    return result, note.get("road")


def single_outcome(loader_cls, stream):
    """A load as yaml.load does it, and whether the native road took it."""
    result, note = load_outcome(loader_cls, stream, read_single)
    return result, note.get("native", False)


def assert_same_as_plain(stream):
    """Every road gives the plain road's outcome, document by document and
    as a single document."""
    ours, road = outcome(LocSafeLoader, stream)
    plain, _ = outcome(PlainLoader, stream)
    assert repr(ours) == repr(plain)
    single_plain, _ = single_outcome(PlainLoader, stream)
    single_libyaml, _ = single_outcome(LibyamlLoader, stream)
    assert repr(single_libyaml) == repr(single_plain)
    single_ours, _ = single_outcome(LocSafeLoader, stream)
    assert repr(single_ours) == repr(single_plain)
    single_native, _ = single_outcome(NativeLoader, stream)
    assert repr(single_native) == repr(single_plain)
    return ours, road


# ---------------------------------------------------------------------------
# The shapes where libyaml and the plain parser part ways
# ---------------------------------------------------------------------------

SHAPES = {
    # plain scalars holding '?' next to flow indicators
    "question-in-flow-scalar": "k: [a?b]\n",
    "question-ending-flow-key": "{a?: 1}\n",
    "question-in-nested-flow-key": "a: {b?c: d}\n",
    "question-in-block-beside-flow": "url: http://h/p?q=1\nlist: [a, b]\n",
    # comments without a space before them
    "comment-after-literal-indicator": "|#\n x\n",
    "comment-after-folded-indicators": "a: >-2#c\n   x\n",
    "comment-after-directive": "%YAML 1.1#c\n--- a\n",
    "tag-directive": "%TAG !e! tag:example.com,2000:\n--- !e!x a\n",
    # the non-specific tag with empty content
    "bare-tag-root": "! \n",
    "bare-tag-value": "a: !\nb: 1\n",
    "bare-tag-element": "- !\n- x\n",
    "bare-tag-before-indicator": "!:!t >\n",
    "bare-tag-before-question": "!?1 x\n",
    "tag-after-quoted-scalar": '"d"!*a...!t ',
    # a second '!' after other than word characters: a handle to the plain
    # scanner, which refuses it; a local tag to libyaml
    "tag-with-a-dotted-handle-after-a-quoted-scalar": '"d"!a...!t ',
    "tag-with-a-colon-in-its-handle-before-a-sequence": "!b:!t\n-\n",
    "tag-with-a-dot-in-its-handle-as-a-value": "a: !x.y!t b\n",
    "tag-with-a-dot-in-its-handle-in-a-flow-sequence": "k: [!a.b!t c]\n",
    # a tag running into a flow indicator, which libyaml ends it at
    "tag-before-flow-comma": "- [!!str, 0]\n",
    "tag-before-flow-end": "[a, !!int]\n",
    "tag-before-flow-start": "{a: !!str[b]}\n",
    # empty nodes and their marks
    "empty-flow-value": "{a: }\n",
    "empty-nested-flow-value": "x: {b: }\n",
    "empty-flow-values-in-a-row": "{a: , b:   , c: 1}\n",
    "empty-flow-value-after-quoted-key": '{"a": }\n',
    "empty-flow-value-on-the-next-line": "{a:\n}\n",
    "empty-flow-value-after-comment": "{a: # c\n}\n",
    "empty-flow-pair-value": "[a: , b]\n",
    "empty-flow-explicit-key": "{? }\n",
    "empty-flow-value-non-ascii-key": "{é😀:  }\n",
    "empty-flow-value-after-bom": "\ufeff{ab: }\n",
    "empty-flow-value-after-alias-key": "- &a k\n- {*a : , b: }\n",
    "empty-flow-value-after-alias-key-in-a-later-document": "{a: }\n--- &k k\n--- [&a a, {*a : }]\n",
    "empty-flow-value-after-alias-key-then-more-documents": "- &a k\n- {*a : }\n--- {b: }\n--- c\n",
    # an alias key in a flow pair: the anchor's key record ends up holding
    # itself, on every road
    "alias-key-of-an-empty-anchored-key": "[&a: [*a:]]\n",
    "empty-flow-value-merged-into-a-block-mapping": "x:\n- - - &t\n      <<: {a: }\n    - *t\ns: {<<: *t}\n",
    "empty-flow-value-merged-in-a-later-document": "a\n---\nx:\n- - - &t\n      <<: [{b: 1}, {a: }]\n    - *t\ns: {<<: *t}\n",
    "empty-block-value": "a:\nb:  \nc: # c\n",
    "empty-explicit-key-at-end": "? a",
    "empty-explicit-key-alone": "?",
    "empty-explicit-key-in-list": "- ?",
    "empty-document-at-end": "---",
    "empty-document-with-comment-at-end": "--- # c",
    "empty-value-at-end": "a:",
    "empty-document-then-blank-at-end": "---\r\n ",
    "empty-document-then-comment-at-end": ">\r\n---\n# c",
    "empty-explicit-value-then-comment-at-end": "? \r\n #  -...",
    # byte-order marks inside the stream
    "bom-inside-a-line": "a: \ufeffb c\nd: e\n",
    "bom-before-a-document": "a: 1\n\ufeff--- b\n",
    "bom-at-start": "\ufeffa: {b: }\n",
}


@pytest.mark.parametrize("name", sorted(SHAPES))
@pytest.mark.parametrize("form", ["str", "bytes", "text-file"])
def test_the_known_shapes_load_as_on_the_plain_road(name, form):
    text = SHAPES[name]
    stream = {"str": text, "bytes": text.encode("utf-8"), "text-file": lambda: io.StringIO(text)}[form]
    assert_same_as_plain(stream)


@pytest.mark.parametrize(
    "text",
    [
        "a: 1\nb: [x, y]\nc: {d: e}\n",
        "a: {b: }\n",
        "a: b#c\nd: e # f\n",
        "a: !!str 1\nb: !t x\n",
        "- a: \n  b:\n- c\n",
        "url: http://h/p?q=1\n",
        "a: 1",
    ],
    ids=["plain-datafile", "empty-flow-value", "hash-inside-scalar", "tags", "empty-block-values",
         "question-in-block", "no-final-break"],
)
def test_common_datafile_shapes_stay_on_the_libyaml_road(text):
    _, road = assert_same_as_plain(text)
    assert road


# ---------------------------------------------------------------------------
# Generated documents
# ---------------------------------------------------------------------------

words = st.sampled_from(["a", "b", "k1", "1", "0x1F", "~", "yes", "", "a?b", "a?", "?a", "a:b", "a:", ":a",
                         "a#b", "é", "x y", "-", "<<", "2001-12-14", "2001-12-14 21:59:43.10 -5", "2001-1-2t3:04:05Z",
                         "2001-13-14"])
quoted = st.sampled_from(["'q'", "'a: b'", '"d"', '"x\\ty"', "''", '""'])
properties = st.sampled_from(["", "", "", "&a ", "!!str ", "!t ", "! ", "!", "&a !!str ", "!e!x ", "!<t:x> ",
                              "!:", "!?", "!!int ", "!!float ", "!!bool ", "!!null ", "!!timestamp ", "!!seq ",
                              "!!map ", "!!set ", "!!binary "])
spaces = st.sampled_from(["", " ", " ", "  ", "\n", " # c\n", "#c\n"])
breaks = st.sampled_from(["\n", "\n", "\r\n", "\r", "\x85", "\u2028"])


def flow_node(inner):
    pair = st.tuples(st.one_of(words, quoted, st.just("? "), st.just("*a")), spaces,
                     st.sampled_from([":", ": ", ":  "]), spaces, st.one_of(inner, st.just("")))
    mapping = st.lists(pair, max_size=3).map(
        lambda pairs: "{" + ", ".join(k + s1 + c + s2 + v for k, s1, c, s2, v in pairs) + "}")
    sequence = st.lists(st.one_of(inner, pair.map("".join)), max_size=3).map(lambda xs: "[" + ", ".join(xs) + "]")
    return st.tuples(properties, st.one_of(mapping, sequence, words, quoted)).map("".join)


flow = st.recursive(st.one_of(words, quoted, st.just("*a")), flow_node, max_leaves=8)
block_scalar = st.tuples(st.sampled_from(["|", ">", "|-", ">+", "|2", ">-1"]),
                         st.sampled_from(["", " # c", "#c", "\t"]),
                         st.sampled_from(["\n  x\n", "\n   y\n\n", "\n"])).map("".join)
value = st.one_of(flow, block_scalar, st.just(""), st.just("*a"), properties)


@st.composite
def block(draw, indent=0):
    pad = " " * indent
    lines = []
    kind = draw(st.sampled_from(["mapping", "sequence", "explicit"]))
    for _ in range(draw(st.integers(1, 3))):
        nested = indent < 4 and draw(st.booleans())
        body = draw(block(indent + 2)) if nested else None
        end = draw(st.sampled_from(["", " ", " # c", "#c"]))
        if kind == "mapping":
            head = pad + draw(st.one_of(words, quoted)) + ":"
        elif kind == "sequence":
            head = pad + "-"
        else:
            head = pad + "? " + draw(words) + "\n" + pad + ":"
        if body is None:
            lines.append(head + " " + draw(value) + end + "\n")
        else:
            lines.append(head + end + "\n" + body)
    return "".join(lines)


document = st.one_of(block(), flow.map(lambda text: text + "\n"))
splices = st.sampled_from(["?", ":", "#", "!", "\ufeff", "%", "{", "}", "[", "]", ",", " ", "\n", "- ", "? ",
                           "---", "...", "&a", "*a", "|", "'", "\t"])


@st.composite
def streams(draw):
    docs = draw(st.lists(document, min_size=1, max_size=3))
    heads = draw(st.lists(st.sampled_from(["", "", "--- ", "---\n", "%YAML 1.1\n---\n", "%YAML 1.1#c\n---\n",
                                           "%TAG !e! t:\n--- ", "...\n"]), min_size=len(docs), max_size=len(docs)))
    text = "".join(head + doc for head, doc in zip(heads, docs))
    for _ in range(draw(st.integers(0, 2))):
        at = draw(st.integers(0, len(text)))
        text = text[:at] + draw(splices) + text[at:]
    text = text.replace("\n", draw(breaks))
    if draw(st.booleans()):
        text = text.rstrip("\n\r\x85\u2028 ")
    if draw(st.booleans()):
        text = "\ufeff" + text
    return text


@settings(max_examples=1500, derandomize=True, deadline=None, suppress_health_check=list(HealthCheck))
@given(text=streams(), form=st.sampled_from(["str", "bytes"]))
def test_generated_streams_load_as_on_the_plain_road(text, form):
    assert_same_as_plain(text if form == "str" else text.encode("utf-8"))
