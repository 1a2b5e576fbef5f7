"""The four merges, run over generated trees beside a plain-Python rendering
of their rules.

Each case is run twice on independent deep copies of the same inputs: once
through the module, once through the rendering below.  The outcomes must
agree on the values, the types, which containers are the caller's own
objects and which are new, and on the exception raised (merges are not
atomic, so the state left behind by a failure is compared too).
"""

import copy
import re
from collections import OrderedDict, UserDict, UserList
from collections.abc import Mapping, MutableMapping, MutableSequence

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from vandra.utils import dicts  # noqa: E402
from vandra.utils.locations import (  # noqa: E402
    Location,
    recursive_location_setdefault,
    recursive_location_update,
)

PATTERN = re.compile("^%EXTEND_LIST{ *(.+?) *}$")

BOUNDED = settings(
    derandomize=True,
    database=None,
    deadline=None,
    max_examples=60,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


# ---------------------------------------------------------------------------
# The rules, in plain Python
# ---------------------------------------------------------------------------


def plain_update(a, b, *, list_extend=False):
    if not isinstance(a, Mapping) or not isinstance(b, Mapping):
        return b
    for k, v in b.items():
        if isinstance(v, Mapping):
            fresh = type(v)()
            a[k] = plain_update(a.get(k, fresh), v, list_extend=list_extend)
        elif isinstance(v, MutableSequence) and list_extend and isinstance(k, str):
            match = PATTERN.match(k)
            if match is None:
                a[k] = v
                continue
            name = match.groups()[0]
            if isinstance(a.setdefault(name, []), MutableSequence):
                a[name].extend(v)
            else:
                a[name] = v
        else:
            a[k] = v
    return a


def plain_setdefault(a, b):
    for k, v in b.items():
        if isinstance(v, Mapping) and isinstance(a.get(k, {}), Mapping):
            a[k] = plain_setdefault(a.get(k, {}), v)
        else:
            a.setdefault(k, v)
    return a


def plain_location_update(data, new_data, locations, new_locations, list_extend=False):
    # Data without records is legitimate: a branch missing from `locations`
    # is made there so that the merged keys keep their records, one missing
    # from `new_locations` reads as empty, and new list records follow the
    # existing elements whatever records those have.
    if not isinstance(data, MutableMapping) or not isinstance(new_data, MutableMapping):
        raise TypeError("recursive_location_update takes two dicts")
    for k, v in new_data.items():
        if isinstance(v, MutableMapping) and isinstance(data.get(k), MutableMapping):
            plain_location_update(
                data[k], v, locations.setdefault(k, {}), new_locations.get(k, {}), list_extend=list_extend
            )
            continue
        if isinstance(v, MutableSequence) and list_extend and isinstance(k, str):
            match = PATTERN.match(k)
            if match:
                key = match.groups()[0]
                if isinstance(data.get(key), MutableSequence):
                    length = len(data[key])
                    records = locations.setdefault(key, {})
                    for i, record in new_locations.get(k, {}).items():
                        records[length + i] = record
                    data[key].extend(v)
                    continue
                new_locations[key] = new_locations.pop(k, {})
                k = key
        locations[k] = new_locations.get(k, {})
        data[k] = v
    return data


def plain_location_setdefault(data, new_data, locations, new_locations):
    if not isinstance(data, MutableMapping) or not isinstance(new_data, MutableMapping):
        raise TypeError("recursive_location_setdefault takes two dicts")
    for k, v in new_data.items():
        if isinstance(v, MutableMapping) and isinstance(data.get(k), MutableMapping):
            plain_location_setdefault(data[k], v, locations.setdefault(k, {}), new_locations.get(k, {}))
        elif k not in data:
            locations[k] = new_locations.get(k, {})
            data[k] = v
    return data


# ---------------------------------------------------------------------------
# Comparing two runs
# ---------------------------------------------------------------------------


class Tagged(dict):
    """A dict subclass that overrides nothing: the generic path's twin of dict."""


CONTAINERS = (dict, list, Location, UserDict, UserList)


def origins(*roots):
    """Where every container reachable from the inputs sits, by path (each
    held, so that no new object can take a freed one's id)."""
    found = {}

    def visit(node, path):
        if not isinstance(node, CONTAINERS) or id(node) in found:
            return
        found[id(node)] = (path, node)
        items = node.items() if isinstance(node, (Mapping, UserDict)) else enumerate(node)
        for key, value in items:
            visit(value, path + (repr(key),))

    for index, root in enumerate(roots):
        visit(root, (index,))
    return found


def canonical(node, known, seen=None):
    """The tree with every container named by the input path it came from (or
    as new), so that two runs compare equal only if they share alike."""
    if seen is None:
        seen = set()
    if not isinstance(node, CONTAINERS):
        return (type(node).__name__, node)
    origin = known[id(node)][0] if id(node) in known else "new"
    if id(node) in seen:
        return ("again", type(node).__name__, origin)
    seen = seen | {id(node)}
    if isinstance(node, (Mapping, UserDict)):
        body = [(type(k).__name__, k, canonical(v, known, seen)) for k, v in node.items()]
    else:
        body = [canonical(v, known, seen) for v in node]
    extra = ()
    if isinstance(node, Location):
        extra = (node.file, node.line, node.column)
    return (type(node).__name__, origin, extra, body)


def run(function, args, kwargs):
    """Outcome of one run on a private copy: the result or the error, and the
    state of every argument afterwards."""
    args = copy.deepcopy(args)
    known = origins(*args)
    try:
        result = function(*args, **kwargs)
        outcome = ("returned", canonical(result, known))
    except Exception as exc:  # noqa: BLE001 - the error itself is compared
        outcome = ("raised", type(exc).__name__, str(exc))
    return outcome, [canonical(arg, known) for arg in args]


def agree(ours, plain, args, kwargs=None):
    kwargs = kwargs or {}
    assert run(ours, args, kwargs) == run(plain, args, kwargs)


# ---------------------------------------------------------------------------
# Generated trees
# ---------------------------------------------------------------------------

NAMES = ["a", "b", "l", "m"]
MARKERS = ["%EXTEND_LIST{l}", "%EXTEND_LIST{ m }", "%EXTEND_LIST{a}", "%EXTEND_LIST{}", "%extend_list{l}"]
keys = st.sampled_from(NAMES + MARKERS) | st.sampled_from([0, 1, b"%EXTEND_LIST{l}"])
scalars = st.none() | st.integers(-3, 3) | st.sampled_from(["x", "", "%EXTEND_LIST{l}"]) | st.tuples(st.integers(0, 2))


def mappings_of(children, kinds):
    return st.tuples(st.sampled_from(kinds), st.lists(st.tuples(keys, children), max_size=4)).map(
        lambda made: made[0](made[1])
    )


def sequences_of(children, kinds):
    return st.tuples(st.sampled_from(kinds), st.lists(children, max_size=3)).map(lambda made: made[0](made[1]))


plain_trees = st.recursive(
    scalars,
    lambda children: mappings_of(children, [dict, OrderedDict, Tagged, UserDict])
    | sequences_of(children, [list, UserList]),
    max_leaves=12,
)
plain_mappings = mappings_of(plain_trees, [dict, OrderedDict, Tagged, UserDict])
lists = sequences_of(scalars, [list, UserList])


def with_lists_to_extend(target, source, draw):
    """Most generated pairs would never meet a marker naming a list the
    target holds: put one in, at the end of the source's order."""
    if isinstance(target, MutableMapping) and isinstance(source, MutableMapping):
        which = draw(st.integers(0, 1))
        target[["l", "m"][which]] = draw(lists)
        source[MARKERS[which]] = draw(lists)


@BOUNDED
@given(a=plain_mappings | scalars, b=plain_mappings | scalars, list_extend=st.booleans(), draw=st.data())
def test_recursive_update_follows_its_rules(a, b, list_extend, draw):
    with_lists_to_extend(a, b, draw.draw)
    agree(dicts.recursive_update, plain_update, (a, b), {"list_extend": list_extend})


@BOUNDED
@given(a=plain_mappings, b=plain_mappings)
def test_recursive_setdefault_follows_its_rules(a, b):
    agree(dicts.recursive_setdefault, plain_setdefault, (a, b))


@BOUNDED
@given(a=plain_mappings, b=plain_mappings)
def test_recursive_update_into_its_own_source_follows_its_rules(a, b):
    # The source is a value inside the target: the merge reads what it writes.
    a["self"] = b
    agree(dicts.recursive_update, plain_update, (a, b), {"list_extend": True})


def record(line):
    made = Location()
    made.file, made.line, made.column = "f.yaml", line, 0
    return made


def locations_for(data, draw, depth=0):
    """A location tree for `data`: records with the list positions under them,
    sometimes missing an entry or keyed by the marker a merge may move."""
    tree = {}
    items = data.items() if isinstance(data, (Mapping, UserDict)) else enumerate(data)
    for key, value in items:
        if draw(st.integers(0, 9)) == 0:
            continue
        line = draw(st.integers(0, 50))
        node = record(line)
        if isinstance(value, (MutableMapping, UserDict)):
            node = draw(st.sampled_from([dict, Location]))(locations_for(value, draw, depth + 1))
        elif isinstance(value, (list, UserList)):
            node.update(locations_for(value, draw, depth + 1))
        tree[key] = node
    return tree


located_trees = st.recursive(
    scalars,
    lambda children: mappings_of(children, [dict, Tagged, UserDict]) | sequences_of(children, [list, UserList]),
    max_leaves=10,
)
located_mappings = mappings_of(located_trees, [dict, Tagged, UserDict])


@BOUNDED
@given(data=located_mappings, new=located_mappings, list_extend=st.booleans(), draw=st.data())
def test_recursive_location_update_follows_its_rules(data, new, list_extend, draw):
    with_lists_to_extend(data, new, draw.draw)
    args = (data, new, locations_for(data, draw.draw), locations_for(new, draw.draw))
    agree(recursive_location_update, plain_location_update, args, {"list_extend": list_extend})


@BOUNDED
@given(data=located_mappings, new=located_mappings, draw=st.data())
def test_recursive_location_setdefault_follows_its_rules(data, new, draw):
    args = (data, new, locations_for(data, draw.draw), locations_for(new, draw.draw))
    agree(recursive_location_setdefault, plain_location_setdefault, args)


@pytest.mark.parametrize(
    "function, plain",
    [
        (recursive_location_update, plain_location_update),
        (recursive_location_setdefault, plain_location_setdefault),
    ],
)
@BOUNDED
@given(data=located_mappings | scalars, new=located_mappings | scalars)
def test_location_merges_refuse_what_is_not_a_mutable_mapping(function, plain, data, new):
    agree(function, plain, (data, new, {}, {}))
