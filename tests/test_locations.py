import copy
import gc
import threading
import inspect
import io
import pickle
import weakref
from collections import OrderedDict
from collections.abc import MutableMapping

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import location_trees
from location_trees import shape
from mappings import Box
from vandra.utils.locations import (
    Location,
    LocSafeLoader,
    location_deepcopy,
    recursive_location_setdefault,
    recursive_location_update,
)


def rec(line, column, children=None, file="f.yaml"):
    record = Location(children or {})
    record.file, record.line, record.column = file, line, column
    return record


def load(text, file_name="f.yaml", loader=LocSafeLoader):
    container = {}
    data = yaml.load(text, Loader=lambda stream: loader(stream, locations=container, file_name=file_name))
    return data, container


# ---------------------------------------------------------------------------
# Location
# ---------------------------------------------------------------------------


def test_new_record_is_an_empty_unpositioned_dict():
    record = Location()
    assert isinstance(record, dict) and type(record).__mro__[1:] == (dict, object)
    assert (record.file, record.line, record.column) == ("", -1, -1)
    assert not record and len(record) == 0 and repr(record) == "{}"


@pytest.mark.parametrize(
    "args, kwargs, items",
    [
        (({"a": 1},), {}, {"a": 1}),
        ((), {"a": 1}, {"a": 1}),
        (([("a", 1), ("b", 2)],), {"c": 3}, {"a": 1, "b": 2, "c": 3}),
        ((), {"file": "x.yaml", "line": 3}, {"file": "x.yaml", "line": 3}),
        ((), {"self": 1}, {"self": 1}),
    ],
)
def test_constructor_builds_items_like_dict_and_never_attributes(args, kwargs, items):
    record = Location(*args, **kwargs)
    assert dict(record) == items == dict(*args, **kwargs)
    assert (record.file, record.line, record.column) == ("", -1, -1)


def test_constructor_rejects_what_dict_rejects():
    with pytest.raises(TypeError):
        Location(1)
    with pytest.raises(ValueError):
        Location(["ab", "cde"])


def test_attributes_are_writable_and_kept_apart_from_items():
    record = Location(a=1)
    record.file, record.line, record.column = "t.yaml", 4, 2
    assert dict(record) == {"a": 1}
    assert (record.file, record.line, record.column) == ("t.yaml", 4, 2)
    assert repr(record) == "{'a': 1}"


@pytest.mark.parametrize(
    "file, line, column, text",
    [
        ("/srv/tb/testbed.yaml", 4, 2, "testbed.yaml line:5 column:3"),
        ("testbed.yaml", 0, 0, "testbed.yaml line:1 column:1"),
        ("", -1, -1, " line:0 column:0"),
        ("/srv/tb/", 7, 0, " line:8 column:1"),
    ],
)
def test_text_form_is_base_name_and_one_based_position(file, line, column, text):
    record = Location()
    record.file, record.line, record.column = file, line, column
    assert str(record) == text


def test_unpositioned_record_prints_with_a_leading_blank():
    assert str(Location()) == " line:0 column:0"


@pytest.mark.parametrize(
    "position, extracted",
    [(None, {"file": "", "line": -1, "column": -1}), (("a.yaml", 0, 0), {"file": "a.yaml", "line": 0, "column": 0})],
)
def test_extract_gives_the_stored_values_in_order(position, extracted):
    record = Location(x=1)
    if position:
        record.file, record.line, record.column = position
    out = record.extract()
    assert type(out) is dict and out == extracted and list(out) == ["file", "line", "column"]
    assert dict(record) == {"x": 1}


def test_dict_behaviour_ignores_positions():
    a, b = rec(1, 2, {"k": Location()}), rec(9, 9, {"k": Location()}, file="other")
    assert a == b and a == {"k": {}}
    assert not rec(3, 4)
    with pytest.raises(TypeError):
        hash(a)


def test_subclasses_behave_as_for_any_class():
    class Tagged(Location):
        pass

    record = Tagged(a=1)
    record.note = "extra"
    assert (record.file, record.line, record.column, record.note) == ("", -1, -1, "extra")


def test_a_record_that_gets_children_is_followed_by_the_collector():
    record = location_deepcopy(rec(0, 0))
    record["self"] = record
    assert gc.is_tracked(record)


class Held:
    """A value whose release can be watched."""


def watched(count):
    objects = [Held() for _ in range(count)]
    return objects, [weakref.ref(o) for o in objects]


@pytest.mark.parametrize("kind", ["Location", "subclass", "subclass with slots"])
def test_freeing_a_record_releases_its_positions_children_and_own_attributes(kind):
    class Tagged(Location):
        pass

    class Slotted(Location):
        __slots__ = ("extra",)

    cls = {"Location": Location, "subclass": Tagged, "subclass with slots": Slotted}[kind]
    objects, refs = watched(6)
    record = cls(child=rec(objects[0], objects[1], {"leaf": objects[2]}))
    record.file, record.line, record.column = objects[3:6]
    if kind == "subclass":
        record.note = Held()
        refs.append(weakref.ref(record.note))
    elif kind == "subclass with slots":
        record.extra = Held()
        refs.append(weakref.ref(record.extra))
    del objects
    assert all(ref() is not None for ref in refs)
    del record
    assert all(ref() is None for ref in refs)


def test_freeing_a_record_whose_position_was_deleted():
    record = rec(1, 2, {"k": rec(3, 4)})
    del record.line
    del record["k"].file
    with pytest.raises(AttributeError):
        location_deepcopy(record)
    del record  # must not touch the missing slots


def test_a_record_in_a_reference_cycle_is_collected():
    held = Held()
    ref = weakref.ref(held)
    record = rec(held, 1)
    record["self"] = record
    del record, held
    gc.collect()
    assert ref() is None


def leaf_of_a_copy():
    return location_deepcopy(rec(0, 0))


def leaf_of_a_load():
    _, container = load("a: 1\n")
    return container["a"][1]


class Back:
    """Refers back to the record that holds it: a cycle through the record."""


@pytest.mark.parametrize("make", [leaf_of_a_copy, leaf_of_a_load], ids=["copied", "loaded"])
@pytest.mark.parametrize("where", ["file", "line", "column", "item", "setdefault", "update"])
def test_a_leaf_record_is_collected_once_it_holds_a_cycle(make, where):
    record = make()
    back = Back()
    back.record = record
    if where in ("file", "line", "column"):
        setattr(record, where, back)
    elif where == "item":
        record["k"] = back
    elif where == "setdefault":
        record.setdefault("k", back)
    else:
        record.update(k=back)
    assert gc.is_tracked(record)
    ref = weakref.ref(back)
    del record, back
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("make", [leaf_of_a_copy, leaf_of_a_load], ids=["copied", "loaded"])
def test_a_leaf_record_of_atoms_is_left_to_itself(make):
    record = make()
    record.file, record.line = "x.yaml", 3
    assert not gc.is_tracked(record)
    assert (record.file, record.line, record.column) == ("x.yaml", 3, 0 if make is leaf_of_a_copy else 3)


def test_a_subclass_finalizer_runs_and_its_attributes_are_freed():
    seen = []

    class Noted(Location):
        __slots__ = ("extra", "__dict__")

        def __del__(self):
            seen.append((self.file, self.line, dict(self), self.extra, self.note))

    record = Noted(a=1)
    record.file, record.line, record.extra, record.note = "n.yaml", 2, "x", "y"
    del record
    assert seen == [("n.yaml", 2, {"a": 1}, "x", "y")]


def test_a_subclass_record_in_a_cycle_is_collected_with_its_finalizer():
    seen = []

    class Noted(Location):
        def __del__(self):
            seen.append(self.line)

    record = Noted()
    record.line = 5
    record.file = record
    del record
    gc.collect()
    assert seen == [5]


@pytest.mark.parametrize("attribute", ["file", "line", "column"])
def test_a_deleted_position_reads_as_a_missing_attribute(attribute):
    record = Location()
    delattr(record, attribute)
    with pytest.raises(AttributeError, match=f"'Location' object has no attribute '{attribute}'"):
        getattr(record, attribute)
    with pytest.raises(AttributeError):
        delattr(record, attribute)
    setattr(record, attribute, 7)
    assert getattr(record, attribute) == 7


@pytest.mark.parametrize(
    "clone",
    [
        lambda r: pickle.loads(pickle.dumps(r)),
        lambda r: pickle.loads(pickle.dumps(r, 2)),
        copy.copy,
        copy.deepcopy,
    ],
    ids=["pickle", "pickle-2", "copy", "deepcopy"],
)
def test_pickling_and_copying_keep_items_and_position(clone):
    record = rec(3, 4, {"k": rec(5, 6)}, file="p.yaml")
    cloned = clone(record)
    assert type(cloned) is Location and shape(cloned) == shape(record)


def test_pickling_with_the_oldest_protocols_is_refused_as_for_a_class_with_slots():
    with pytest.raises(TypeError):
        pickle.dumps(Location(), 1)


def test_a_record_is_a_dict_subtype_with_no_instance_dict():
    assert Location.__module__ == "vandra.utils.locations" and Location.__name__ == "Location"
    assert Location.__slots__ == ("file", "line", "column") and Location.__doc__ is None
    assert str(inspect.signature(Location)) == "(*args, **kwargs)"
    with pytest.raises(AttributeError):
        Location().note = 1
    assert isinstance(Location(), MutableMapping)


def test_loader_survives_a_container_that_empties_the_nodes_it_is_given():
    class Keeping(LocSafeLoader):
        def construct_document(self, node):
            Emptying.root = node
            return super().construct_document(node)

    class Emptying(dict):
        def __setitem__(self, key, value):
            for child in Emptying.root.value:
                if isinstance(child, yaml.Node):
                    child.value = []
            Emptying.root.value.clear()
            super().__setitem__(key, value)

    container = Emptying()
    data = yaml.load("- a\n- [b, c]\n- d\n", Loader=lambda s: Keeping(s, locations=container))
    assert list(container) == [0, 1, 2]
    assert isinstance(data, list)


class Keeper:
    def __init__(self, node):
        self.node = node


def located_load_keeping_nodes(text, keep, base):
    """Loads `text` where `!keep` scalars construct as keep(node) (and
    `!fail` ones raise); returns weak references to what was constructed
    and whether the load failed.  Nothing else of the load is kept."""
    made = []

    def construct_kept(loader, node):
        value = keep(node)
        made.append(weakref.ref(value))
        return value

    def construct_failing(loader, node):
        raise yaml.constructor.ConstructorError(None, None, "refused", node.start_mark)

    class Keeping(base):
        pass

    Keeping.add_constructor("!keep", construct_kept)
    Keeping.add_constructor("!fail", construct_failing)
    container = {}
    loader = Keeping(text, locations=container, file_name="f.yaml")
    try:
        loader.get_single_data()
        failed = False
    except yaml.YAMLError:
        failed = True
    finally:
        loader.dispose()
    assert made and container
    return made, failed


@pytest.mark.parametrize("parser", ["libyaml", "plain"])
@pytest.mark.parametrize("keep", [Keeper, lambda node: node], ids=["holds-its-node", "is-its-node"])
@pytest.mark.parametrize(
    "text, fails",
    [
        ("a: !keep x\nb: [!keep y, {c: !keep z}]\n", False),
        ("!keep x\n", False),
        ("a: !keep x\nb: !fail y\n", True),
    ],
    ids=["nested", "root", "failed-load"],
)
def test_data_that_keeps_its_node_is_collected(parser, keep, text, fails):
    # The data keeps its node, the node its location link, the link the
    # record the data is filed under: a cycle the collector must see whole.
    base = {"libyaml": LocSafeLoader, "plain": PlainLoader}[parser]
    made, failed = located_load_keeping_nodes(text, keep, base)
    assert failed is fails
    gc.collect()
    assert [ref() for ref in made] == [None] * len(made)


@pytest.mark.parametrize("when", ["with-the-class", "after-a-load"])
def test_a_file_name_property_of_a_subclass_is_read_for_every_record(when):
    class Renamed(LocSafeLoader):
        pass

    def renamed(self):
        return "renamed.yaml"

    def keep(self, value):
        # The instance dict keeps the given name too: only the property
        # may answer for it.
        self.__dict__["_file"] = value

    def define():
        Renamed._file = property(renamed, keep)

    if when == "with-the-class":
        define()
    else:
        load("a: 1\n", loader=Renamed)
        define()
    data, container = load("a: 1\nb: [2]\n", loader=Renamed)

    def at(line, column, children=None):
        return rec(line, column, children, file="renamed.yaml")

    assert shape(container) == shape({"a": at(0, 0, {1: at(0, 3)}), "b": at(1, 0, {0: at(1, 4, {2: at(1, 4)})})})


def test_freeing_a_very_deep_chain_of_records_does_not_exhaust_the_stack():
    record = Location()
    for depth in range(200_000):
        record = Location(down=record)
    del record


# ---------------------------------------------------------------------------
# location_deepcopy
# ---------------------------------------------------------------------------


@pytest.fixture
def tree():
    _, container = load("a: 1\nlist: [x, {y: 2}]\nnested:\n  b: c\n")
    container["ordered"] = OrderedDict([("z", rec(5, 1)), ("m", rec(6, 1))])
    container["shared"] = ["not", "copied"]
    return container


def walk_records(tree):
    for key, value in tree.items():
        yield key, value
        if isinstance(value, MutableMapping):
            yield from walk_records(value)


def test_deepcopy_makes_new_records_with_the_same_positions(tree):
    copy = location_deepcopy(tree)
    assert copy == tree and type(copy) is dict
    originals = list(walk_records(tree))
    copies = list(walk_records(copy))
    assert len(originals) == len(copies)
    for (key, original), (copied_key, copied) in zip(originals, copies):
        assert copied_key is key
        if isinstance(original, MutableMapping):
            assert copied is not original
            if isinstance(original, Location):
                assert type(copied) is Location
                assert (copied.file, copied.line, copied.column) == (original.file, original.line, original.column)
            else:
                assert type(copied) is dict
        else:
            assert copied is original
    assert list(copy["ordered"]) == ["z", "m"]
    assert copy["shared"] is tree["shared"]


def test_deepcopy_is_independent_of_the_original(tree):
    before = shape(tree)
    copy = location_deepcopy(tree)
    copy["a"].line = 99
    copy["nested"]["b"]["new"] = Location()
    copy["list"].clear()
    assert shape(tree) == before


@pytest.mark.parametrize("value", ["text", 5, 1.5, None, True, [1, 2], (1,), b"raw", {1, 2}])
def test_deepcopy_returns_other_objects_themselves(value):
    assert location_deepcopy(value) is value


def test_deepcopy_of_a_subclass_record_is_a_plain_record():
    class Tagged(Location):
        pass

    source = Tagged(child=rec(1, 1))
    source.file, source.line, source.column = "s.yaml", 3, 4
    source.note = "dropped"
    copy = location_deepcopy(source)
    assert type(copy) is Location and not hasattr(copy, "note")
    assert (copy.file, copy.line, copy.column) == ("s.yaml", 3, 4)
    assert shape(copy["child"]) == shape(source["child"])


def test_deepcopy_reads_any_mutable_mapping_through_items():
    copy = location_deepcopy({"b": Box(k=rec(2, 3))})
    assert type(copy["b"]) is dict and shape(copy["b"]["k"]) == shape(rec(2, 3))


def test_deepcopy_of_a_cyclic_tree_raises_recursion_error():
    cyclic = {}
    cyclic["self"] = cyclic
    with pytest.raises(RecursionError):
        location_deepcopy(cyclic)


@pytest.mark.parametrize("enabled", [True, False])
def test_deepcopy_leaves_the_collector_as_it_found_it(tree, enabled):
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        location_deepcopy(tree)
        assert gc.isenabled() is enabled
        with pytest.raises(RecursionError):
            cyclic = {}
            cyclic["c"] = cyclic
            location_deepcopy(cyclic)
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


def plain_copy(d):
    """The copy as the documented algorithm makes it, step by step."""
    if isinstance(d, Location):
        copy = Location()
        copy.file, copy.line, copy.column = d.file, d.line, d.column
    elif isinstance(d, MutableMapping):
        copy = {}
    else:
        return d
    for key, value in d.items():
        copy[key] = plain_copy(value)
    return copy


def copy_outcome(copier, tree):
    try:
        return "copied", shape(copier(tree))
    except Exception as error:  # the error itself is what is compared
        return type(error), str(error)


def assert_copied(original, copy):
    """Same keys (the very objects) in the same order, new records and
    branches at every level, and every other value shared."""
    assert type(copy) is (Location if isinstance(original, Location) else dict)
    assert copy is not original
    if isinstance(original, Location):
        assert (copy.file, copy.line, copy.column) == (original.file, original.line, original.column)
    assert len(copy) == len(original)
    for (key, value), (copied_key, copied) in zip(original.items(), copy.items()):
        assert copied_key is key
        if isinstance(value, MutableMapping):
            assert_copied(value, copied)
        else:
            assert copied is value


class Key(str):
    """A key whose hashing and comparing are Python code."""


def records(count, start=0):
    return {f"k{i}": rec(i, 1, {f"v{i}": rec(i, 4)}) for i in range(start, start + count)}


def wide_tree(count):
    return {"root": rec(0, 0, records(count))}


ATOM_KEYS = ["text", 7, None, True, 2.5, -3, "", 10**30]

COPY_SHAPES = {
    "narrow": lambda: wide_tree(5),
    "wide at the edge": lambda: wide_tree(6),
    "wide": lambda: wide_tree(40),
    "wide of leaves": lambda: {"root": rec(0, 0, {f"k{i}": i for i in range(30)})},
    "wide, leaves and records mixed": lambda: rec(0, 0, {
        **{f"leaf{i}": [i] for i in range(5)}, **records(5), "branch": {"x": rec(1, 1)}, "none": None}),
    "wide of every atom key": lambda: rec(1, 1, {key: rec(2, i) for i, key in enumerate(ATOM_KEYS)}),
    "wide plain dict": lambda: {f"k{i}": {"inner": rec(i, 0)} for i in range(12)},
    "other key first": lambda: rec(0, 0, {Key("first"): rec(1, 1), **records(8)}),
    "other key in the middle": lambda: rec(0, 0, {**records(4), Key("middle"): rec(1, 1), **records(4, 4)}),
    "other key last": lambda: rec(0, 0, {**records(8), Key("last"): rec(1, 1)}),
    "ordered mapping": lambda: rec(0, 0, {"o": OrderedDict((f"k{i}", rec(i, i)) for i in range(9))}),
    "subclass record": lambda: {"s": type("Tagged", (Location,), {})(records(7))},
    "deep chain": lambda: chain(300),
}


def chain(depth):
    record = rec(depth, 0)
    for line in reversed(range(depth)):
        record = rec(line, 0, {f"d{line}": record, "leaf": line})
    return record


def sparse_wide_tree():
    """A wide record whose table holds the marks of deleted items."""
    record = rec(0, 0, records(30))
    for i in range(0, 30, 2):
        del record[f"k{i}"]
    record["late"] = rec(9, 9)
    return record


COPY_SHAPES["wide with deleted items"] = sparse_wide_tree


@pytest.mark.parametrize("make", list(COPY_SHAPES.values()), ids=list(COPY_SHAPES))
def test_deepcopy_of_each_shape_is_the_plain_algorithms_copy(make):
    tree = make()
    before = shape(tree)
    copy = location_deepcopy(tree)
    assert shape(copy) == shape(plain_copy(tree)) and shape(tree) == before
    assert_copied(tree, copy)


@pytest.mark.parametrize("count", [4, 9], ids=["narrow", "wide"])
def test_deepcopy_of_a_table_is_independent_both_ways(count):
    tree = wide_tree(count)
    before = shape(tree)
    copy = location_deepcopy(tree)
    root = copy["root"]
    root["added"] = Location()
    root["k0"] = "replaced"
    del root["k1"]
    root["k2"].line = 99
    root["k2"]["v2"]["more"] = 1
    assert shape(tree) == before
    changed = shape(copy)
    tree["root"]["k3"].column = 42
    tree["root"]["k3"]["v3"].clear()
    tree["root"].clear()
    assert shape(copy) == changed


def parent_of(count, make_parent):
    return make_parent({"leaf": "original", **{f"k{i}": rec(i, 0, {i: rec(i, 3)}) for i in range(count)}})


class Meddler(Box):
    """A branch whose items() first changes the record that holds it."""

    def __init__(self, meddle):
        super().__init__(inner=rec(5, 5))
        self.meddle = meddle
        self.parent = None

    def items(self):
        self.meddle(self.parent)
        return super().items()


def grow(parent):
    parent["grown"] = rec(7, 7)


def replace_later(parent):
    parent["k4"] = rec(8, 8, {"new": 1})


def swap_later(parent):
    del parent["k4"]
    parent["swapped"] = rec(9, 9)


def swap_earlier(parent):
    del parent["k0"]
    parent["swapped"] = rec(9, 9)


def replace_earlier(parent):
    parent["leaf"] = "changed"
    parent["k0"] = rec(8, 8)


def clear(parent):
    parent.clear()


@pytest.mark.parametrize("meddle", [grow, replace_later, swap_later, swap_earlier, replace_earlier, clear])
@pytest.mark.parametrize("count", [3, 8], ids=["narrow", "wide"])
@pytest.mark.parametrize("make_parent", [lambda items: rec(0, 0, items), dict], ids=["record", "dict"])
@pytest.mark.parametrize("at", [1, 3])
def test_deepcopy_of_a_table_changed_by_its_child_meets_what_the_plain_algorithm_meets(meddle, count, make_parent, at):
    def make():
        parent = parent_of(count, make_parent)
        items = list(parent.items())
        meddler = Meddler(meddle)
        meddler.parent = parent
        items.insert(at, ("meddler", meddler))
        parent.clear()
        parent.update(items)
        return {"top": parent}

    assert copy_outcome(location_deepcopy, make()) == copy_outcome(plain_copy, make())


class NoisyKey:
    """A key whose hashing and comparing are logged and may act."""

    def __init__(self, name, log, act=None, hash_value=None):
        self.name, self.log, self.act = name, log, act
        self.hash_value = hash(name) if hash_value is None else hash_value

    def __hash__(self):
        self.log.append(("hash", self.name))
        if self.act:
            self.act()
        return self.hash_value

    def __eq__(self, other):
        self.log.append(("eq", self.name))
        return isinstance(other, NoisyKey) and other.name == self.name

    def __repr__(self):
        return self.name


def noisy_tree(log, count, acting, act_kind):
    parent = rec(0, 0)

    def act():
        if act_kind == "grow":
            parent["grown"] = 1
        elif act_kind == "swap":
            parent.pop("k6", None)
            parent["swapped"] = rec(9, 9)
        elif act_kind == "raise":
            raise ValueError("no hash today")

    for i in range(count):
        parent[f"k{i}"] = rec(i, 0)
        if i == acting:
            # Hashing during construction is not what is compared.
            parent[NoisyKey("noisy", [], hash_value=1)] = rec(i, 1)
            parent[NoisyKey("twin", [], hash_value=1)] = rec(i, 2)
    for key in [k for k in parent if isinstance(k, NoisyKey)]:
        key.log = log
        key.act = act if key.name == "noisy" else None
    return {"top": parent}


@pytest.mark.parametrize("act_kind", [None, "grow", "swap", "raise"])
@pytest.mark.parametrize("count, acting", [(2, 0), (8, 0), (8, 3), (8, 7)], ids=["narrow", "wide-first", "wide-middle", "wide-last"])
def test_deepcopy_runs_the_keys_own_hash_and_eq_as_the_plain_algorithm_does(act_kind, count, acting):
    ours_log, plain_log = [], []
    ours = copy_outcome(location_deepcopy, noisy_tree(ours_log, count, acting, act_kind))
    plain = copy_outcome(plain_copy, noisy_tree(plain_log, count, acting, act_kind))
    # (Comparing the copies compares their keys too: the logs first.)
    assert ours_log == plain_log and ("hash", "noisy") in ours_log
    assert ours == plain


@pytest.mark.parametrize("count", [0, 3, 9], ids=["alone", "narrow", "wide"])
@pytest.mark.parametrize("make", [Location, dict], ids=["record", "dict"])
def test_deepcopy_of_a_table_that_holds_itself_raises_recursion_error(count, make):
    table = make(records(count))
    table["self"] = table
    with pytest.raises(RecursionError):
        location_deepcopy({"top": table})


def run_on_stack(run, small_stack):
    """Runs `run` here, or in a thread with a 256 KiB stack."""
    if not small_stack:
        run()
        return
    # Garbage left by earlier tests (a loader given up deep in a document is
    # kept in a cycle by its own state) is freed here, not by a collection
    # that happens to start on the small stack.
    gc.collect()
    previous = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(previous)


@pytest.mark.parametrize("small_stack", [False, True], ids=["main-thread", "small-stack-thread"])
def test_deepcopy_of_a_very_deep_chain_raises_recursion_error(small_stack):
    record = Location()
    for _ in range(100_000):
        record = Location(down=record)
    errors = []

    def run():
        # Only the kind is kept: the error's traceback would hold the chain
        # in a cycle, to be freed by whichever thread collects it next.
        try:
            location_deepcopy(record)
        except RecursionError:
            errors.append(RecursionError)

    run_on_stack(run, small_stack)
    assert len(errors) == 1


@pytest.mark.parametrize("count", [2, 9], ids=["narrow", "wide"])
@pytest.mark.parametrize("leaves", [False, True], ids=["records", "leaves"])
def test_a_copied_table_that_gets_a_cycle_is_collected(count, leaves):
    source = rec(0, 0, {f"k{i}": (i if leaves else rec(i, 0)) for i in range(count)})
    copy = location_deepcopy(source)
    held = Held()
    copy["back"] = held
    held.record = copy
    assert gc.is_tracked(copy)
    ref = weakref.ref(held)
    del copy, held
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("where", ["file", "line", "column"])
def test_a_copied_leaf_whose_position_could_hold_a_cycle_is_followed(where):
    position = [1]
    source = rec(0, 0)
    setattr(source, where, position)
    copy = location_deepcopy({"k": source})["k"]
    assert gc.is_tracked(copy) and getattr(copy, where) is position
    assert not gc.is_tracked(location_deepcopy({"k": rec(3, 4)})["k"])


# ---------------------------------------------------------------------------
# LocSafeLoader
# ---------------------------------------------------------------------------


def test_loader_is_a_real_safe_loader_subclass():
    assert issubclass(LocSafeLoader, yaml.SafeLoader)
    assert LocSafeLoader.__mro__[1] is yaml.SafeLoader
    assert LocSafeLoader.__module__ == "vandra.utils.locations"

    class Tagged(LocSafeLoader):
        pass

    Tagged.add_constructor("!up", lambda loader, node: loader.construct_scalar(node).upper())
    assert "!up" in Tagged.yaml_constructors
    assert "!up" not in LocSafeLoader.yaml_constructors and "!up" not in yaml.SafeLoader.yaml_constructors
    data, container = load("k: !up word\n", loader=Tagged)
    assert data == {"k": "WORD"}
    assert shape(container) == shape({"k": rec(0, 0, {"WORD": rec(0, 3)})})
    with pytest.raises(yaml.constructor.ConstructorError):
        yaml.load("k: !up word\n", Loader=LocSafeLoader)


def test_location_tree_of_a_small_datafile():
    text = "name: r1\nlinks: [eth0, eth1]\nopts:\n  mtu: 1500\n"
    data, container = load(text)
    assert data == {"name": "r1", "links": ["eth0", "eth1"], "opts": {"mtu": 1500}}
    expected = {
        "name": rec(0, 0, {"r1": rec(0, 6)}),
        "links": rec(1, 0, {0: rec(1, 8, {"eth0": rec(1, 8)}), 1: rec(1, 14, {"eth1": rec(1, 14)})}),
        "opts": rec(2, 0, {"mtu": rec(3, 2, {1500: rec(3, 7)})}),
    }
    assert shape(container) == shape(expected)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("a: 1\n", {"a": rec(0, 0, {1: rec(0, 3)})}),
        ("a:\n", {"a": rec(0, 0, {None: rec(0, 2)})}),
        ("a: {}\nb: []\n", {"a": rec(0, 0), "b": rec(1, 0)}),
        ("a: 1\na: 2\n", {"a": rec(1, 0, {2: rec(1, 3)})}),
        ("- x\n- y\n", {0: rec(0, 2, {"x": rec(0, 2)}), 1: rec(1, 2, {"y": rec(1, 2)})}),
        ("hello\n", {"hello": rec(0, 0)}),
        ("k:\n  - a: 1\n  - b: 2\n", {"k": rec(0, 0, {
            0: rec(1, 4, {"a": rec(1, 4, {1: rec(1, 7)})}),
            1: rec(2, 4, {"b": rec(2, 4, {2: rec(2, 7)})}),
        })}),
        ("k: [[1, 2], [3]]\n", {"k": rec(0, 0, {
            0: rec(0, 4, {0: rec(0, 5, {1: rec(0, 5)}), 1: rec(0, 8, {2: rec(0, 8)})}),
            1: rec(0, 12, {0: rec(0, 13, {3: rec(0, 13)})}),
        })}),
        ("? 3\n: on\n", {3: rec(0, 2, {True: rec(1, 2)})}),
    ],
    ids=["scalar", "null-value", "empty-collections", "repeated-key", "root-list", "root-scalar",
         "list-of-mappings", "list-of-lists", "non-text-key"],
)
def test_recorded_tree(text, expected):
    _, container = load(text)
    assert shape(container) == shape(expected)


def test_multi_document_stream_shares_the_container():
    container = {}
    loader = LocSafeLoader("a: 1\nb: 2\n---\na: 3\n", locations=container, file_name="m.yaml")
    docs = []
    while loader.check_data():
        docs.append(loader.get_data())
    assert docs == [{"a": 1, "b": 2}, {"a": 3}]
    assert shape(container) == shape({
        "a": rec(3, 0, {3: rec(3, 3, file="m.yaml")}, file="m.yaml"),
        "b": rec(1, 0, {2: rec(1, 3, file="m.yaml")}, file="m.yaml"),
    })


class Named(io.StringIO):
    name = "/data/stream.yaml"


@pytest.mark.parametrize(
    "stream, file_name, expected",
    [
        ("a: 1", "given.yaml", "given.yaml"),
        (Named("a: 1"), "given.yaml", "given.yaml"),
        (Named("a: 1"), None, "/data/stream.yaml"),
        (Named("a: 1"), "", "/data/stream.yaml"),
        ("a: 1", None, ""),
        (b"a: 1", None, ""),
    ],
)
def test_file_name_of_the_records(stream, file_name, expected):
    container = {}
    loader = LocSafeLoader(stream, locations=container, file_name=file_name)
    assert loader._file == expected and loader._locations is container
    loader.get_single_data()
    assert container["a"].file == expected and container["a"][1].file == expected


def test_open_file_stream(tmp_path):
    path = tmp_path / "tb.yaml"
    path.write_text("dev: r1\n")
    container = {}
    with open(path) as stream:
        data = LocSafeLoader(stream, locations=container).get_single_data()
    assert data == {"dev": "r1"} and container["dev"].file == str(path)


def test_keyword_only_options():
    with pytest.raises(TypeError):
        LocSafeLoader("a: 1", {})


def test_any_mutable_mapping_is_a_container_and_empty_switches_recording_on():
    container = OrderedDict()
    LocSafeLoader("a: 1", locations=container).get_single_data()
    assert list(container) == ["a"]


def test_without_container_nothing_is_recorded():
    loader = LocSafeLoader("a: [1, {b: 2}]\n")
    node = loader.get_single_node()
    assert loader.construct_document(node) == {"a": [1, {"b": 2}]}
    nodes = [node, *node.value[0], *node.value[0][1].value]
    assert not any(hasattr(n, name) for n in nodes for name in ("_location", "_parent", "_location_link"))


def test_unhashable_scalar_value_fails_the_item_assignment():
    class Listing(LocSafeLoader):
        pass

    Listing.add_constructor("!list", lambda loader, node: [loader.construct_scalar(node)])
    with pytest.raises(TypeError):
        load("k: !list v\n", loader=Listing)
    assert yaml.load("k: !list v\n", Loader=Listing) == {"k": ["v"]}


def test_base_errors_pass_through_and_keep_the_records_made():
    container = {}
    loader = LocSafeLoader("a: 1\nb: [2, 3\n", locations=container)
    with pytest.raises(yaml.YAMLError):
        loader.get_single_data()
    container = {}
    with pytest.raises(yaml.constructor.ConstructorError):
        LocSafeLoader("a: 1\n? [x]\n: 2\n", locations=container).get_single_data()
    assert shape(container["a"]) == shape(rec(0, 0, {1: rec(0, 3, file="")}, file=""))


def test_subclass_override_of_construct_object_is_honoured():
    seen = []

    class Spy(LocSafeLoader):
        def construct_object(self, node, deep=False):
            seen.append(type(node).__name__)
            return super().construct_object(node, deep=deep)

    data, container = load("a: [1]\n", loader=Spy)
    assert data == {"a": [1]} and seen.count("ScalarNode") == 2
    assert shape(container) == shape({"a": rec(0, 0, {0: rec(0, 4, {1: rec(0, 4)})})})


# The recording as plainly written: links kept as node attributes.  Where
# records of aliased and merged content land follows from PyYAML's order of
# construction, so the loader is held to this rendering of the same rules.
class ReferenceLoader(yaml.SafeLoader):
    def __init__(self, stream, *, locations=None, file_name=None):
        self._file = file_name or getattr(stream, "name", "")
        self._locations = locations
        super().__init__(stream)

    def construct_document(self, node):
        if self._locations is not None:
            node._parent = self._locations
        return super().construct_document(node)

    def construct_object(self, node, deep=False):
        if self._locations is not None:
            if not hasattr(node, "_location"):
                node._location = Location()
            node._location.file = self._file
            node._location.line, node._location.column = node.start_mark.line, node.start_mark.column
            parent = getattr(node, "_parent", None)
            if isinstance(node, yaml.MappingNode):
                for key, value in node.value:
                    if not hasattr(key, "_location"):
                        key._location = Location()
                    if parent is not None:
                        key._parent = parent
                    value._parent = key._location
            elif isinstance(node, yaml.SequenceNode):
                for i, element in enumerate(node.value):
                    record = Location()
                    record.file = self._file
                    record.line, record.column = element.start_mark.line, element.start_mark.column
                    if parent is not None:
                        parent[i] = record
                    element._parent = record
        data = super().construct_object(node, deep=deep)
        if self._locations is not None and isinstance(node, yaml.ScalarNode) and hasattr(node, "_parent"):
            node._parent[data] = node._location
        return data


DOCUMENTS = {
    "anchors-and-aliases": (
        "base: &b {host: h1, port: 22}\ncopy: *b\nlist: &l [1, 2, 3]\nagain: *l\n"
        "scalar: &s hello\nref: *s\nnested:\n  - *b\n  - {inner: *s}\n"
    ),
    "merge-keys": (
        "defaults: &d\n  timeout: 30\n  retries: 3\ndev:\n  <<: *d\n  retries: 5\n"
        "multi:\n  <<: [*d, {extra: 1}]\n  name: m\ninline:\n  <<: {a: 1, b: {c: 2}}\n  z: 0\n"
    ),
    "flow-and-block": (
        "flow: {a: [1, {b: c}], d: [e, f], 'quoted key': \"v\"}\nblock:\n  - x\n  -\n    - y\n    - z\n"
        "  - k: v\n    l: [1, 2]\nmixed: [ {p: 1}, [2, 3], four ]\n"
    ),
    "scalar-types": (
        "ints: [1, -7, 0x1F, 0o17, 1_000]\nfloats: [1.5, -2.0e3, .inf, -.inf]\n"
        "bools: [true, False, yes, off]\nnulls: [~, null, ]\nempty_value:\n"
        "strings: ['', \"esc\\ttab\", plain text, 'single ''q''', ünïcödé]\n"
        "literal: |\n  line one\n  line two\nfolded: >\n  folded\n  text\n"
        "stamp: 2001-12-14t21:59:43.10-05:00\nday: 2002-12-14\nbinary: !!binary aGVsbG8=\n"
        "tagged: [!!str 123, !!int '42', !!float '3', !!bool 'true', !!null '']\n"
        "set: !!set {a, b}\nomap: !!omap [{x: 1}, {y: 2}]\npairs: !!pairs [{x: 1}, {x: 2}]\n"
        "keys: {1: int, 2.5: float, true: bool, ~: none, 2020-01-01: date}\n"
    ),
    "multi-document": "--- {a: 1}\n--- [x, y]\n--- scalar\n---\n...\n--- {a: 2, b: &q [3]}\n",
    "deep": "a:\n" + "".join("  " * i + "- k%d:\n" % i for i in range(1, 30)) + "  " * 30 + "- end\n",
}


@pytest.mark.parametrize("name", sorted(DOCUMENTS))
def test_data_and_tree_match_the_plain_loader_and_the_rules(name):
    text = DOCUMENTS[name]
    expected_data = list(yaml.load_all(text, Loader=yaml.SafeLoader))
    assert list(yaml.load_all(text, Loader=LocSafeLoader)) == expected_data

    ours, reference = {}, {}
    got = list(yaml.load_all(text, Loader=lambda s: LocSafeLoader(s, locations=ours, file_name="d.yaml")))
    want = list(yaml.load_all(text, Loader=lambda s: ReferenceLoader(s, locations=reference, file_name="d.yaml")))
    assert got == expected_data == want
    assert shape(ours) == shape(reference)
    assert ours


# ---------------------------------------------------------------------------
# recursive_location_update
# ---------------------------------------------------------------------------

MARK = "%EXTEND_LIST{ports}"


def test_update_scalar_over_scalar_shares_the_new_subtree():
    data, new = {"k": 1, "keep": 0}, {"k": 2}
    locations, new_locations = {"k": rec(0, 0), "keep": rec(1, 0)}, {"k": rec(5, 0)}
    assert recursive_location_update(data, new, locations, new_locations) is data
    assert data == {"k": 2, "keep": 0}
    assert locations["k"] is new_locations["k"] and locations["keep"].line == 1


def test_update_key_without_records_gets_an_empty_branch():
    data, locations = {}, {}
    recursive_location_update(data, {"k": 1}, locations, {})
    assert data == {"k": 1} and locations == {"k": {}} and type(locations["k"]) is dict


def test_update_merges_mappings_in_place_with_their_records():
    inner, inner_loc = {"p": 1}, rec(0, 0, {"p": rec(1, 2)})
    data, locations = {"x": inner}, {"x": inner_loc}
    recursive_location_update(data, {"x": {"q": 2}}, locations, {"x": rec(7, 0, {"q": rec(8, 2)})})
    assert data["x"] is inner and inner == {"p": 1, "q": 2}
    assert locations["x"] is inner_loc and inner_loc["q"].line == 8


def test_update_keeps_records_of_a_merge_into_a_key_without_records():
    data, locations = {"x": {"p": 1}}, {}
    q_record = rec(8, 2)
    recursive_location_update(data, {"x": {"q": 2}}, locations, {"x": {"q": q_record}})
    assert data == {"x": {"p": 1, "q": 2}}
    assert locations == {"x": {"q": q_record}} and locations["x"]["q"] is q_record


@pytest.mark.parametrize("old", [1, [1, 2], "text", None])
def test_update_mapping_replaces_what_is_not_a_mapping(old):
    new_value, new_subtree = {"a": 1}, rec(3, 0, {"a": rec(4, 2)})
    data, locations = {"k": old}, {"k": rec(0, 0)}
    recursive_location_update(data, {"k": new_value}, locations, {"k": new_subtree})
    assert data["k"] is new_value and locations["k"] is new_subtree


@pytest.mark.parametrize("key, flag", [(MARK, False), ("ports", True), (5, True)])
def test_update_stores_lists_under_their_own_key_unless_extending(key, flag):
    new_list, new_subtree = ["c"], {0: rec(9, 4)}
    data, locations = {"ports": ["a"], 5: ["z"]}, {"ports": {0: rec(1, 4)}, 5: {}}
    recursive_location_update(data, {key: new_list}, locations, {key: new_subtree}, list_extend=flag)
    assert data[key] is new_list and locations[key] is new_subtree
    if key != "ports":
        assert data["ports"] == ["a"]


@pytest.mark.parametrize("marker", [MARK, "%EXTEND_LIST{ ports }", "%EXTEND_LIST{ports  }"])
def test_update_extends_the_named_list_and_numbers_its_records(marker):
    ports = ["a", "b"]
    records = {0: rec(1, 4), 1: rec(2, 4)}
    data, locations = {"ports": ports}, {"ports": records}
    new_locations = {marker: {0: rec(9, 4)}}
    recursive_location_update(data, {marker: ["c"]}, locations, new_locations, True)
    assert data == {"ports": ["a", "b", "c"]} and data["ports"] is ports
    assert locations == {"ports": records} and records[2] is new_locations[marker][0]
    assert marker in new_locations


@pytest.mark.parametrize(
    "existing_records, length",
    [({0: rec(1, 4), 1: rec(2, 4)}, 2), ({}, 2), (None, 3), ({0: rec(1, 4)}, 3)],
    ids=["all-records", "no-records", "no-branch", "fewer-records"],
)
def test_update_numbers_new_records_after_the_existing_elements(existing_records, length):
    data = {"ports": list(range(length))}
    locations = {} if existing_records is None else {"ports": existing_records}
    before = dict(locations.get("ports", {}))
    new_records = {0: rec(9, 4), 1: rec(10, 4)}
    recursive_location_update(data, {MARK: ["x", "y"]}, locations, {MARK: new_records}, list_extend=True)
    assert data["ports"][length:] == ["x", "y"]
    branch = locations["ports"]
    assert branch[length] is new_records[0] and branch[length + 1] is new_records[1]
    assert all(branch[i] is record for i, record in before.items())


def test_update_marker_for_a_missing_list_moves_the_new_list_and_its_subtree():
    new_list, subtree = ["c"], {0: rec(9, 4)}
    data, locations, new_locations = {}, {}, {MARK: subtree}
    recursive_location_update(data, {MARK: new_list}, locations, new_locations, True)
    assert data == {"ports": new_list} and data["ports"] is new_list
    assert locations == {"ports": subtree} and locations["ports"] is subtree
    assert new_locations == {"ports": subtree}


def test_update_marker_for_a_missing_list_without_records_moves_an_empty_branch():
    data, locations, new_locations = {"ports": "not a list"}, {}, {}
    recursive_location_update(data, {MARK: ["c"]}, locations, new_locations, True)
    assert data == {"ports": ["c"]} and locations == {"ports": {}} and new_locations == {"ports": {}}


def test_update_plain_key_then_marker_grows_the_shared_list():
    new_list, subtree = ["a"], {0: rec(1, 4)}
    new_data = {"ports": new_list, MARK: ["b"]}
    new_locations = {"ports": subtree, MARK: {0: rec(5, 4)}}
    data, locations = {}, {}
    recursive_location_update(data, new_data, locations, new_locations, list_extend=True)
    assert data == {"ports": ["a", "b"]} and data["ports"] is new_list and new_data["ports"] == ["a", "b"]
    assert locations["ports"] is subtree and subtree[1] is new_locations[MARK][0]


@pytest.mark.parametrize("value", [{"a": 1}, "text", ("t",), 7])
def test_update_marker_over_anything_but_a_mutable_sequence_is_a_plain_key(value):
    data, locations = {"ports": ["a"]}, {"ports": {}}
    subtree = rec(2, 0)
    recursive_location_update(data, {MARK: value}, locations, {MARK: subtree}, list_extend=True)
    assert data == {"ports": ["a"], MARK: value} and locations[MARK] is subtree


def test_update_extends_at_every_depth():
    data, locations = {"x": {"ports": [1]}}, {"x": rec(0, 0, {"ports": {0: rec(1, 4)}})}
    recursive_location_update(data, {"x": {MARK: [2]}}, locations, {"x": {MARK: {0: rec(5, 4)}}}, True)
    assert data == {"x": {"ports": [1, 2]}} and locations["x"]["ports"][1].line == 5


def test_update_works_on_other_mutable_mappings():
    data, locations = OrderedDict(x=OrderedDict(p=1)), OrderedDict()
    recursive_location_update(data, OrderedDict(x=OrderedDict(q=2), y=3), locations, {"y": rec(4, 0)})
    assert data == {"x": {"p": 1, "q": 2}, "y": 3} and locations == {"x": {"q": {}}, "y": {}}


@pytest.mark.parametrize(
    "function, message",
    [
        (recursive_location_update, "recursive_location_update takes two dicts"),
        (recursive_location_setdefault, "recursive_location_setdefault takes two dicts"),
    ],
)
@pytest.mark.parametrize("bad", [[1], "text", None, ("a", 1)])
def test_both_arguments_must_be_mutable_mappings(function, message, bad):
    data = {"k": 1}
    for args in ((bad, {"k": 2}), (data, bad)):
        with pytest.raises(TypeError) as info:
            function(*args, {}, {})
        assert str(info.value) == message
    assert data == {"k": 1}


def test_cyclic_data_raises_recursion_error():
    data, new = {}, {}
    data["a"], new["a"] = data, new
    with pytest.raises(RecursionError):
        recursive_location_update(data, new, {}, {})
    with pytest.raises(RecursionError):
        recursive_location_setdefault(data, new, {}, {})


def test_update_of_a_dict_with_itself_replaces_values_in_place():
    data = {"a": 1, MARK: [2], "ports": [1]}
    locations = {}
    recursive_location_update(data, data, locations, {}, list_extend=True)
    assert data == {"a": 1, MARK: [2], "ports": [1, 2]}


# ---------------------------------------------------------------------------
# recursive_location_setdefault
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("old, new", [(1, 2), ([1], {"a": 1}), ({"a": 1}, 5), ("x", ["y"])])
def test_setdefault_keeps_present_keys_whatever_their_kinds(old, new):
    old_record = rec(0, 0)
    data, locations = {"k": old}, {"k": old_record}
    assert recursive_location_setdefault(data, {"k": new}, locations, {"k": rec(9, 0)}) is data
    assert data["k"] is old and locations["k"] is old_record


def test_setdefault_adds_missing_keys_with_their_own_objects():
    value, subtree = {"deep": [1]}, rec(3, 0, {"deep": rec(4, 2)})
    data, locations = {}, {}
    recursive_location_setdefault(data, {"k": value}, locations, {"k": subtree})
    assert data["k"] is value and locations["k"] is subtree


def test_setdefault_merges_mappings_recursively():
    inner, inner_loc = {"p": 1}, rec(0, 0, {"p": rec(1, 2)})
    data, locations = {"n": inner}, {"n": inner_loc}
    new_locations = {"n": rec(5, 0, {"p": rec(6, 2), "q": rec(7, 2)})}
    recursive_location_setdefault(data, {"n": {"p": 2, "q": 3}}, locations, new_locations)
    assert data == {"n": {"p": 1, "q": 3}} and data["n"] is inner and locations["n"] is inner_loc
    assert inner_loc["p"].line == 1 and inner_loc["q"] is new_locations["n"]["q"]


@pytest.mark.parametrize(
    "locations, new_locations, kept",
    [
        ({}, {"n": {"q": rec(7, 2)}}, {"n": {"q": rec(7, 2)}}),
        ({"n": rec(0, 0)}, {}, {"n": rec(0, 0, {"q": {}})}),
        ({}, {}, {"n": {"q": {}}, "m": {}}),
    ],
    ids=["no-branch-in-locations", "no-branch-in-new-locations", "no-records-at-all"],
)
def test_setdefault_treats_missing_records_as_empty_branches(locations, new_locations, kept):
    data = {"n": {"p": 1}}
    new_data = {"n": {"q": 2}} if len(kept) == 1 else {"n": {"q": 2}, "m": 3}
    recursive_location_setdefault(data, new_data, locations, new_locations)
    assert data["n"] == {"p": 1, "q": 2}
    assert shape(locations) == shape(kept)


# ---------------------------------------------------------------------------
# LocSafeLoader: libyaml composition against the plain parser
# ---------------------------------------------------------------------------


class PlainLoader(LocSafeLoader):
    """Overrides a scanner method, so it always reads with the plain parser."""

    def get_token(self):
        return super().get_token()


def outcome(loader_cls, stream, all_documents):
    """Everything a located load gives: data, tree, or the error raised."""
    container = {}
    if callable(stream):
        stream = stream()
    loader = None
    try:
        loader = loader_cls(stream, locations=container, file_name="s.yaml")
        if all_documents:
            data = []
            while loader.check_data():
                data.append(loader.get_data())
        else:
            data = loader.get_single_data()
        result = ("ok", data, shape(container))
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        result = ("error", type(error), str(error), shape(container))
    finally:
        if loader is not None:
            loader.dispose()
    return result


def assert_same_as_plain(stream, all_documents=True):
    ours = outcome(LocSafeLoader, stream, all_documents)
    plain = outcome(PlainLoader, stream, all_documents)
    assert repr(ours) == repr(plain)
    return ours


libyaml = pytest.mark.skipif(not yaml.__with_libyaml__, reason="PyYAML without libyaml")

EDGE_DOCUMENTS = {
    **DOCUMENTS,
    "comments": "# head\na: 1  # trailing\n# between\nb:\n  # inside\n  - x # after\n",
    "bom": "\ufeffa: 1\nb: [x, y]\n",
    "bom-inside-text": "a: 'x\ufeffy'\nb: 2\n",
    "crlf": "a: 1\r\nb:\r\n  - x\r\n  - y\r\nc: |\r\n  l1\r\n  l2\r\n",
    "cr": "a: 1\rb:\r  - x\r",
    "nel-ls-ps": "a: 1\x85b: 2\u2028c: 3\u2029d: 'x\x85y'\n",
    "tabs": "a:\t1\nb: 'x\ty'\nc: \"\\t\"\nd: [1,\t2]\n",
    "non-ascii": "ключ: значение\nκλειδί: [α, β, γ]\n名前: {値: 😀}\n'é': ü\n",
    "scalar-styles": (
        "plain: text here\nsingle: 'it''s'\ndouble: \"a\\nb\\u00e9\"\nliteral: |+\n  keep\n\n"
        "folded: >-\n  one\n  two\n\n  three\nindented: |2\n   x\n"
    ),
    "explicit-tags": "a: !!str 1\nb: !!python/none ''\n",
    "directives": "%YAML 1.1\n%TAG !e! tag:example.com,2000:\n---\na: !!int '3'\n",
    "complex-keys": "? [a, b]\n: 1\n? {c: d}\n: 2\n",
    "empty": "",
    "only-comment": "# nothing\n",
    "document-markers": "---\na: 1\n...\n---\nb: 2\n...\n",
    "long-line": "k: " + "word " * 2000 + "\n",
    "bad-indentation": "a:\n  b: 1\n c: 2\n",
    "unclosed-flow": "a: [1, 2\nb: 3\n",
    "bad-alias": "a: *missing\n",
    "tab-indent": "a:\n\tb: 1\n",
    "duplicate-anchor-use": "a: &x 1\nb: &x 2\nc: *x\n",
    "unhashable-key": "? [a]\n: 1\n",
    "control-character": "a: \x07\n",
    "second-document-fails": "a: 1\n---\nb: [\n",
    "second-document-bad-construct": "a: 1\n---\n? {x: 1}\n: 2\n",
}


@libyaml
@pytest.mark.parametrize("name", sorted(EDGE_DOCUMENTS))
@pytest.mark.parametrize("form", ["str", "bytes", "text-file", "utf-16"])
@pytest.mark.parametrize("all_documents", [True, False], ids=["all", "single"])
def test_located_load_is_the_plain_loads_for_every_kind_of_document(name, form, all_documents):
    text = EDGE_DOCUMENTS[name]
    stream = {
        "str": text,
        "bytes": text.encode("utf-8", "surrogatepass"),
        "text-file": lambda: io.StringIO(text),
        "utf-16": text.encode("utf-16"),
    }[form]
    assert_same_as_plain(stream, all_documents)


@libyaml
def test_the_datafile_shapes_are_read_by_libyaml():
    for text in ("a: 1\n", b"a: [1, 2]\n", "- x\n"):
        loader = LocSafeLoader(text, locations={})
        assert loader._libyaml is not None
        loader.dispose()
        assert loader._libyaml is None


@pytest.mark.parametrize("method", ["get_token", "peek", "check_event", "compose_node", "fetch_plain", "ESCAPE_CODES"])
def test_a_subclass_overriding_the_parsing_gets_the_plain_parser(method):
    seen = []

    def spy(self, *args, **kwargs):
        seen.append(method)
        return getattr(super(Overriding, self), method)(*args, **kwargs)

    attribute = dict(yaml.scanner.Scanner.ESCAPE_CODES) if method == "ESCAPE_CODES" else spy
    Overriding = type("Overriding", (LocSafeLoader,), {method: attribute})
    container = {}
    loader = Overriding("a: [1, b]\n", locations=container)
    assert loader._libyaml is None
    assert loader.get_single_data() == {"a": [1, "b"]}
    assert method == "ESCAPE_CODES" or seen
    assert shape(container) == shape(load("a: [1, b]\n", file_name="")[1])


def test_without_libyaml_the_plain_parser_reads(monkeypatch):
    import importlib
    import sys

    text = "a: [1, b]\nc: {d: e}\n"
    expected = outcome(PlainLoader, text, True)
    monkeypatch.setattr(yaml, "__with_libyaml__", False)
    monkeypatch.delitem(sys.modules, "vandra.utils.locations")
    fresh = importlib.import_module("vandra.utils.locations")
    monkeypatch.setitem(sys.modules, "vandra.utils.locations", fresh)
    monkeypatch.setattr(sys.modules[__name__], "Location", fresh.Location)
    monkeypatch.setattr(location_trees, "Location", fresh.Location)
    loader = fresh.LocSafeLoader(text, locations={})
    assert loader._libyaml is None
    assert repr(outcome(fresh.LocSafeLoader, text, True)) == repr(expected)


@libyaml
def test_a_constructor_that_fails_on_a_libyaml_node_raises_the_plain_error():
    class Tagged(LocSafeLoader):
        pass

    def boom(loader, node):
        raise yaml.constructor.ConstructorError(None, None, "refused", node.start_mark)

    class PlainTagged(Tagged):
        def get_token(self):
            return super().get_token()

    Tagged.add_constructor("!no", boom)
    ours = outcome(Tagged, "a: 1\nb: !no x\n", False)
    assert ours[0] == "error" and "line 2, column 4:\n    b: !no x\n       ^" in ours[2]
    assert repr(ours) == repr(outcome(PlainTagged, "a: 1\nb: !no x\n", False))


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**40), 2**40),
    st.floats(allow_nan=False),
    st.text(st.characters(blacklist_categories=("Cs",)), max_size=12),
    st.sampled_from(["yes", "off", "~", "0x1F", "1_000", "2001-12-14", "<<", "-", "a: b", "#", "'q'", "é ü"]),
)
keys = st.one_of(st.text(st.characters(blacklist_categories=("Cs",)), max_size=8), st.integers(-5, 50))
documents = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=5), st.dictionaries(keys, inner, max_size=5)),
    max_leaves=25,
)
# Pieces that, put anywhere in a dumped document, make it take another
# shape or fail: both parsers must then agree on the result or the error.
splices = st.sampled_from([
    " ", "\n", ": ", "- ", "# note\n", "[", "]", "{", "}", ",", "&a ", "*a", "!!str ", "'", '"', "|\n",
    ">\n", "---\n", "...\n", "? ", "<<: *a\n", "\r\n", "\x85", "\u2028", "\ufeff", "é", "\t",
])


@libyaml
@settings(max_examples=300, derandomize=True, deadline=None, suppress_health_check=list(HealthCheck))
@given(
    data=st.lists(documents, min_size=1, max_size=3),
    flow=st.sampled_from([False, True, None]),
    unicode=st.booleans(),
    line_break=st.sampled_from(["\n", "\r\n", "\r"]),
    indent=st.sampled_from([2, 4]),
    width=st.sampled_from([12, 80]),
    bom=st.booleans(),
    edits=st.lists(st.tuples(st.floats(0, 1), splices), max_size=3),
    form=st.sampled_from(["str", "bytes", "text-file"]),
)
def test_generated_documents_load_as_with_the_plain_parser(
    data, flow, unicode, line_break, indent, width, bom, edits, form
):
    text = yaml.safe_dump_all(
        data, default_flow_style=flow, allow_unicode=unicode, line_break=line_break, indent=indent, width=width,
        explicit_start=len(data) > 1,
    )
    for where, piece in edits:
        at = int(where * len(text))
        text = text[:at] + piece + text[at:]
    if bom:
        text = "\ufeff" + text
    stream = {"str": text, "bytes": text.encode("utf-8"), "text-file": lambda: io.StringIO(text)}[form]
    result = assert_same_as_plain(stream, all_documents=True)
    if not edits:
        assert result[0] == "ok" and result[1] == data


@pytest.mark.parametrize("text", ["[" * 50_000 + "]" * 50_000, "!!seq [" * 5_000 + "]" * 5_000,
                                  "".join("  " * i + "- k:\n" for i in range(400))])
@pytest.mark.parametrize("small_stack", [False, True], ids=["main-thread", "small-stack-thread"])
def test_deep_documents_raise_recursion_error_or_load_never_crash(text, small_stack):
    # The plain composer recurses in Python and gives up a few hundred
    # levels down; libyaml's composer goes deeper where the stack allows.
    results = []

    def run():
        try:
            data = LocSafeLoader(text, locations={}).get_single_data()
            results.append("loaded" if data == yaml.load(text, Loader=yaml.CSafeLoader) else data)
        except RecursionError:
            results.append(RecursionError)

    run_on_stack(run, small_stack)
    assert results in ([RecursionError], ["loaded"])
