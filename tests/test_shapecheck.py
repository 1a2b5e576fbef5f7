import functools
import random
import re
from collections import OrderedDict

import pytest

from vandra.utils import shapecheck
from vandra.utils.exceptions import (
    SchemaClassError,
    SchemaError,
    SchemaFallbackError,
    SchemaFallbackLoopError,
    SchemaMissingKeyError,
    SchemaTypeError,
    SchemaUnsupportedKeyError,
    SchemaValueError,
)
from vandra.datastructures import ListDict
from vandra.utils.locations import Location, LocSafeLoader
from vandra.utils.shapecheck import And, Any, Default, Fallback, ListOf, Optional, Or, Path, PathAwareUse, Schema, Use
from vandra.utils.strings import force_lower_str


def located(text, file_name="/srv/tb.yaml"):
    """Data and location tree of a YAML text."""
    tree = {}
    data = LocSafeLoader(text, locations=tree, file_name=file_name).get_single_data()
    return data, tree


def raises(exc_type, fn, *args, **kwargs):
    with pytest.raises(exc_type) as info:
        fn(*args, **kwargs)
    return info.value


# ---------------------------------------------------------------------------
# Module surface and schema objects
# ---------------------------------------------------------------------------


def test_module_surface():
    assert shapecheck.__all__ == ["Schema", "Optional", "Any", "Or", "ListOf", "Default", "Fallback", "Use", "And"]
    for name in ("re", "OrderedDict", "ListDict", "Location", "chainget", "SchemaError", "SchemaEmptyParserError"):
        assert hasattr(shapecheck, name)
    classes = (Optional, Any, And, Or, Default, Fallback, Use, ListOf, PathAwareUse, Path)
    bases = {cls.__name__: cls.__bases__ for cls in classes}
    assert bases == {
        "Optional": (Schema,), "Any": (Optional,), "And": (Schema,), "Or": (Schema,), "Default": (Optional,),
        "Fallback": (Optional,), "Use": (Schema,), "ListOf": (Schema,), "PathAwareUse": (Schema,), "Path": (tuple,),
    }
    assert [name for name in vars(Schema) if not name.startswith("__") or name in ("__init__", "__str__", "__repr__")] == [
        "__init__", "__str__", "__repr__", "priority", "collect_defaults", "collect_fallbacks",
        "apply_defaults", "apply_fallback", "validate",
    ]
    assert Optional.__doc__ == "Marks an optional part of the schema."
    assert Schema.__module__ == "vandra.utils.shapecheck"
    assert Schema.validate.__qualname__ == "Schema.validate"


def test_schema_object_state():
    given = ["a"]
    s = Schema({"a": int}, path=given)
    assert (s.schema, s.schemaType, s.missed, s.path) == ({"a": int}, dict, [], ["a"])
    given.append("b")
    assert s.path == ["a"]
    assert Schema(int, []).path == [] and Schema(int, ()).path == [] and Schema(int).path == []
    raises(AttributeError, Schema, 1, path=("a",))
    # plain Python objects: instance dict, identity equality and hash
    a, b = Schema(1), Schema(1)
    assert a != b and a == a and len({a, b}) == 2
    a.note = "x"
    assert vars(a)["note"] == "x"


def test_any_object():
    a = Any(["a"])
    assert (a.schema, a.schemaType, a.path) == ("*", str, ["a"])
    assert Any(path=["x"]).path == ["x"]


@pytest.mark.parametrize(
    "schema, text",
    [
        (Schema({"a": int}, path=["x", 1]), "Schema x.1 (dict) {'a': <class 'int'>}"),
        (Schema(int), "Schema  (type) <class 'int'>"),
        (Optional("a", path=["k"]), "Optional k (str) a"),
        (And(str, int), "And (<class 'str'>, <class 'int'>)"),
        (Or(str), "Or (<class 'str'>,)"),
        (Or(), "Or ()"),
    ],
)
def test_text_forms(schema, text):
    assert str(schema) == text
    assert repr(schema) == text


def test_repr_goes_through_str_of_subclass():
    class Named(Schema):
        def __str__(self):
            return "named"

    assert repr(Named(int)) == "named"


def test_combinator_objects():
    path = ["a", "b"]
    c = And(str, path=path)
    assert c.path == path and c.path is not path
    assert c.schemas == (str,)
    assert And(str, path=[]).path == [] and Or(str).path == []
    assert not hasattr(And(str), "schema") and not hasattr(Or(str), "missed")
    raises(AttributeError, Or, str, path=("a",))


def test_combinator_path_is_keyword_only():
    c = And(str, ["a"])
    assert c.schemas == (str, ["a"]) and c.path == []


@pytest.mark.parametrize(
    "obj, rank",
    [(Any(), 3), (Optional("a"), 2), (Default(int, 1), 2), (Fallback(str, "a"), 2), ("a", 1), (str, 1),
     (Schema(int), 1), (Use(int), 1)],
)
def test_priority(obj, rank):
    assert Schema.priority(obj) == rank


def test_priority_reads_the_module_names_at_each_call(monkeypatch):
    monkeypatch.setattr(shapecheck, "Any", str)
    assert Schema.priority("a") == 3


# ---------------------------------------------------------------------------
# Dispatch
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "schema, data",
    [
        (str, "a string"),
        (int, True),
        (bool, False),
        (list, []),
        (dict, OrderedDict()),
        (tuple, ()),
        (set, {1}),
        (float, 1.5),
        (5, 5),
        ("x", "x"),
        (None, None),
        (Any(), object()),
        (Schema(Any()), [1]),
        (Optional(str), "x"),
    ],
)
def test_dispatch_accepts_the_data_itself(schema, data):
    assert Schema(schema).validate(data, top=False) is data


@pytest.mark.parametrize(
    "schema, data, error",
    [
        (float, 1, SchemaTypeError),
        (str, b"x", SchemaTypeError),
        (5, 6, SchemaValueError),
        ([int], [1], SchemaValueError),  # a list schema is a literal
        (float("nan"), float("nan"), SchemaValueError),  # compared with ==, not identity
    ],
)
def test_dispatch_refuses(schema, data, error):
    err = raises(error, Schema(schema).validate, data, top=False)
    assert err.args == ([], schema, data)
    assert err.locations is None


def test_errors_carry_the_whole_tree_and_the_path_itself():
    tree = {"x": Location()}
    s = Schema(int, path=["x"])
    err = raises(SchemaTypeError, s.validate, "a", False, tree)
    assert err.locations is tree
    assert err.args[0] == ["x"]


def test_any_object_validates_as_a_literal():
    assert Any().validate("*", top=False) == "*"
    raises(SchemaValueError, Any().validate, "x", top=False)


def test_wrapped_schema_object_gets_a_copy_of_the_path():
    inner = Optional(str)
    path = ["a"]
    assert Schema(inner, path=path).validate("x", top=False) == "x"
    assert inner.path == ["a"]
    err = raises(SchemaTypeError, Schema(inner, path=path).validate, 1, top=False)
    assert err.args[0] == ["a"]
    inner.path.append("z")
    assert path == ["a"]


class Pair:
    made = 0

    def __init__(self, value):
        if value == "bad":
            raise ValueError("bad")
        Pair.made += 1
        self.value = value


def test_callable_schema_runs_twice_and_returns_the_second_result():
    Pair.made = 0
    result = Schema(Pair).validate(3, top=False)
    assert isinstance(result, Pair) and result.value == 3 and Pair.made == 2


def test_callable_schema_without_advanced_datatypes_keeps_the_data():
    Pair.made = 0
    data = [3]
    assert Schema(Pair).validate(data, top=False, advanced_datatypes=False) is data
    assert Pair.made == 1


def test_callable_schema_failure_is_a_class_error_with_its_cause():
    err = raises(SchemaClassError, Schema(Pair, path=["p"]).validate, "bad", top=False)
    assert err.args[:3] == (["p"], Pair, "bad")
    assert isinstance(err.args[3], ValueError) and err.__cause__ is err.args[3]


def test_callable_raising_a_schema_error_is_wrapped():
    def check(value):
        raise SchemaTypeError([], int, value)

    err = raises(SchemaClassError, Schema(check).validate, 1, top=False)
    assert isinstance(err.__cause__, SchemaTypeError)


def test_second_call_of_a_callable_is_not_wrapped():
    calls = []

    def flaky(value):
        calls.append(value)
        if len(calls) == 2:
            raise KeyError("second")
        return value

    raises(KeyError, Schema(flaky).validate, 1, top=False)


class Stop(BaseException):
    pass


def test_base_exceptions_pass_through_callables():
    def interrupt(value):
        raise Stop()

    raises(Stop, Schema(interrupt).validate, 1, top=False)
    raises(Stop, Use(interrupt).validate, 1)


def test_chr_schema_fails_as_isinstance_does():
    raises(TypeError, Schema(chr).validate, "a", top=False)


def test_top_applies_defaults_then_fallbacks_through_the_instance():
    calls = []

    class Traced(Schema):
        def apply_defaults(self, data):
            calls.append(("defaults", data))
            return data + 1

        def apply_fallback(self, data):
            calls.append(("fallback", data))
            return data * 10

    assert Traced(int).validate(1) == 20
    assert calls == [("defaults", 1), ("fallback", 2)]
    calls.clear()
    assert Traced(int).validate(1, top=False) == 1
    assert calls == []


def test_subclass_validate_is_reached_through_the_wrapping_object():
    class Upper(Schema):
        def validate(self, data, top=True, locations=None, advanced_datatypes=True):
            return (data.upper(), self.path, locations, advanced_datatypes)

    tree = {}
    result = Schema({"a": Upper(str)}).validate({"a": "x"}, False, tree, False)
    assert result == {"a": ("X", ["a"], tree, False)}


# ---------------------------------------------------------------------------
# Mapping schemas
# ---------------------------------------------------------------------------


def test_mapping_result_is_new_and_keeps_the_data_type():
    data = {"a": 1}
    result = Schema({"a": int}).validate(data, top=False)
    assert result == data and result is not data and type(result) is dict
    ordered = Schema({"a": int, "b": int}).validate(OrderedDict([("b", 2), ("a", 1)]), top=False)
    assert type(ordered) is OrderedDict and list(ordered) == ["b", "a"]

    class Sub(dict):
        pass

    assert type(Schema({"a": int}).validate(Sub(a=1), top=False)) is dict


def test_mapping_refuses_other_data():
    err = raises(SchemaTypeError, Schema({"a": int}).validate, [1], top=False)
    assert err.args == ([], {"a": int}, [1])


@pytest.mark.parametrize(
    "schema, data, paths, names",
    [
        ({"a": int, "b": int}, {"a": 1}, [[]], ["b"]),
        ({"a": {"b": int, "c": int}}, {"a": {"b": 1}}, [["a"]], ["c"]),
        ({"a": {"x": int}, "b": {"y": int}, "c": int}, {"a": {}, "b": {}}, [[], ["a"], ["b"]], ["c", "x", "y"]),
        ({str: int}, {}, [[]], ["<class 'str'>"]),
        # a key named like the key it lacks is reported under its own path
        ({"a": {"a": int}}, {"a": {}}, [["a"]], ["a"]),
    ],
)
def test_missing_keys(schema, data, paths, names):
    err = raises(SchemaMissingKeyError, Schema(schema).validate, data, top=False)
    assert (err.path, err.keys) == (paths, names)


def test_missing_keys_reported_before_unsupported_keys():
    err = raises(SchemaMissingKeyError, Schema({"a": int}).validate, {"z": 1}, top=False)
    assert err.keys == ["a"]
    err = raises(SchemaUnsupportedKeyError, Schema({"a": int}).validate, {"a": 1, "z": 2}, top=False)
    assert err.args == ([], {"z"})


@pytest.mark.parametrize(
    "schema, data, expected",
    [
        ({Optional("a"): int}, {}, {}),
        ({Any(): int}, {}, {}),
        ({Any(): int, str: str}, {"k": "v"}, {"k": "v"}),
        ({"a": int, str: str}, {"a": 1, "b": "x"}, {"a": 1, "b": "x"}),
        ({Use(str.upper): int}, {"a": 1}, {"A": 1}),
        ({Optional("a"): str, Optional(str): int}, {"a": "x", "b": 2}, {"a": "x", "b": 2}),
        ({Or("a", "b"): int}, {"b": 2}, {"b": 2}),
    ],
)
def test_key_matching(schema, data, expected):
    assert Schema(schema).validate(data, top=False) == expected


def test_mandatory_key_schemas_are_tried_first():
    err = raises(SchemaTypeError, Schema({str: int, Optional("a"): str}).validate, {"a": "x"}, top=False)
    assert err.args == (["a"], int, "x")


def test_converted_keys_that_collide_are_unsupported():
    err = raises(SchemaUnsupportedKeyError, Schema({Use(str.upper): int}).validate, {"a": 1, "A": 2}, top=False)
    assert err.args[1] == {"a"}


def test_missing_key_below_a_key_schema_does_not_stop_the_search():
    err = raises(SchemaTypeError, Schema({str: {"x": int}, Any(): int}).validate, {"k": {}}, top=False)
    assert err.args == (["k"], int, {})


def test_data_keys_keep_their_order_and_marker_keys_come_last():
    marker = Optional("m")
    schema = {str: int, Any(): int}
    result = Schema(schema).validate({"b": 1, marker: 3, "a": 2}, top=False)
    assert list(result) == ["b", "a", marker]


def test_values_and_keys_get_their_paths():
    seen = []

    def record(value, path):
        seen.append(list(path))
        return value

    Schema({"a": {"b": PathAwareUse(record)}}).validate({"a": {"b": 1}}, top=False)
    Schema({"a": {PathAwareUse(record): int}}).validate({"a": {"k": 1}}, top=False)
    assert seen == [["a", "b"], ["a"]]


def test_optional_keys_tried_for_a_key_take_the_path_of_each_mapping():
    first, second = Optional("a"), Optional("b")
    watched = Or(int)
    seen = []

    def look(value):
        # Read while the next mapping is validated: each tried key object
        # holds the path of the mapping that tried it last.
        seen.append((list(first.path), list(second.path)))
        return value

    schema = Schema({Any(): {first: int, second: int, Optional("c"): Use(look), Optional("d"): watched}})
    data = {"x": {"b": 1, "d": 2}, "y": {"c": 3, "b": 4}}
    assert schema.validate(data, top=False) == data
    # "y" tried "a" and "b" for its key "c" before "c" was validated.
    assert seen == [(["y"], ["y"])]
    assert (first.path, second.path, watched.path) == (["y"], ["y"], ["x", "d"])


class EqualsEveryText:
    def __eq__(self, other):
        return isinstance(other, str)

    def __hash__(self):
        return hash("a")


@pytest.mark.parametrize(
    "key",
    [force_lower_str("a"), EqualsEveryText()],
    ids=["str-subclass", "own-equality"],
)
def test_schema_keys_that_equal_a_text_find_it_as_the_dict_finds_it(key):
    # The data key is found under the schema key the mapping's own lookup
    # finds, and stored under the data's own key.
    result = Schema({key: int, "b": str}).validate({"a": 1, "b": "x"}, top=False)
    assert result == {"a": 1, "b": "x"}
    assert all(type(k) is str for k in result)


# Every key under a wildcard, every element of a list and every second call
# reuses the same schema object: what one value lacked must not be reported
# for another.
REUSED = Schema({"x": {"a": int}})


@pytest.mark.parametrize(
    "schema, data, names",
    [
        ({Any(): REUSED}, {"r1": {"x": {}}, "r2": {"x": {"a": 1}}}, ["a"]),
        ({Any(): REUSED}, {"r1": {"x": {"a": 1}}, "r2": {"x": {}}}, ["a"]),
    ],
)
def test_missed_keys_of_one_value_are_not_reported_for_another(schema, data, names):
    err = raises(SchemaMissingKeyError, Schema(schema).validate, data, top=False)
    assert err.keys == names


def test_missed_keys_do_not_outlive_a_call():
    with pytest.raises(SchemaMissingKeyError):
        REUSED.validate({"x": {}}, top=False)
    assert REUSED.validate({"x": {"a": 1}}, top=False) == {"x": {"a": 1}}
    assert ListOf(REUSED).validate([{"x": {"a": 1}}]) == [{"x": {"a": 1}}]
    err = raises(SchemaError, ListOf(REUSED).validate, [{"x": {}}, {"x": {"a": 1}}, {"x": {}}])
    assert str(err).count("Missing keys") == 2


# ---------------------------------------------------------------------------
# And, Or
# ---------------------------------------------------------------------------


def test_and_chains_results():
    marker = object()
    assert And().validate(marker) is marker
    assert And(int, lambda v: v * 2).validate(3) == 6
    assert And(int, lambda v: v * 2).validate(3, advanced_datatypes=False) == 3
    err = raises(SchemaTypeError, And(str, int).validate, 1)
    assert err.args == ([], str, 1)


def test_or_returns_the_first_match():
    assert Or(int, str).validate(True) is True
    assert Or(str, int).validate(5, locations={}) == 5
    assert Or(And(str, Use(str.strip)), int).validate(" a ") == "a"


def test_or_without_alternatives():
    err = raises(SchemaError, Or().validate, 1)
    assert err.args == ("",) and err.locations == []


def test_or_reports_every_alternative():
    err = raises(SchemaError, Or(int, float).validate, "x", locations={})
    first = str(SchemaTypeError([], int, "x"))
    second = str(SchemaTypeError([], float, "x"))
    assert str(err) == (
        "Schema  (type) <class 'int'> does not match x\n" + first
        + "\nAND\nSchema  (type) <class 'float'> does not match x\n" + second
    )
    assert err.locations == [] and err.__cause__ is None and err.__context__ is None


def test_or_names_the_file_position():
    data, tree = located("port: x\n")
    err = raises(SchemaError, Schema({"port": Or(int, float)}).validate, data, locations=tree)
    lines = str(err).split("\n")
    assert lines[0] == "Schema port (type) <class 'int'> does not match x(tb.yaml line:1 column:7)"
    assert lines[2] == "AND"
    assert lines[3] == "Schema port (type) <class 'float'> does not match x(tb.yaml line:1 column:7)"
    record = tree["port"]["x"]
    assert len(err.locations) == 2 and all(r is record for r in err.locations)


def test_or_with_unhashable_data_keeps_the_schema_error():
    err = raises(SchemaError, Or(int).validate, [1], locations={"a": {}})
    assert err.locations == [] and "does not match [1]\n" in str(err)


def test_or_alternative_errors_keep_their_text():
    err = raises(SchemaError, Or({"a": int}, Use(int)).validate, {"b": 1})
    assert "Missing keys" in str(err) and "raised" in str(err)


def test_or_lets_other_errors_through():
    def boom(value):
        raise Stop()

    raises(Stop, Or(Use(boom), int).validate, 1)


class Exploding(dict):
    def __getitem__(self, key):
        raise RuntimeError("tree broken")


def test_or_lookup_failure_propagates_with_the_schema_error_as_context():
    err = raises(RuntimeError, Or(int).validate, "x", locations=Exploding())
    assert isinstance(err.__context__, SchemaTypeError)


def test_combinators_hand_their_path_to_nested_objects():
    seen = []

    def record(value, path):
        seen.append(path)
        return value

    Schema({"a": Or(And(str, PathAwareUse(record)), int)}).validate({"a": "x"}, top=False)
    Schema({"b": Or(Optional(PathAwareUse(record)))}).validate({"b": 1}, top=False)
    assert seen == [["a"], ["b"]]


# ---------------------------------------------------------------------------
# Use, PathAwareUse
# ---------------------------------------------------------------------------


def test_use_converts():
    assert Use(int).validate("5") == 5
    assert Use(int).validate("5", advanced_datatypes=False) == 5
    assert Use(str.strip).validate(" a ") == "a"


def test_use_failure_message_and_cause():
    err = raises(SchemaError, Use(int).validate, "x", locations={})
    assert str(err) == "int('x') raised " + repr(err.__cause__)
    assert isinstance(err.__cause__, ValueError) and err.locations == []


def check_port(value):
    raise ValueError("bad")


@pytest.mark.parametrize("cls", [Use, PathAwareUse])
def test_use_names_the_file_position(cls):
    fn = check_port if cls is Use else (lambda v, p: check_port(v))
    data, tree = located("name: r1\nport: 5\n")
    err = raises(SchemaError, Schema({"name": str, "port": cls(fn)}).validate, data, locations=tree)
    name = "check_port" if cls is Use else "<lambda>"
    assert str(err) == "tb.yaml line:2 column:7\n  " + name + "(5) raised ValueError('bad')"
    assert err.locations == [tree["port"][5]]


@pytest.mark.parametrize("cls", [Use, PathAwareUse])
def test_use_with_unhashable_data_keeps_the_schema_error(cls):
    fn = int if cls is Use else (lambda v, p: int(v))
    err = raises(SchemaError, cls(fn).validate, [1], locations={"a": {}})
    assert err.locations == [] and "raised TypeError" in str(err)


def test_use_passes_schema_errors_unchanged():
    original = SchemaTypeError([], int, 1)

    def check(value):
        raise original

    assert raises(SchemaTypeError, Use(check).validate, 1) is original
    assert raises(SchemaTypeError, PathAwareUse(lambda v, p: check(v)).validate, 1) is original


def test_use_callable_without_a_name():
    err = raises(AttributeError, Use(functools.partial(int, base=2)).validate, "9")
    assert isinstance(err.__context__, ValueError)


def test_path_aware_use_gets_the_path_object():
    calls = []
    p = PathAwareUse(lambda v, path: calls.append(path) or v)
    assert p.validate(1) == 1
    assert calls[0] is p.path and calls[0] == []


# ---------------------------------------------------------------------------
# ListOf
# ---------------------------------------------------------------------------


def test_list_of_returns_a_new_list():
    data = ["1", "2"]
    assert ListOf(Use(int)).validate(data) == [1, 2] and data == ["1", "2"]
    empty = []
    assert ListOf(int).validate(empty) == [] and ListOf(int).validate(empty) is not empty

    class Sub(list):
        pass

    assert type(ListOf(int).validate(Sub([1]))) is list


def test_list_of_refuses_other_data():
    err = raises(SchemaTypeError, ListOf(int, path=["v"]).validate, (1, 2), locations={})
    assert err.args == (["v"], "list", (1, 2))


def test_list_of_reports_every_bad_element():
    data, tree = located("vlans: [1, a, 2.5]\n")
    err = raises(SchemaError, Schema({"vlans": ListOf(int)}).validate, data, locations=tree)
    lines = str(err).split("\n")
    assert lines[0] == "Bad elements in list:"
    assert lines[1] == str(SchemaTypeError(["vlans", 1], int, "a", locations=tree))
    assert lines[2] == str(SchemaTypeError(["vlans", 2], int, 2.5, locations=tree))
    assert err.locations == [tree["vlans"][1], tree["vlans"][2]]


def test_list_of_skips_elements_without_records():
    err = raises(SchemaError, ListOf(int).validate, ["a", "b"], locations={})
    assert err.locations == [] and str(err).count("Wrong type") == 2


def test_list_of_element_paths():
    seen = []
    schema = ListOf({"name": PathAwareUse(lambda v, p: seen.append(p) or v)}, path=["links"])
    schema.validate([{"name": "a"}, {"name": "b"}])
    assert seen == [["links", 0, "name"], ["links", 1, "name"]]
    err = raises(SchemaError, ListOf({"name": str}, path=["links"]).validate, [{"name": "a"}, {}])
    assert "links.1" in str(err)


def test_list_of_keeps_its_path_across_direct_calls():
    schema = ListOf(int, path=["v"])
    schema.validate([1, 2])
    raises(SchemaError, schema.validate, ["x"])
    assert schema.path == ["v"]
    err = raises(SchemaError, schema.validate, [1, "y"])
    assert "v.1" in str(err)


def test_list_of_lets_other_errors_through():
    def boom(value):
        raise Stop()

    raises(Stop, ListOf(Use(boom)).validate, [1])


def nested(depth, wrap):
    data = leaf = {}
    for _ in range(depth):
        child = {}
        leaf["a"] = wrap(child)
        leaf = child
    return data


@pytest.mark.parametrize(
    "make_schema, wrap",
    [
        (lambda node: node.__setitem__(Optional("a"), node), lambda d: d),
        (lambda node: node.__setitem__(Optional("a"), Or(int, node)), lambda d: d),
        (lambda node: node.__setitem__(Optional("a"), And(node)), lambda d: d),
        (lambda node: node.__setitem__(Optional("a"), ListOf(node)), lambda d: [d]),
    ],
)
def test_deep_data_raises_recursion_error(make_schema, wrap, small_stack):
    node = {}
    make_schema(node)
    raises(RecursionError, Schema(node).validate, nested(30000, wrap), top=False)
    data = nested(1000, wrap)
    raises(RecursionError, small_stack, lambda: Schema(node).validate(data, top=False))


# ---------------------------------------------------------------------------
# Path
# ---------------------------------------------------------------------------

A1, A2 = Any(), Any()
D, F = Default(int, 1), Fallback(str, "a")


@pytest.mark.parametrize(
    "left, right, equal",
    [
        ((1, A1, 3), (1, 2, 3), True),
        ((1, 2, 3), (1, A1, 3), True),
        ((A1,), (A2,), True),
        (("a",), ("abc",), True),
        (("abc",), ("a",), False),
        (("a.c",), ("abc",), True),
        (("a.c",), ("a\nc",), False),
        (("a+b",), ("a+b",), False),
        (("a+b",), ("aab",), True),
        (("r1.lab",), ("r1xlab.example",), True),
        ((Optional("a"),), ("a",), True),
        (("a",), (Optional("a"),), True),
        ((Optional(Optional("a")),), ("a",), False),
        ((D,), (D,), True),
        ((D,), (Default(int, 1),), False),
        ((D,), (1,), False),
        ((F,), (A1,), True),
        (("a.",), (force_lower_str("ab"),), False),
        (("ab",), (force_lower_str("ab"),), True),
        (("a.",), ("ab",), True),
        ((1,), (1, 2), False),
        ((), (), True),
        ((1, "x"), (True, "x"), True),
    ],
)
def test_path_equality(left, right, equal):
    assert (Path(left) == Path(right)) is equal


def test_path_is_unequal_to_tuples_but_keeps_the_tuple_operators():
    assert (Path((1, 2)) == (1, 2)) is False and ((1, 2) == Path((1, 2))) is False
    assert Path((1, 2)) != Path((1, Any())) and Path((1, 2)) == Path((1, Any()))
    assert hash(Path((1, 2))) == hash((1, 2))
    assert Path((1, 2)) < Path((1, 3)) and type(Path((1, 2, 3))[1:]) is tuple
    assert Path([1, 2]) == Path((1, 2)) and len(Path(())) == 0


class ClaimsToBeAPath(list):
    """A list that isinstance takes for a Path."""

    __class__ = Path


def test_path_methods_check_the_objects_they_are_given():
    # Compared by its items, as a Path's zip over it compares them.
    assert Path(("a", "b.")) == ClaimsToBeAPath(["a", "bc"])
    assert Path(("a", "b")) != ClaimsToBeAPath(["a"])
    # Called through the class with something that is no tuple at all.
    with pytest.raises(TypeError):
        Path.__hash__(12345)
    with pytest.raises(TypeError):
        Path.__eq__(12345, Path(("a",)))


def test_invalid_pattern_raises_the_re_error():
    with pytest.raises(re.error):
        Path(("x(",)) == Path(("x(",))


@pytest.mark.parametrize(
    "path, dynamic",
    [((), False), ((Optional(Any()),), False), (("a", Any()), True), ((Default(int, 1),), False)],
)
def test_path_is_dynamic(path, dynamic):
    assert Path(path).is_dynamic() is dynamic


OPT_A = Optional("a")


@pytest.mark.parametrize(
    "path, known, expected",
    [
        ((1, A1, 2), [(1, 2, 3), (2, 3, 4)], [(1, 2, 2)]),
        (("a", "b"), [("a", "b")], []),
        (("a", "b"), [], [("a", "b")]),
        (("a", A1), [], []),
        ((OPT_A,), [("a",)], [(OPT_A,)]),
        ((OPT_A, A1), [("a", "x")], []),
        ((OPT_A, A1), [("a", "x", "y")], [("a", "x")]),
        ((A1, A2), [("x", "1"), ("y", "2")], [("x", "2"), ("y", "1")]),
        (("a", A1), [Path(("a", "b"))], [("a", "b")]),  # a Path is never equal to the plain tuple
        (("a", A1), [["a", "b"]], [("a", "b")]),
        # a known path holding a wildcard names no key: nothing to expand to
        (("a", A1), [("a", A2)], []),
        ((A1, A2), [(A1, "x"), ("y", A2)], [("y", "x")]),
    ],
)
def test_missing_from(path, known, expected):
    result = Path(path).missing_from(known)
    assert type(result) is list and all(type(t) is tuple for t in result)
    assert sorted(result, key=repr) == sorted(expected, key=repr)


def reference_pair(a, b):
    """One pair of the path comparison, as the rules give it."""
    if type(a) is Optional:
        a = a.schema
    if type(b) is Optional:
        b = b.schema
    holds = re.compile(a).match(b) is not None if type(a) is str and type(b) is str else a == b
    return holds or isinstance(a, Any) or isinstance(b, Any)


def reference_equal(p, q):
    return len(p) == len(q) and all(reference_pair(a, b) for a, b in zip(p, q))


def reference_missing(path, known, done=None):
    done = set() if done is None else done
    if not any(isinstance(e, Any) for e in path):
        return {tuple(path)} if tuple(path) not in known else set()
    if tuple(path) in done:
        return set()
    done.add(tuple(path))
    result = set()
    for i, e in enumerate(path):
        if not isinstance(e, Any):
            continue
        for k in known:
            if len(k) > i and reference_equal(k[: i + 1], path[: i + 1]) and not isinstance(k[i], Any):
                expanded = [x.schema if type(x) is Optional else x for x in path]
                expanded[i] = k[i]
                result |= reference_missing(expanded, known, done)
    return result


KEYS = ["a", "ab", "b", "a.", "r1.x", "r1yx", "r10.x", "a+", "aa", "(b|c)", "c", 1, 2, True]
TEXTS = ["a", "ab", "aab", "b", "r1.x", "r1zx", "bc", "c", 1, 2]


def random_paths(rnd, count):
    return [tuple(rnd.choice(KEYS) for _ in range(rnd.randint(1, 4))) for _ in range(count)]


def random_query(rnd, wildcards=True):
    path = []
    for _ in range(rnd.randint(1, 4)):
        r = rnd.random()
        if r < 0.3 and wildcards:
            path.append(Any())
        elif r < 0.33 and wildcards:
            path.append(Optional(Any()))  # a wildcard once unwrapped
        elif r < 0.4:
            path.append(Optional(rnd.choice(TEXTS)))
        else:
            path.append(rnd.choice(TEXTS))
    return path


# A float key takes the search off its tree of plain keys, onto the scan.
@pytest.mark.parametrize("extra", [[], [(1.5,)]], ids=["tree", "scan"])
def test_missing_from_agrees_with_the_rules(extra):
    rnd = random.Random(5)
    known = random_paths(rnd, 60) + extra
    for _ in range(200):
        path = random_query(rnd)
        assert set(Path(path).missing_from(known)) == reference_missing(path, known), path


@pytest.mark.parametrize("extra", [[], [((1.5,), "v")]], ids=["tree", "scan"])
def test_static_defaults_are_placed_by_the_data_keys_as_patterns(extra):
    rnd = random.Random(6)
    for _ in range(150):
        # a data tree whose leaves are exactly the generated paths
        pairs, seen = list(extra), set()
        for k in random_paths(rnd, 30):
            if not any(k[: len(q)] == q or q[: len(k)] == k for q in seen):
                seen.add(k)
                pairs.append((k, "v"))
        flat = ListDict()
        flat.extend(pairs)
        data = flat.reconstruct()
        path = random_query(rnd, wildcards=False)
        schema = node = {}
        for key in path[:-1]:
            node[key] = node = {}
        node[path[-1]] = Default(str, "D")
        expected = ListDict()
        expected.extend(pairs)
        if not any(reference_equal(k, path) for k, _ in pairs):
            expected.append((tuple(path), "D"))
        assert Schema(schema).apply_defaults(data) == expected.reconstruct(), (path, pairs)


def test_missing_from_scales_with_the_data():
    known = [("devices", "dev%05d" % n, "connections", c, leaf)
             for n in range(20000) for c in ("cli", "rest") for leaf in ("ip", "port")]
    known += [("devices", "dev%05d" % n, "connections", "cli", "timeout") for n in range(0, 20000, 2)]
    missing = Path(("devices", Any(), "connections", Any(), "timeout")).missing_from(known)
    assert len(missing) == 30000


# ---------------------------------------------------------------------------
# Defaults
# ---------------------------------------------------------------------------


def test_default_object():
    d = Default(int, 5, ["p"])
    assert (d.default, d.schema, d.schemaType, d.path, d.missed) == (5, int, type, ["p"], [])
    assert Default(int, 5).validate(None) == 5
    assert Default(int, "five").validate(None) == "five"
    err = raises(SchemaTypeError, Default(int, 5).validate, "x")
    assert err.args == ([], int, "x")
    shared = []
    d = Default(list, shared)
    assert d.validate(None) is shared and d.validate(None) is shared
    assert str(Default(int, 1)) == "Default  (type) <class 'int'>"


@pytest.mark.parametrize(
    "schema, defaults",
    [
        ({"a": Default(int, 1), "b": {"c": Default(str, "x")}, "d": int}, {"a": 1, "b": {"c": "x"}}),
        (Default(int, 5), 5),
        (int, None),
        ([int], None),
        ({"a": int}, {}),
        # Defaults inside other schema objects are not reached
        ({"x": Optional({"b": Default(str, "a")})}, {}),
    ],
)
def test_collect_defaults(schema, defaults):
    assert Schema(schema).collect_defaults() == defaults


AB_DEFAULTS = Schema({"a": Default(int, 1), "b": Default(int, 2)})
WILD = Schema({Any(): {"port": Default(int, 22)}})


@pytest.mark.parametrize(
    "schema, data, expected",
    [
        (AB_DEFAULTS, {"a": 3}, {"a": 3, "b": 2}),
        (AB_DEFAULTS, None, {"a": 1, "b": 2}),
        (Schema(int), None, None),
        (WILD, {"r1": {"ip": "x"}, "r2": {"port": 23}}, {"r1": {"ip": "x", "port": 22}, "r2": {"port": 23}}),
        (WILD, {}, {}),
        (Schema({Any(): {Any(): Default(int, 0)}}), {"x": {"1": 5}, "y": {"2": 6}},
         {"x": {"1": 5, "2": 0}, "y": {"2": 6, "1": 0}}),
        (Schema({"ab": Default(int, 1)}), {"a": 0}, {"a": 0}),
        (Schema({OPT_A: Default(int, 1)}), {}, {OPT_A: 1}),
        (Schema({"a": Default(dict, {"x": 1})}), {"a": {"y": 2}}, {"a": {"y": 2, "x": 1}}),
        (Schema({"a": {"b": Default(int, 1)}}), {"a": {}}, {"a": {"b": 1}}),
        # a default whose place runs through a kept value adds nothing
        (WILD, {"r1": 5}, {"r1": 5}),
        (Schema({"r": {Any(): {"port": Default(int, 22)}}}), {"r": {"h1.lab": {}, "h2.lab": {"port": 1}}},
         {"r": {"h1.lab": {"port": 22}, "h2.lab": {"port": 1}}}),
    ],
)
def test_apply_defaults(schema, data, expected):
    before = repr(data)
    assert schema.apply_defaults(data) == expected
    assert repr(data) == before


def test_apply_defaults_without_defaults_returns_the_data_itself():
    data = {"a": 1}
    assert Schema({"a": int}).apply_defaults(data) is data
    assert Schema(int).apply_defaults(data) is data


def test_apply_defaults_of_none_is_the_collected_mapping():
    defaults = WILD.apply_defaults(None)
    [key] = defaults
    assert isinstance(key, Any) and defaults[key] == {"port": 22}


def test_default_objects_are_handed_out_as_they_are():
    shared = []
    result = Schema({"a": Default(list, shared), "b": int}).validate({"b": 1})
    assert result["a"] is shared


@pytest.mark.parametrize(
    "schema, data, expected",
    [
        (Default(int, 5), None, 5),
        (Default(int, 5), 7, 7),
        ({"a": Default(int, 1)}, None, {"a": 1}),
        ({"a": Default(int, 1)}, {"a": None}, {"a": 1}),
        ({"devices": {Any(): {"os": str, "port": Default(int, 22)}}}, {"devices": {"r1": {"os": "x"}}},
         {"devices": {"r1": {"os": "x", "port": 22}}}),
    ],
)
def test_validate_applies_defaults_at_the_top(schema, data, expected):
    assert Schema(schema).validate(data) == expected


def test_defaults_on_data_that_is_not_a_mapping_raise_a_clear_error():
    with pytest.raises(TypeError, match="ListDict flattens a mapping, not list"):
        Schema({"a": Default(int, 1)}).validate([1])


def test_combinators_have_no_defaults_of_their_own():
    raises(AttributeError, And(str).collect_defaults)
    raises(AttributeError, Or(str).collect_fallbacks)


# ---------------------------------------------------------------------------
# Fallbacks
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, chain", [("a.b.c", ("a", "b", "c")), ("a", ("a",)), ("a..b", ("a", "", "b")), ("", ("",))]
)
def test_fallback_chain(text, chain):
    f = Fallback(str, text)
    assert f.fallback == chain and (f.schema, f.path) == (str, [])


def test_fallback_needs_a_text():
    raises(AttributeError, Fallback, str, None)


AB = Schema({"a": str, "b": Fallback(str, "a")})


@pytest.mark.parametrize(
    "schema, data, expected",
    [
        (AB, {"a": "x"}, {"a": "x", "b": "x"}),
        (AB, {"a": "x", "b": "y"}, {"a": "x", "b": "y"}),
        (Schema({"d": {"mtu": int}, "i": {"mtu": Fallback(int, "d.mtu")}}), {"d": {"mtu": 1500}},
         {"d": {"mtu": 1500}, "i": {"mtu": 1500}}),
        (Schema({"m": int, "intfs": {Any(): {"ip": str, "mtu": Fallback(int, "m")}}}),
         {"m": 1500, "intfs": {"e0": {"ip": "a"}, "e1": {"ip": "b", "mtu": 9000}}},
         {"m": 1500, "intfs": {"e0": {"ip": "a", "mtu": 1500}, "e1": {"ip": "b", "mtu": 9000}}}),
        (Schema({"m": int, "intfs": {Any(): {"mtu": Fallback(int, "m")}}}), {"m": 1}, {"m": 1}),
        (Schema({"a": str, "ab": Fallback(str, "a")}), {"a": "x"}, {"a": "x"}),
        (Schema({"a": str, OPT_A: {"b": Fallback(str, "a")}}), {"a": "v"}, {"a": "v", OPT_A: {"b": "v"}}),
        (Schema({"a": str, Optional("x"): {"b": Fallback(str, "a")}}), {"a": "v", "x": {"b": "w"}},
         {"a": "v", "x": {"b": "w"}}),
        (Schema({"a": str, "x": Optional({"b": Fallback(str, "a")})}), {"a": "v"}, {"a": "v"}),
    ],
)
def test_apply_fallback(schema, data, expected):
    assert schema.apply_fallback(data) == expected


def test_apply_fallback_without_fallbacks_returns_the_data_itself():
    data = [1]
    assert Schema({"a": int}).apply_fallback(data) is data
    assert Schema(int).apply_fallback(data) is data


def test_fallback_chains_collapse_to_their_target():
    schema = Schema({"a": str, "b": Fallback(str, "c"), "c": Fallback(str, "a")})
    assert schema.apply_fallback({"a": "x"}) == {"a": "x", "b": "x", "c": "x"}
    assert schema.schema["b"].fallback == ("a",)


@pytest.mark.parametrize(
    "schema, data, chain",
    [
        (AB, {"b": "y"}, ("a",)),
        (Schema({"d": dict, "e": Fallback(dict, "d")}), {"d": {"mtu": 1}}, ("d",)),
        (Schema({"c": Fallback(int, "a.b")}), {"a.b": 1}, ("a", "b")),
        (Schema({"c": Fallback(str, "1")}), {1: "x"}, ("1",)),
    ],
)
def test_fallback_without_target(schema, data, chain):
    err = raises(SchemaFallbackError, schema.apply_fallback, data)
    assert err.args == (chain, data)
    assert err.__cause__ is None and isinstance(err.__context__, ValueError)


def test_collect_fallbacks_of_other_schemas():
    f = Fallback(str, "a")
    assert Schema(f).collect_fallbacks() is f
    assert Schema(int).collect_fallbacks() is None
    assert Schema([f]).collect_fallbacks() is None
    assert Schema({"x": Schema({"b": f})}).collect_fallbacks() == {}


@pytest.mark.parametrize(
    "chains, first, second",
    [
        ({"a": "a"}, (("a",), ("a",)), (("a",), ("a",))),
        ({"a": "b", "b": "a"}, (("a",), ("b",)), (("a",), ("a",))),
        ({"a": "b", "b": "c", "c": "a"}, (("c",), ("a",)), None),
    ],
)
def test_fallback_loops(chains, first, second):
    schema = Schema({key: Fallback(str, target) for key, target in chains.items()})
    err = raises(SchemaFallbackLoopError, schema.collect_fallbacks)
    assert err.args == first
    if second:
        assert raises(SchemaFallbackLoopError, schema.collect_fallbacks).args == second


def test_defaults_come_before_fallbacks():
    schema = Schema({"a": Default(str, "d"), "b": Fallback(str, "a")})
    assert schema.validate({}) == {"a": "d", "b": "d"}
    raises(SchemaFallbackError, Schema({"a": str, "b": Fallback(str, "a")}).validate, {})
    # nested validation applies neither
    assert Schema({"x": {"a": Default(int, 1)}}).validate({"x": {"a": None}}) == {"x": {"a": 1}}
    raises(SchemaMissingKeyError, Schema({"x": Schema({"a": Default(int, 1)})}).validate, {"x": {}})


def test_reimport_makes_new_classes(reimport):
    fresh = reimport("vandra.utils.shapecheck")
    assert fresh.Schema is not Schema
    assert fresh.Schema({fresh.Any(): fresh.Default(int, 1)}).validate({"a": None}) == {"a": 1}


# ---------------------------------------------------------------------------
# Caller code that changes what the engine walks
# ---------------------------------------------------------------------------


class ClearsOnCompare:
    """A key whose comparison empties (and so frees the items of) a list."""

    def __init__(self, victim):
        self.victim = victim

    def __eq__(self, other):
        self.victim.clear()
        return False

    __hash__ = object.__hash__


def test_missing_from_survives_a_comparison_that_empties_the_known_paths():
    known = [("a", "x"), ("b", "y")]
    known[0] = (ClearsOnCompare(known), "x")
    # The wildcard expands over a scan of the known paths, whose comparisons
    # empty the list being scanned.
    assert Path((Any(), "x")).missing_from(known) == [("b", "x")]
    assert known == []
    known = [(ClearsOnCompare(None), "x")] * 3
    known[0][0].victim = known
    assert Path(("k", "x")).missing_from(known) == [("k", "x")]


def emptying(victim):
    def check(value):
        victim.clear()
        return value

    return check


@pytest.mark.parametrize("top", [True, False])
@pytest.mark.parametrize("cls", [And, Or])
def test_combinator_schemas_emptied_by_a_validator(cls, top):
    c = cls(int, int)
    c.schemas = [Use(emptying(None)), int, Or(str, int)]
    c.schemas[0].schema = emptying(c.schemas)
    assert c.validate(5, top) == 5
    assert c.schemas == []


@pytest.mark.parametrize("top", [True, False])
def test_schema_mapping_changed_while_it_validates(top):
    schema = {}
    gone = Use(emptying(schema))
    schema.update({"a": gone, "b": {"c": Or(str, int)}, Any(): int})
    del gone
    data = {"a": 1, "b": {"c": 2}, "z": 3}
    assert Schema(schema).validate(data, top) == data
    # The change takes effect at the next validation.
    assert schema == {}
    with pytest.raises(SchemaUnsupportedKeyError):
        Schema(schema).validate(data, top)


def test_schema_object_changed_while_it_validates():
    inner = Schema({"x": int})

    def rewrite(value):
        inner.schema = "no longer a mapping"
        inner.schemaType = str
        return value

    # The first element is checked against the mapping, then the object is
    # changed under the running validation, which keeps what it read.
    s = Schema({"b": ListOf(And(inner, Use(rewrite)))})
    data = {"b": [{"x": 1}, {"x": 2}]}
    assert s.validate(data, top=False) == data
    with pytest.raises(SchemaError, match="Bad elements"):
        s.validate(data, top=False)


class SeenOr(Or):
    pass


def give_class_a_path_property(obj):
    seen = []
    type(obj).path = property(lambda self: self.__dict__["path"],
                              lambda self, value: (seen.append(list(value)), self.__dict__.__setitem__("path", value)))
    return seen


def give_object_a_new_dict(obj):
    obj.__dict__ = dict(obj.__dict__)
    return []


@pytest.mark.parametrize("change", [give_class_a_path_property, give_object_a_new_dict])
def test_paths_are_set_as_setattr_sets_them_when_the_object_changes_meanwhile(change):
    # The same object is reached at "a" and at "c"; between the two a
    # validator changes how its attributes are kept.
    shared = SeenOr(int)
    setter_calls = []

    def meddle(value):
        setter_calls.append(change(shared))
        return value

    result = Schema({"a": shared, "b": Use(meddle), "c": shared}).validate({"a": 1, "b": 2, "c": 3}, top=False)
    assert result == {"a": 1, "b": 2, "c": 3}
    assert shared.path == ["c"]
    if change is give_class_a_path_property:
        assert setter_calls == [[["c"]]]


def test_a_path_list_held_elsewhere_is_not_refilled():
    shared = Or(int)
    kept = []

    def keep(value):
        kept.append(shared.path)
        return value

    Schema({"a": shared, "b": Use(keep), "c": shared}).validate({"a": 1, "b": 2, "c": 3}, top=False)
    assert kept == [["a"]]
    assert shared.path == ["c"]


def test_data_changed_while_it_validates():
    data = {"a": 1, "b": 2, "c": {"d": 4}}

    def shrink(value):
        data.clear()
        data["new"] = object()
        return value

    result = Schema({"a": Use(shrink), "b": int, "c": {"d": int}}).validate(data, top=False)
    assert result == {"a": 1, "b": 2, "c": {"d": 4}}


@pytest.mark.parametrize(
    "entry, error",
    [
        (5, AttributeError),  # not a list: it cannot give up its key
        ([], IndexError),  # a list without a key
        (("p", "k"), AttributeError),
    ],
)
def test_foreign_entries_of_missed_fail_as_popping_them_fails(entry, error):
    inner = Schema({"b": int})

    def spoil(value):
        # The list is reached through the object while it validates.
        inner.missed.append(entry)
        return value

    inner.schema = {"b": Use(spoil)}
    with pytest.raises(error):
        Schema({"a": inner}).validate({"a": {"b": 1}}, top=False)


def test_a_key_entered_into_missed_is_reported():
    inner = Schema({"b": int})

    def add(value):
        inner.missed.append(["p", "k"])
        return value

    inner.schema = {"b": Use(add)}
    err = raises(SchemaMissingKeyError, Schema({"a": inner}).validate, {"a": {"b": 1}}, top=False)
    assert (err.path, err.keys) == ([["p"]], ["k"])


def place_default(schema, path, n):
    """Puts a default numbered n at `path` of a nested schema, unless a
    key on the way holds something else already."""
    node = schema
    for key in path[:-1]:
        node = node.setdefault(key, {})
        if not isinstance(node, dict):
            return
    node.setdefault(path[-1], Default(str, "D%d" % n))


def reference_apply_defaults(schema, data):
    """apply_defaults as the rules give it, over the flattenings."""
    flat = ListDict(data)
    paths = [p for p, _ in flat]
    for path, value in ListDict(schema.collect_defaults()):
        if any(isinstance(e, Any) for e in path):
            for t in reference_missing(list(path), paths):
                flat.append((t, value))
        elif not any(reference_equal(k, path) for k in paths):
            flat.append((path, value))
    return flat.reconstruct()


@pytest.mark.parametrize("seed", range(4))
def test_defaults_under_wildcards_agree_with_the_rules(seed):
    rnd = random.Random(seed)
    for _ in range(120):
        pairs, seen = [], set()
        for k in random_paths(rnd, 25):
            if not any(k[: len(q)] == q or q[: len(k)] == k for q in seen):
                seen.add(k)
                pairs.append((k, rnd.choice(["v", {}, [1]])))
        flat = ListDict()
        flat.extend(pairs)
        data = flat.reconstruct()
        schema = {}
        for n in range(rnd.randint(1, 3)):
            place_default(schema, random_query(rnd), n)
        before = repr(data)
        expected = reference_apply_defaults(Schema(schema), data)
        assert Schema(schema).apply_defaults(data) == expected, (schema, data)
        assert repr(data) == before


@pytest.mark.parametrize("base, schema, data", [
    (Schema, {"a": int}, {"a": 1}),
    (ListOf, int, [1, 2]),
    (Or, None, "x"),
])
def test_overrides_that_call_the_base_validate(base, schema, data):
    calls = []

    class Traced(base):
        def validate(self, data, top=False, locations=None, advanced_datatypes=True):
            calls.append(list(self.path))
            return super().validate(data, top, locations, advanced_datatypes)

    traced = Traced(str) if base is Or else Traced(schema)
    outer = Schema({"k": ListOf(traced)})
    assert outer.validate({"k": [data, data]}, top=False) == {"k": [data, data]}
    assert calls == [["k", 0], ["k", 1]]
    # A tree holding the object twice reaches the override at each place.
    calls.clear()
    assert Schema({"x": traced, "y": And(traced)}).validate({"x": data, "y": data}, top=False)
    assert calls == [["x"], ["y"]]


def test_schema_changed_between_calls_takes_effect():
    schema = {"a": int}
    s = Schema(schema)
    assert s.validate({"a": 1}) == {"a": 1}
    schema["a"] = str
    raises(SchemaTypeError, s.validate, {"a": 1})
    s.schema = {"a": Or(int, str)}
    s.schemaType = dict
    assert s.validate({"a": 1}) == {"a": 1}
    alternatives = s.schema["a"]
    alternatives.schemas = (float,)
    raises(SchemaError, s.validate, {"a": 1})


def test_deep_schema_is_read_only_as_deep_as_the_data(small_stack):
    schema = node = {}
    for _ in range(20000):
        node[Optional("a")] = node = {}
    assert Schema(schema).validate({"a": {"a": {}}}, top=False) == {"a": {"a": {}}}
    raises(RecursionError, Schema(schema).validate, nested(20000, lambda d: d), top=False)
    data = nested(1000, lambda d: d)
    raises(RecursionError, small_stack, lambda: Schema(schema).validate(data, top=False))


@pytest.mark.parametrize(
    "schema",
    [
        {Any(): {"port": Default(int, 1)}},
        {"a": Default(int, 1)},
    ],
)
def test_defaults_on_deep_data_raise_recursion_error(schema, small_stack):
    data = nested(1000, lambda d: d)
    raises(RecursionError, small_stack, lambda: Schema(schema).apply_defaults(data))


# ---------------------------------------------------------------------------
# Defaults read by the validation from a plan over the caller's dicts
# ---------------------------------------------------------------------------


def shape(value):
    """The value with the type of every container, to compare results exactly."""
    if isinstance(value, dict):
        return (type(value), [(k, shape(v)) for k, v in value.items()])
    if isinstance(value, list):
        return (type(value), [shape(v) for v in value])
    return value


def outcome(fn, *args, **kwargs):
    try:
        return ("ok", shape(fn(*args, **kwargs)))
    except SchemaError as err:
        return (type(err), str(err))


SHARED = {"ip": "x"}


@pytest.mark.parametrize(
    "schema, data",
    [
        # wildcard defaults into the data's dicts, one present already
        ({Any(): {"ip": str, "port": Default(int, 22)}}, {"r1": {"ip": "x"}, "r2": {"ip": "y", "port": 23}}),
        # paths the data lacks, through new dicts, also below an empty one
        ({"a": {"b": {"c": Default(int, 1), Optional("d"): int}}}, {}),
        ({"a": {"b": {"c": Default(int, 1), Optional("d"): int}}}, {"a": {}}),
        ({"a": {"b": {"c": Default(int, 1)}, "e": Default(str, "x")}}, {"a": {"b": {}}}),
        # a mapping default extended leaf by leaf
        ({"a": Default(dict, {"x": 1})}, {"a": {"y": 2}}),
        # two wildcards: every combination the data suggests
        ({Any(): {Any(): Default(int, 0)}}, {"x": {"1": 5}, "y": {"2": 6}}),
        # one dict reached at two places gains its keys at both
        ({Any(): {"ip": str, "port": Default(int, 22)}}, {"r1": SHARED, "r2": SHARED}),
        # a default path that runs through a value that is no mapping
        ({Any(): {"port": Default(int, 22)}}, {"r1": 5}),
        # a dict with additions that reaches a schema reading it whole
        ({Any(): {Optional("x"): Default(int, 1)}, "k": Any()}, {"k": {"y": 2}, "m": {}}),
        ({Any(): {Optional("x"): Default(int, 1)}, "k": dict}, {"k": {"y": 2}}),
        ({"k": Or({"x": Default(int, 1), "y": int}, int)}, {"k": {"y": 2}}),
        # data keys read as patterns count a default as present
        ({"ab": Default(int, 1), "a": int}, {"a": 0}),
        # a None governed by a default, and defaults under list-valued keys
        ({"a": Default(int, 1), "b": ListOf({"c": Default(int, 2)})}, {"a": None, "b": [{}]}),
        # missing keys and unsupported keys reported as before
        ({"a": {"b": Default(int, 1), "c": int}}, {"a": {"z": 1}}),
    ],
)
def test_validation_with_defaults_equals_validating_the_filled_data(schema, data):
    before = shape(data)
    expected = outcome(Schema(schema).validate, Schema(schema).apply_defaults(data), top=False)
    assert outcome(Schema(schema).validate, data) == expected
    assert shape(data) == before  # the caller's data is never changed


def test_defaults_through_an_instance_override_of_the_preparation():
    s = Schema({"a": Default(int, 1)})
    s.apply_defaults = lambda data: {"a": 5}
    assert s.validate({}) == {"a": 5}
    s = Schema({"a": Default(int, 1)})
    s.collect_defaults = lambda: {"a": 7}
    assert s.validate({}) == {"a": 7}


def test_data_changed_by_a_validator_while_its_defaults_are_pending():
    data = {"a": 1, "b": {"d": 2}, "e": {"d": 3}}

    def meddle(value):
        data["b"]["c"] = 9  # the data's own value now: the default stays out
        data["e"] = 5  # the dict that was read is the one validated
        return value

    schema = {"a": Use(meddle), "b": {"c": Default(int, 1), "d": int}, "e": {"c": Default(int, 1), "d": int}}
    result = Schema(schema).validate(data)
    assert result == {"a": 1, "b": {"c": 9, "d": 2}, "e": {"c": 1, "d": 3}}
    assert data == {"a": 1, "b": {"c": 9, "d": 2}, "e": 5}


class ChangesOnCompare:
    """A data key whose comparison changes the size of the dict it is in."""

    def __init__(self, victim, change):
        self.victim, self.change = victim, change

    def __eq__(self, other):
        self.change(self.victim)
        return False

    __hash__ = object.__hash__


def grow(d):
    # Enough keys to move the dict's items into a new table.
    d.update({"k%d" % i: {} for i in range(64)})


def shrink(d):
    for key in list(d)[1:]:
        del d[key]


@pytest.mark.parametrize("change", [grow, shrink, dict.clear])
def test_a_data_key_that_changes_the_dict_being_walked_with_pending_defaults(change):
    # Plain data takes the plan of its defaults; a validator then plants a
    # key of its own in a dict whose items the plan is read against.
    inner = {"c": {"y": 1}}
    data = {"a": 1, "b": inner}

    def plant(value):
        inner[ChangesOnCompare(inner, change)] = {"z": 1}
        return value

    schema = Schema({"a": Use(plant), "b": {"c": {"x": Default(int, 1), Optional("y"): int}, Optional(Any()): dict}})
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        schema.validate(data)


@pytest.mark.parametrize("seed", range(40))
def test_random_defaults_agree_with_validating_the_filled_data(seed):
    rnd = random.Random(seed)
    keys = ["a", "b", "ab", "c", "1", "a.", "x"]

    def data_tree(depth):
        out = {}
        for _ in range(rnd.randint(0, 3)):
            key = rnd.choice(keys)
            if depth < 3 and rnd.random() < 0.5:
                out[key] = data_tree(depth + 1)
            else:
                out[key] = rnd.choice([1, "s", None, {}, [1]])
        return out

    def schema_tree(depth):
        out = {}
        for _ in range(rnd.randint(1, 3)):
            key = rnd.choice([Any(), Any()] + keys)
            if depth < 3 and rnd.random() < 0.5:
                out[key] = schema_tree(depth + 1)
            else:
                out[key] = rnd.choice([Default(int, 7), Default(str, "d"), Default(dict, {"q": 1}), Any(), int,
                                       Or(int, str, None, dict, list)])
        return out

    schema, data = schema_tree(0), data_tree(0)
    before = shape(data)
    expected = outcome(Schema(schema).validate, Schema(schema).apply_defaults(data), top=False)
    assert outcome(Schema(schema).validate, data) == expected
    assert shape(data) == before

# Defaults under wildcards: the data tree against the flattening
# ---------------------------------------------------------------------------


def typed(value):
    """A nested dict in a form whose equality also tells 1 from True: the
    keys a default brings in must be the very keys of the data."""
    if type(value) is dict:
        return "{%s}" % ",".join(sorted("%r:%s" % (k, typed(v)) for k, v in value.items()))
    return repr(value)


def by_both_routes(schema, data):
    """apply_defaults on plain data, which searches the data tree itself, and
    on the same data through its flattening: a float key in the schema takes
    that route, and its own default is taken out again."""
    tree = Schema(schema).apply_defaults(data)
    flat = Schema({**schema, 1.5: Default(str, "X")}).apply_defaults(data)
    assert flat.pop(1.5) == "X"
    return tree, flat


def under(path, leaf):
    schema = node = {}
    for key in path[:-1]:
        node[key] = node = {}
    node[path[-1]] = leaf
    return schema


def test_the_two_routes_are_different_searches():
    # The tree route keeps the data's untouched dicts; the flattening
    # rebuilds every one.  Without this the comparisons below could pass by
    # running one search twice.
    data = {"devices": {"r1": {"connections": {"cli": {"ip": "a"}}}}, "other": {"x": 1}}
    schema = under(("devices", Any(), "connections", Any(), "login"), Default(str, "admin"))
    tree, flat = by_both_routes(schema, data)
    assert tree == flat
    assert tree["devices"]["r1"]["connections"]["cli"] == {"ip": "a", "login": "admin"}
    assert tree["other"] is data["other"] and flat["other"] is not data["other"]


SHARED = {"c": {"ip": 1}}

WILDCARD_DEFAULT_CASES = [
    pytest.param(
        # each device gets the connection names of every device
        {"d": {"x": {"c1": {"ip": 1}}, "y": {"c2": {"ip": 2}}}},
        [("d", Any(), Any(), "login")],
        {"d": {"x": {"c1": {"ip": 1, "login": "D0"}, "c2": {"login": "D0"}},
               "y": {"c1": {"login": "D0"}, "c2": {"ip": 2, "login": "D0"}}}},
        id="cross-product"),
    pytest.param(
        # nothing is placed below a value that is not a mapping
        {"d": {"x": "leaf", "y": {"c": {"ip": 1}}}},
        [("d", Any(), "c", "z")],
        {"d": {"x": "leaf", "y": {"c": {"ip": 1, "z": "D0"}}}},
        id="through-a-leaf"),
    pytest.param(
        # the data key 'd' read as a pattern matches 'dev', whose exact
        # place the data lacks
        {"d": {"x": {"k": 1}}},
        [("dev", Any(), "z")],
        {"d": {"x": {"k": 1}}, "dev": {"x": {"z": "D0"}}},
        id="data-key-as-prefix-pattern"),
    pytest.param(
        {"d": {"x.": {"c": {}}, "(a|b)y": {"c": {}}, "z": {}}},
        [("d", Any(), "c", "k"), (Optional("d"), Any(), Optional("c"), "m")],
        {"d": {"x.": {"c": {"k": "D0", "m": "D1"}}, "(a|b)y": {"c": {"k": "D0", "m": "D1"}},
               "z": {"c": {"k": "D0", "m": "D1"}}}},
        id="pattern-keys-and-markers"),
    pytest.param(
        # several defaults below the same wildcards, at different depths
        {"dev": {"a": {"conn": {"cli": {"ip": 1, "port": 2}}}, "b": {"conn": {"rest": {"ip": 3}}}}},
        [("dev", Any(), "conn", Any(), "port"), ("dev", Any(), "conn", Any(), "login"),
         ("dev", Any(), "conn", Any(), "auth", "user"), ("dev", Any(), "os")],
        {"dev": {"a": {"conn": {"cli": {"ip": 1, "port": 2, "login": "D1", "auth": {"user": "D2"}},
                                "rest": {"port": "D0", "login": "D1", "auth": {"user": "D2"}}},
                       "os": "D3"},
                 "b": {"conn": {"cli": {"port": "D0", "login": "D1", "auth": {"user": "D2"}},
                                "rest": {"ip": 3, "port": "D0", "login": "D1", "auth": {"user": "D2"}}},
                       "os": "D3"}}},
        id="shared-wildcards"),
    pytest.param(
        # the same wildcards below different keys find different keys
        {"a": {"x": {"k": 1}}, "b": {"y": {"k": 2}}},
        [("a", Any(), "z"), ("b", Any(), "z")],
        {"a": {"x": {"k": 1, "z": "D0"}}, "b": {"y": {"k": 2, "z": "D1"}}},
        id="same-wildcards-other-parents"),
    pytest.param(
        {"d": {}, "e": {"x": {}}},
        [("d", Any(), "z"), ("f", Any(), "z"), ("e", Any(), Any(), "z")],
        {"d": {}, "e": {"x": {}}},
        id="no-keys-under-a-wildcard"),
    pytest.param(
        {"d": {"x": SHARED, "y": SHARED}},
        [("d", Any(), Any(), "z")],
        {"d": {"x": {"c": {"ip": 1, "z": "D0"}}, "y": {"c": {"ip": 1, "z": "D0"}}}},
        id="one-dict-at-two-places"),
    pytest.param(
        # a marker around a wildcard becomes one only once unwrapped: the
        # keys below it follow the key chosen before it
        {"d": {"x": {"p": {}}, "y": {"q": {"r": 1}}}},
        [("d", Any(), Optional(Any()), "z")],
        {"d": {"x": {"p": {"z": "D0"}}, "y": {"q": {"r": 1, "z": "D0"}}}},
        id="marker-around-a-wildcard"),
    pytest.param(
        # 1 and True are one key: which of the two the new dicts get follows
        # the order the keys are met in
        {"k": {}, 1: {"k": {True: {}}, True: {1: {}}}},
        [(Any(), Any(), Any(), "z")],
        {"k": {"k": {True: {"z": "D0"}}, True: {1: {"z": "D0"}}},
         1: {"k": {True: {"z": "D0"}}, True: {1: {"z": "D0"}}}},
        id="equal-keys-of-two-types"),
    pytest.param(
        # None and False as keys; a path through the leaf 1 places nothing
        {0: {None: {"a": 1}}, "f": {False: {}}},
        [(Any(), None, Any(), "z"), (Any(), Any(), "a")],
        {0: {None: {"a": 1}, False: {"a": "D1"}}, "f": {False: {"a": "D1"}, None: {"a": {"z": "D0"}}}},
        id="zero-false-none"),
]


@pytest.mark.parametrize("data, paths, expected", WILDCARD_DEFAULT_CASES)
def test_defaults_under_wildcards_by_both_routes(data, paths, expected):
    schema = {}
    for n, path in enumerate(paths):
        node = schema
        for key in path[:-1]:
            node = node.setdefault(key, {})
        node[path[-1]] = Default(str, "D%d" % n)
    before = typed(data)
    tree, flat = by_both_routes(schema, data)
    assert typed(tree) == typed(flat) == typed(expected)
    assert typed(data) == before


TREE_KEYS = ["a", "ab", "b", "a.", ".b", "a+", "(b|c)", "d", "dev", 0, 1, 2, True, False, None]
TREE_TEXTS = ["a", "ab", "aab", "b", "bc", "d", "dev", "devx", 0, 1, True, None]


def random_tree(rnd, shared, depth=0):
    node = {}
    for _ in range(rnd.randint(0 if depth else 1, 4)):
        r = rnd.random()
        if r < 0.1 and shared:
            value = rnd.choice(shared)
        elif r < 0.6 and depth < 4:
            value = random_tree(rnd, shared, depth + 1)
            shared.append(value)
        else:
            value = rnd.choice(["v", {}, [1]])
        node[rnd.choice(TREE_KEYS)] = value
    return node


def random_wildcard_paths(rnd):
    paths = []
    for _ in range(rnd.randint(1, 4)):
        if paths and rnd.random() < 0.5:
            # below the wildcards of the one before
            last = paths[-1]
            cut = max(i for i, e in enumerate(last) if isinstance(e, Any)) + 1
            path = list(last[:cut]) + [rnd.choice(TREE_TEXTS) for _ in range(rnd.randint(0, 2))]
        else:
            path = []
            for _ in range(rnd.randint(1, 5)):
                r = rnd.random()
                path.append(Optional(rnd.choice(TREE_TEXTS)) if r < 0.15 else rnd.choice(TREE_TEXTS))
            for i in rnd.sample(range(len(path)), min(len(path), rnd.randint(1, 3))):
                path[i] = Optional(Any()) if rnd.random() < 0.1 else Any()
            if not any(isinstance(e, Any) for e in path):
                path[0] = Any()
        paths.append(tuple(path))
    return paths


@pytest.mark.parametrize("seed", range(3))
def test_random_defaults_under_wildcards_by_both_routes(seed):
    rnd = random.Random(seed)
    for _ in range(300):
        data = random_tree(rnd, [])
        schema = {}
        for n, path in enumerate(random_wildcard_paths(rnd)):
            place_default(schema, path, n)
        tree, flat = by_both_routes(schema, data)
        assert typed(tree) == typed(flat), (schema, data)


@pytest.mark.parametrize("key, text", [
    ("^a", "a"), ("a$", "a"), ("ab*", "a"), ("a+", "aa"), ("ab?", "a"), ("a{2}", "aa"), ("[ab]", "b"),
    ("\\d", "1"), ("x|a", "a"), ("(a)", "a"), ("a.c", "abc"), ("a.", "a\n"), ("a", "ab"), ("ab", "a"),
    ("a]", "a]"), ("a}", "a}"), (".b", "ab"), ("..", "ab"), (".", "\n"),
])
def test_a_data_key_is_read_as_a_pattern_whatever_its_characters(key, text):
    result = Schema({text: Default(str, "D")}).apply_defaults({key: "v"})
    expected = {key: "v"} if re.compile(key).match(text) else {key: "v", text: "D"}
    assert result == expected


def test_an_invalid_data_key_pattern_raises_the_re_error():
    raises(re.error, Schema({"a)": Default(str, "D")}).apply_defaults, {"a)": "v"})
    raises(re.error, Schema({"a)": {Any(): {"z": Default(str, "D")}}}).apply_defaults, {"a)": {"x": {}}})


# ---------------------------------------------------------------------------
# Defaults placed while validating against the filled data
# ---------------------------------------------------------------------------


class Logged:
    """Records every call a validation makes into caller code, in order."""

    def __init__(self):
        self.calls = []

    def use(self, name, refuse=False):
        return Use(Recorder(self.calls, name, refuse))

    def refusing(self, name):
        return self.use(name, refuse=True)

    def cls(self, name):
        log = self.calls

        class Checked:
            def __init__(self, value):
                log.append((name, repr(value)))
                self.value = value

            def __eq__(self, other):
                return repr(other) == repr(self)

            def __repr__(self):
                return "%s(%r)" % (name, self.value)

        return Checked


class Recorder:
    """A validator function that logs its argument; its text is its name, so
    that errors read the same from one schema to the next."""

    def __init__(self, calls, name, refuse):
        self.calls, self.name, self.refuse = calls, name, refuse
        self.__name__ = name

    def __call__(self, value):
        self.calls.append((self.name, repr(value)))
        if self.refuse:
            raise ValueError("refused %r" % (value,))
        return value

    def __repr__(self):
        return self.name


class LoggedKey:
    """A data key whose hashing and comparisons are caller code."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    def __hash__(self):
        self.log.append(("hash", self.name))
        return hash(self.name)

    def __eq__(self, other):
        self.log.append(("eq", self.name))
        return isinstance(other, LoggedKey) and other.name == self.name

    def __repr__(self):
        return "LoggedKey(%r)" % self.name


class FrozenMapping(Mapping_abc := __import__("collections.abc").abc.Mapping):
    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class SubDict(dict):
    pass


def datafile_schema(log, login=None, extra=None):
    """Defaults under two levels of wildcards, as testbed datafiles have them."""
    conn = {"ip": str, "port": log.use("port"), "timeout": Default(Or(int, float), 10),
            "login": Default(str, "admin") if login is None else login}
    device = {"os": str, "platform": Default(str, "generic"), "connections": {Any(): conn},
              Optional("custom"): {Any(): Or(str, int)}}
    device.update(extra or {})
    return {"name": str, "devices": {Any(): device}}


def conn(ip, **more):
    return {"ip": ip, "port": 22, **more}


def device(*names, **more):
    return {"os": "ios", "connections": {n: conn("10.0.0.%d" % i) for i, n in enumerate(names)}, **more}


def walk_cases():
    """(id, schema maker, data maker): each maker takes the call log, so that
    the data and the schema are made anew for each route."""
    yield "uniform-wildcards", lambda log: datafile_schema(log), \
        lambda log: {"name": "t", "devices": {"r1": device("cli", "ssh"), "r2": device("cli", "ssh")}}
    yield "connection-names-differ", lambda log: datafile_schema(log), \
        lambda log: {"name": "t", "devices": {"r1": device("cli"), "r2": device("ssh")}}
    yield "a-device-without-connections", lambda log: datafile_schema(log), \
        lambda log: {"name": "t", "devices": {"r1": device("cli"), "r2": {"os": "ios"}}}
    yield "empty-connections", lambda log: datafile_schema(log), \
        lambda log: {"name": "t", "devices": {"r1": device(), "r2": {"os": "ios", "connections": {}}}}
    yield "a-device-that-is-no-dict", lambda log: datafile_schema(log), \
        lambda log: {"name": "t", "devices": {"r1": device("cli"), "r2": None}}
    yield "no-devices", lambda log: datafile_schema(log), lambda log: {"name": "t", "devices": {}}
    yield "devices-missing", lambda log: datafile_schema(log), lambda log: {"name": "t"}
    # data keys that read, as patterns, like a text key of the schema
    yield "key-as-prefix", lambda log: datafile_schema(log), \
        lambda log: {"name": "t", "devices": {"r1": device("cli", plat="x")}}
    yield "key-with-a-dot", lambda log: datafile_schema(log), \
        lambda log: {"name": "t", "devices": {"r1": device("cli", **{"platfor.": "x"})}}
    yield "key-with-pattern-characters", lambda log: datafile_schema(log), \
        lambda log: {"name": "t", "devices": {"r1": device("cli", **{"p.*": "x"})}}
    yield "key-equal-but-a-pattern", lambda log: {"a+b": Default(int, 1), "c": log.use("c")}, \
        lambda log: {"a+b": 5, "c": 1}
    yield "connection-named-by-address", lambda log: datafile_schema(log), \
        lambda log: {"name": "t", "devices": {"r1": device("10.1.1.1"), "r2": device("10.1.1.1")}}
    # data that is not plain: the defaults go through the flattening
    yield "dict-subclass", lambda log: datafile_schema(log), \
        lambda log: {"name": "t", "devices": {"r1": SubDict(device("cli")), "r2": device("cli")}}
    yield "ordered-dict-deep", lambda log: datafile_schema(log), \
        lambda log: {"name": "t", "devices": {"r1": device("cli", custom=OrderedDict(a=1))}}
    yield "mapping-type", lambda log: datafile_schema(log), \
        lambda log: {"name": "t", "devices": {"r1": device("cli"), "r2": FrozenMapping(device("cli"))}}
    yield "int-and-none-keys", lambda log: {Any(): {"x": Default(int, 1), Optional(Any()): int}}, \
        lambda log: {1: {None: 2}, 2: {True: 3}}
    yield "keys-that-run-code", lambda log: {Any(): {"x": Default(int, 1), Optional(Any()): log.use("v")}}, \
        lambda log: {"a": {LoggedKey("k", log.calls): 1}, LoggedKey("b", log.calls): {}}
    yield "deep-data", lambda log: {"a": Default(int, 1), "b": {Any(): {"c": Default(int, 2), "d": dict}}}, \
        lambda log: {"b": {"x": {"d": functools.reduce(lambda inner, _: {"k": inner}, range(100), {})}}}
    # defaults that are callables, user validator classes, call order
    yield "callable-default", lambda log: {"f": Default(log.use("f"), len), "g": {Any(): {"h": Default(log.use("h"), print)}}}, \
        lambda log: {"g": {"x": {}, "y": {"h": abs}}}
    yield "validator-classes", lambda log: {Any(): {"v": log.cls("V"), "w": Default(log.cls("W"), 3)}}, \
        lambda log: {"a": {"v": 1}, "b": {"v": 2, "w": 4}}
    # Optional keys and defaults at several levels
    yield "optional-levels", lambda log: {
        "a": Default(int, 1),
        Optional("b"): {"c": Default(int, 2), Optional("d"): Default(int, 3), Optional("e"): {"f": Default(int, 4)}},
        "g": {Optional("h"): {"i": Default(log.use("i"), 5)}}}, \
        lambda log: {"b": {"e": {}}, "g": {}}
    yield "optional-levels-present", lambda log: {
        "a": Default(int, 1), Optional("b"): {"c": Default(int, 2), Optional("d"): Default(int, 3)}}, \
        lambda log: {"a": 0, "b": {"d": None}}
    yield "optional-keys-beside-defaults", lambda log: {
        "a": Default(int, 1), Optional("b"): log.use("b"),
        "c": {"d": Default(int, 2), Optional("e"): {"f": Default(int, 3), Optional("g"): int}}}, \
        lambda log: {"b": 0, "c": {"e": {"g": 4}}}
    yield "mapping-default-merged", lambda log: {"a": Default(dict, {"x": 1, "y": {"z": 2}}), "b": log.use("b")}, \
        lambda log: {"a": {"y": {}}, "b": 1}
    yield "wildcard-only-below-a-missing-key", lambda log: {"a": {"b": {Any(): {"c": Default(int, 1)}}}, "d": log.use("d")}, \
        lambda log: {"a": {}, "d": 1}
    # errors raised inside a default-filled subtree
    yield "error-in-a-default", lambda log: datafile_schema(log, login=Default(int, "nobody")), \
        lambda log: {"name": "t", "devices": {"r1": device("cli"), "r2": device("cli")}}
    yield "validator-refusing-a-default", lambda log: datafile_schema(log, login=Default(log.refusing("login"), "x")), \
        lambda log: {"name": "t", "devices": {"r1": device("cli")}}
    yield "missing-key-in-a-made-dict", lambda log: {"a": {"b": Default(int, 1), "c": int}, "d": log.use("d")}, \
        lambda log: {"d": 1}
    yield "unsupported-key-beside-defaults", lambda log: datafile_schema(log), \
        lambda log: {"name": "t", "devices": {"r1": device("cli", extra=1)}}
    yield "nested-error-then-missing", lambda log: datafile_schema(log, extra={"type": log.use("type")}), \
        lambda log: {"name": "t", "devices": {"r1": device("cli", type="x"), "r2": {"connections": {"cli": conn("y")}}}}


WALK_CASES = [pytest.param(make_schema, make_data, id=name) for name, make_schema, make_data in walk_cases()]


def logged_outcome(make_schema, make_data, filled_first):
    log = Logged()
    schema, data = Schema(make_schema(log)), make_data(log)
    before = shape(data)
    log.calls.clear()
    if filled_first:
        result = outcome(lambda: schema.validate(schema.apply_defaults(data), top=False))
    else:
        result = outcome(schema.validate, data)
    assert shape(data) == before  # the caller's data is never changed
    return result, list(log.calls)  # comparing results may log more


@pytest.mark.parametrize("make_schema, make_data", WALK_CASES)
def test_defaults_placed_while_validating_agree_with_the_filled_data(make_schema, make_data):
    # Results with the type of every container, errors by class and text,
    # and every call into caller code in its order.
    assert logged_outcome(make_schema, make_data, False) == logged_outcome(make_schema, make_data, True)


def test_the_walk_cases_reach_what_they_name():
    # Guards the table above against cases that test nothing: the defaults
    # are placed, errors are raised where named, and code runs in keys.
    def outcome_of(name):
        make_schema, make_data = next((s, d) for n, s, d in walk_cases() if n == name)
        return logged_outcome(make_schema, make_data, False)

    result, calls = outcome_of("uniform-wildcards")
    assert result[0] == "ok" and calls == [("port", "22")] * 4
    devices = dict(result[1][1])["devices"][1]
    assert dict(dict(dict(devices)["r1"][1])["connections"][1]) == {
        "cli": (dict, [("ip", "10.0.0.0"), ("port", 22), ("timeout", 10), ("login", "admin")]),
        "ssh": (dict, [("ip", "10.0.0.1"), ("port", 22), ("timeout", 10), ("login", "admin")])}
    result, _ = outcome_of("connection-names-differ")
    assert result[0] is SchemaMissingKeyError  # each device is given the other's connection
    result, _ = outcome_of("ordered-dict-deep")
    assert result[0] == "ok"
    assert outcome_of("error-in-a-default")[0][0] is SchemaTypeError
    assert outcome_of("validator-refusing-a-default")[0][0] is SchemaError
    assert outcome_of("missing-key-in-a-made-dict")[0][0] is SchemaMissingKeyError
    assert outcome_of("unsupported-key-beside-defaults")[0][0] is SchemaUnsupportedKeyError
    assert any(call[0] == "hash" for call in outcome_of("keys-that-run-code")[1])
    assert ("W", "3") in outcome_of("validator-classes")[1]


def random_testbed(rnd):
    names = ["cli", "ssh", "rest", "10.0.0.1", "con", "c.i"]
    conn_names = rnd.sample(names, rnd.randint(0, 2))
    devices = {}
    for n in range(rnd.randint(0, 4)):
        if rnd.random() < 0.15:
            conn_names = rnd.sample(names, rnd.randint(0, 2))  # the devices differ from here on
        conns = {}
        for c in conn_names:
            entry = {"ip": rnd.choice(["a", 1]), "port": rnd.choice([22, "x"])}
            for key in ("timeout", "login", "log", "time.ut"):
                if rnd.random() < 0.3:
                    entry[key] = rnd.choice([5, 2.5, "admin", None])
            conns[c] = SubDict(entry) if rnd.random() < 0.05 else entry
        dev = {"os": "ios"}
        r = rnd.random()
        if r < 0.8:
            dev["connections"] = conns
        elif r < 0.9:
            dev["connections"] = rnd.choice([{}, None, [1]])
        for key in ("platform", "plat", "custom"):
            if rnd.random() < 0.2:
                dev[key] = rnd.choice(["x", 3, {"a": 1}, OrderedDict(b=2)])
        devices[rnd.choice(["r%d" % n, "r.%d" % n, n])] = dev
    data = {"name": "t", "devices": devices}
    if rnd.random() < 0.1:
        del data["devices"]
    return data


@pytest.mark.parametrize("seed", range(4))
def test_random_testbeds_with_defaults_agree_with_the_filled_data(seed):
    rnd = random.Random(seed)
    for _ in range(150):
        state = rnd.getstate()
        extra = rnd.choice([None, {Optional("alias"): {"x": Default(int, 1)}}])
        login = rnd.choice([None, Default(str, "admin"), Default(Or(str, None), None)])

        def run(filled_first):
            rnd.setstate(state)
            return logged_outcome(lambda log: datafile_schema(log, login=login, extra=extra),
                                  lambda log: random_testbed(rnd), filled_first)

        assert run(False) == run(True)
