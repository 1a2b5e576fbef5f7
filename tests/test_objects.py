"""vandra.utils.objects: requirements, operators, keyword matching, the find
driver, its helpers and GroupKeys."""

import copy
import logging
import re
import sys
import threading

import pytest

from vandra.datastructures.logic import BaseLogic
from vandra.topology.bases import TopologyObject
from vandra.utils import objects
from vandra.utils.objects import Contains, Find, GroupKeys, Not, NotExists, Operator, R, find

FINDER = find.__self__


class Obj:
    """An object whose data are attributes."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)

    def __repr__(self):
        return "Obj({})".format(self.__dict__)


class IsIn(BaseLogic):
    """A logic expression: the value is one of the given ones."""

    def __call__(self, value):
        return value in self.values


class Raises(BaseLogic):
    def __init__(self, error):
        self.error = error

    def __call__(self, value):
        raise self.error


@pytest.fixture
def finder():
    """The shared finder, with the state of earlier searches removed."""
    FINDER.reset_keys()
    return FINDER


# ---------------------------------------------------------------------------
# The module
# ---------------------------------------------------------------------------


def test_module_contents_in_order():
    names = [n for n in vars(objects) if not n.startswith("__")]
    assert names == [
        "re", "copy", "TopologyObject", "BaseLogic", "Iterable", "logging", "logger",
        "Find", "R", "Operator", "Not", "Contains", "NotExists", "GroupKeys", "find",
    ]
    assert not hasattr(objects, "__all__")
    assert objects.logger.name == "vandra.utils.objects"
    assert isinstance(find.__self__, Find) and find.__func__ is Find.find


def test_class_shapes_and_docstrings():
    assert Find.__doc__ is None and R.__doc__ is None
    assert [n for n in vars(Find) if not n.startswith("__")] == [
        "_formalize_loopable", "_match", "_unhashable_intersection", "_unhashable_remove", "reset_keys",
        "find", "_populate_path", "_normalize_r", "_build_dict",
    ]
    assert Not.__mro__[1] is Operator and Contains.__mro__[1] is Operator and NotExists.__mro__[1] is Operator
    assert R.__init__.__doc__ == "Requirements class"
    assert Operator.__doc__.startswith(" basic find operator")
    assert "Takes a requirement value and uses to match laterly." in Operator.__doc__
    assert Operator.__init__.__doc__ == "Operator class"
    assert Operator.__eq__.__doc__ == "dunder function to match regex or object comparison"
    assert Not.__doc__.startswith(" Not operator")
    assert Not.__eq__.__doc__ == "dunder function to check whether no value or they dont match "
    assert Contains.__doc__.startswith(" Contains operator")
    assert NotExists.__doc__.startswith(" Key does not exists in dictionary and object")
    assert GroupKeys.__doc__
    assert "find(from_ = [1, 2, 1.2, \"bla\"], type_ = int)" in Find.find.__doc__


def test_reimport_makes_a_new_finder(reimport):
    fresh = reimport("vandra.utils.objects")
    assert fresh is not objects
    assert fresh.find.__self__ is not FINDER
    assert fresh.find([{"a": 1}], fresh.R(a=1)) == [{"a": 1}]


# ---------------------------------------------------------------------------
# Requirements and operators
# ---------------------------------------------------------------------------


def test_requirement_fields():
    assert (R().args, R().kwargs) == ((), {})
    path = ["a", 1]
    r = R(path, status="up")
    assert r.args == (path,) and r.args[0] is path and r.kwargs == {"status": "up"}


MATCHED = object()  # a regular-expression match object

OPERATOR_CASES = [
    (Operator("active"), "active", True),
    (Operator("act"), "active", False),
    (Operator("(act)"), "active", MATCHED),
    (Operator("(act)"), "deactive", None),
    (Operator("(.*)"), "", False),
    (Operator("(.*)"), 0, False),
    (Operator("(1.*)"), 100, MATCHED),
    (Operator("(act"), "(act", True),
    (Operator([1, 2, 3, 4]), [1, 2, 3, 4], True),
    (Not("200"), "200", False),
    (Not("200"), "100", True),
    (Not("200"), None, True),
    (Not("(2.*)"), "100", True),
    (Not("(.*)"), "", True),
    (Contains(1), [1, 2, 3, 4], True),
    (Contains("100"), "VLAN0100", True),
    (Contains(1), {"vlan": 1}, True),
    (Contains("vlan"), {"vlan": 2}, True),
    (Contains(3), {"vlan": 1}, False),
    (Contains(None), [None], False),
    (Contains(1), None, False),
    (Contains(5), 5, True),
    (Contains("(V.*)"), "VLAN0100", MATCHED),
    # A value that cannot be in the other at all is not contained.
    (Contains(1), "VLAN0100", False),
    (Contains([1]), {1, 2}, False),
]


@pytest.mark.parametrize("op, other, expected", OPERATOR_CASES)
def test_operator_comparisons(op, other, expected):
    result = op == other
    if expected is MATCHED:
        assert isinstance(result, re.Match)
    else:
        assert result == expected and type(result) is type(expected)
    assert op.match(other) == result or expected is MATCHED


def test_operator_on_the_right_and_not_equal():
    assert isinstance("active" == Operator("(act)"), re.Match)
    assert ("deactive" == Operator("(act)")) is None
    assert (Operator("x") != "x") is False and (Not("x") != "y") is False


def test_operator_fields_and_regex():
    op = Operator("(up|down)")
    assert op.value == "(up|down)" and op.regex.pattern == "(up|down)" and op.parent is None
    assert Operator().value is None
    assert Operator("(act").regex is None and Operator(" (x)").regex is None and Operator(5).regex is None


def test_operator_hash():
    assert hash(Operator("status")) == hash("status") == hash(Not("status"))
    assert {"status": "active"}[Operator("status")] == "active"
    with pytest.raises(TypeError) as err:
        hash(Operator([1, 2, 3, 4]))
    assert not str(err.value).startswith("unhashable type")


def test_operator_reprs():
    assert repr(Not(200)) == repr(Not("200")) == "Not('200')"
    assert repr(NotExists("status")) == "NotExists('status')"
    assert repr(Operator("x")).startswith("<vandra.utils.objects.Operator object at")


@pytest.mark.parametrize(
    "parent, value, expected",
    [
        ({"status": None}, "status", False),
        ({}, "status", True),
        (Obj(status=0), "status", True),
        (Obj(status="active"), "status", False),
        # A dict's own methods are no keys of it.
        ({}, "items", True),
        ({"items": 1}, "items", False),
        (None, "status", True),
    ],
)
def test_not_exists(parent, value, expected):
    op = NotExists(value)
    if parent is not None:
        op.parent = parent
    assert (op == "whatever") is expected


def test_deepcopy_of_operators():
    op = Not("(act)")
    op.parent = {"x": 1}
    copied = copy.deepcopy(op)
    assert type(copied) is Not and copied.value == "(act)" and copied.regex is not None
    assert copied.parent is None
    pair = copy.deepcopy([op, op])
    assert pair[0] is pair[1] and pair[0] is not op


# ---------------------------------------------------------------------------
# _formalize_loopable
# ---------------------------------------------------------------------------


class IterableTopology(TopologyObject):
    def __iter__(self):
        return iter([])


@pytest.mark.parametrize(
    "obj, message",
    [
        ("abc", "object 'abc' is a string which is not allowed."),
        (5, "object '5' of type <class 'int'> is not allowed."),
    ],
)
def test_formalize_loopable_refuses(finder, obj, message):
    with pytest.raises(TypeError) as err:
        finder._formalize_loopable(obj)
    assert str(err.value) == message


def test_formalize_loopable(finder):
    topo = IterableTopology("r1")
    with pytest.raises(TypeError, match="of type <class '.*IterableTopology'> is not allowed"):
        finder._formalize_loopable(topo)
    assert list(finder._formalize_loopable({"a": 1})) == [1]
    for value in ([1], (1,), {1}):
        assert finder._formalize_loopable(value) is value


# ---------------------------------------------------------------------------
# _match
# ---------------------------------------------------------------------------


class EqualsNone:
    def __eq__(self, other):
        return other is None

    __hash__ = object.__hash__


MATCH_CASES = [
    # (obj, wanted, kwargs, expected)
    (None, {"a": 1}, {}, False),
    (EqualsNone(), {"a": 1}, {}, False),
    ({"a": 1}, {}, {}, True),
    ({"a": 1}, {}, {"filter_": False}, None),
    ({"a": {"b": 1}}, {"a__b": 1}, {"filter_": False}, (1, ["a", "b"])),
    ({"a": 1}, {"a": 1}, {"filter_": False}, (1, ["a"])),
    ({"a__b": 1}, {"a__b": 1}, {"use__syntax": False, "filter_": False}, (1, ["a__b"])),
    ({"a": {"b": {"c": 1}}}, {"a__b__c": 1}, {"filter_": False}, (1, ["a", "b", "c"])),
    (Obj(a={"b": 1}), {"a__b": 1}, {"filter_": False}, (1, ["b"])),
    (Obj(status="up"), {"status": "up"}, {"filter_": False}, ("up", ["status"])),
    ({"a": [{"b": 2}, {"b": 1}]}, {"a__b": 1}, {}, True),
    ({"a": []}, {"a__b": 1}, {}, False),
    ({"a": "text"}, {"a__b": 1}, {}, False),
    # A topology object is tested itself, not looped over.
    ({"a": IterableTopology("r1", b=1)}, {"a__b": 1}, {"filter_": False}, (1, ["a", "b"])),
    ({"s": "up"}, {"s": "down"}, {"filter_": False}, False),
    (Obj(s="up"), {"s": "down"}, {"filter_": False}, []),
    ({"t": (1, 2)}, {"t": (1, 2)}, {}, True),
    ({"s": "up"}, {"s": Operator("(up|down)")}, {"filter_": False}, ("up", ["s"])),
    ({"s": "up"}, {"s": "(u.*)"}, {"filter_": False}, ("up", ["s"])),
    ({"m": [1, 2]}, {"m": Contains(1)}, {}, True),
    ({"a": {"x": 1}}, {"a": NotExists("x")}, {}, False),
    ({"a": {"x": 1}}, {"a": NotExists("y")}, {}, True),
    (
        {"a1": 1, "a2": 2, "b": 3},
        {Operator("(a.*)"): Operator("(a.*)")},
        {"use__syntax": False, "filter_": False},
        [(1, ["a1"]), (2, ["a2"])],
    ),
    ({"a1": 1, "b": 3}, {"(a.*)": 1}, {"filter_": False}, [(1, ["a1"])]),
    ({"a1": 1, "b": 3}, {"(c.*)": 1}, {"filter_": False}, False),
    ({"a1": "up", "a2": "down"}, {"(a.*)": "(d.*)"}, {"filter_": False}, [("down", ["a2"])]),
    ({"a": 1}, {Operator("b"): 1}, {}, False),
    (Obj(a=1), {"(a.*)": 1}, {}, False),
    (Obj(speed=1000), {"speed": IsIn(100, 1000)}, {}, True),
    (Obj(speed=10), {"speed": IsIn(100, 1000)}, {}, False),
    ({"speed": 1000}, {"speed": IsIn(1000)}, {"filter_": False}, None),
    (Obj(), {"speed": IsIn(1000)}, {}, False),
    ({"x": 5}, {"callable_": lambda o: o["x"] == 5}, {}, True),
    ({"x": 5}, {"x": lambda v: v == 5}, {"filter_": False}, [(5, ["x"])]),
    (Obj(x=5), {"x": lambda v: v == 5}, {}, True),
    ({"x": 5}, {"x": lambda v: v / 0}, {}, False),
]


@pytest.mark.parametrize("obj, wanted, kwargs, expected", MATCH_CASES)
def test_match(finder, obj, wanted, kwargs, expected):
    result = finder._match(obj, wanted, **kwargs)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(
    "obj, wanted",
    [
        # A requirement met by a callable, an operator key or a pattern key
        # does not excuse the requirements after it.
        ({"f": 1, "s": "down"}, {"f": lambda v: True, "s": "up"}),
        ({"a1": 1, "s": "down"}, {Operator("(a.*)"): 1, "s": "up"}),
        ({"a1": 1, "s": "down"}, {"(a.*)": 1, "s": "up"}),
        ({"a1": 1, "s": "down"}, {"(a.*)": 1, "s__x": "up"}),
    ],
)
def test_every_requirement_is_tested(finder, obj, wanted):
    assert finder._match(obj, wanted, use__syntax=True) is False
    assert finder._match(obj, wanted, filter_=False) is False


def test_scanning_requirement_reports_with_the_others(finder):
    obj = {"a1": 1, "a2": 2, "s": "up"}
    result = finder._match(obj, {"(a.*)": Operator("(.*)"), "s": "up"}, filter_=False)
    assert result == [(1, ["a1"]), (2, ["a2"]), ("up", ["s"])]
    # The key in front of a reported path is the key that found the value.
    assert finder._match({"s": "up", "x": 1}, {"s": "up", "x": IsIn(1)}, filter_=False) == ("up", ["s"])


def test_nested_requirement_reporting_several_entries(finder):
    # The inner level scans entries and reports a list; each entry gets the
    # outer key in front of its key path.
    obj = {"a": {"x1": 1, "x2": 1, "y": 1}}
    assert finder._match(obj, {"a__(x.*)": 1}, filter_=False) == [(1, ["a", "x1"]), (1, ["a", "x2"])]
    assert finder._match(obj, {"a__(x.*)": 1}) is True
    assert finder._match({"d": {"a": {"k": 1}}}, {"d__a__(k)": 1}, filter_=False) == [(1, ["d", "a", "k"])]


def test_match_key_order_and_regrouping(finder):
    seen = []

    def record(name):
        def check(value):
            seen.append(name)
            return True

        return check

    obj = Obj(a=Obj(x=1, y=3), b=2)
    assert finder._match(obj, {"a__x": record("x"), "b": record("b"), "a__y": record("y")})
    assert seen == ["x", "y", "b"]
    # A key given whole after its split form replaces it.
    assert finder._match({"a": 5}, {"a__x": 1, "a": 5})


def test_match_errors(finder):
    with pytest.raises(ValueError) as err:
        finder._match({"a": "x"}, {"a": "("})
    assert str(err.value) == "'(' is not a valid regex expression"
    assert isinstance(err.value.__cause__, re.error)
    with pytest.raises(ValueError, match=r"^'\(k' is not a valid regex expression$"):
        finder._match({"a": 1}, {"(k": 1})
    with pytest.raises(TypeError):
        finder._match(Obj(a=1), {Operator("a"): 1})
    with pytest.raises(TypeError):
        finder._match(Obj(a=1), {5: 1})
    with pytest.raises(ValueError, match="boom"):
        finder._match(Obj(a=1), {"a": Raises(ValueError("boom"))})
    assert finder._match(Obj(a=1), {"a": Raises(AttributeError("gone"))}) is False
    assert finder._match(Obj(a=1), {"a": lambda v: (_ for _ in ()).throw(ValueError("x"))}) is False


def test_match_sets_operator_parents(finder):
    op = NotExists("x")
    inner = {"x": 1}
    finder._match({"a": inner}, {"a": op})
    assert op.parent is inner
    key = Operator("(a.*)")
    obj = {"a1": 1}
    finder._match(obj, {key: 1}, use__syntax=False)
    assert key.parent is obj


# ---------------------------------------------------------------------------
# find
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("empty", [[], None, 0, "", iter([])])
def test_find_on_nothing(finder, empty):
    find([{"a": 1}, {"a": 2}], R(["a", 1]), R(["a", 2]))
    assert find(empty, R(a=1)) == []
    assert not hasattr(FINDER, "initial_object") and not hasattr(FINDER, "found_objects")


def test_find_single_items_and_types(finder):
    assert find({"a": 1}, R(a=1)) == [{"a": 1}]
    single = Obj(a=1)
    assert find(single, R(a=1)) == [single]
    assert find(from_=[1, 2, 1.2, "bla"], type_=int) == [1, 2]
    assert find([1, 2, 1.2, "bla", {"bla": "blabla"}], R(bla="blabla"), type_=[dict]) == [{"bla": "blabla"}]
    assert sorted(find([1, 2.5, "x"], type_=(int, float))) == [1, 2.5]
    assert sorted(find([1, 2.5, "x"], type_=[]), key=str) == [1, 2.5, "x"]
    assert sorted(find([2, 1, 2], type_=int)) == [1, 2]
    assert find("ab", type_=str) in (["a", "b"], ["b", "a"])


def test_find_keyword_forms(finder, caplog):
    items = [{"a": 1, "b": 2}, {"a": 1, "b": 3}]
    assert find(items, b=2) == [items[0]]
    with caplog.at_level(logging.WARNING, logger="vandra.utils.objects"):
        assert find(items, R(a=1), b=2) == items
    assert caplog.messages == [
        "Requirements were provided by using both *requirements and kwargs. Ignoring kwargs."
    ]


def test_find_requirement_errors(finder):
    with pytest.raises(TypeError) as err:
        find([{}], "x")
    assert str(err.value) == (
        "Requirements list can only contain R objects. Another type was found: <class 'str'> in ('x',)"
    )
    with pytest.raises(TypeError) as err:
        find([{}], R(("a", 1)))
    assert str(err.value) == (
        "'args' has to be list. Instead ('a', 1) in (('a', 1),) was provided. Examples of acceptable "
        "requirement:\nfind(iterable, R(['a','b', 1]) "
    )
    with pytest.raises(ValueError) as err:
        find([{}], R(["a"]))
    assert str(err.value) == (
        "R object expected *args list with at least 2 values that the last one will be used as the expected "
        "value but instead received ['a'] within (['a'],)"
    )
    assert find([], R(["a"])) == [] and find([1], R(["a"]), type_=str) == []


def test_find_descends_paths(finder):
    items = [{"x": {"a": 1}}, {"x": {"a": 2}}, {"y": 3}]
    assert find(items, R(["x", "a", 1])) == [items[0]]
    both = [{"k1": {"a": 1}, "k2": {"a": 2}}]
    assert find(both, R(["(k.*)", "a", 1])) == both
    # Any child meeting the rest of the path keeps the item, whatever the
    # order of the dictionary.
    assert find(both, R(["(k.*)", "a", 2])) == both
    assert find(both, R(["(k.*)", "a", 3])) == []
    assert find(both, R(["(k", "a", 1])) == []
    assert find([Obj(x={"a": 1}), Obj(y=1)], R(["x", "a", 1]))[0].x == {"a": 1}
    assert find([Obj(k1={"a": 1})], R(["(k.*)", "a", 1])) == []


def test_find_operator_path_element(finder):
    op = Operator("(.*)")
    item = {"x": {"a": 1}}
    assert find([item], R([op, "a", 1])) == []
    assert op.parent is item
    assert find([{"(.*)": {"a": 1}}], R([Operator("(.*)"), "a", 1])) != []


def test_find_reports_values_with_key_paths(finder):
    tb = {"devices": {"r1": {"interfaces": {"Gi1": {"status": "up"}, "Gi2": {"status": "down"}}}}}
    result = find([tb], R(["devices", "(?P<device>.*)", "interfaces", "(?P<intf>.*)", "status", "up"]), filter_=False)
    assert result == [("up", ["devices", "r1", "interfaces", "Gi1", "status"])]
    result = find([tb], R(["devices", "(?P<device>.*)", "interfaces", "(?P<intf>.*)", "status", "(.*)"]),
                  filter_=False)
    assert sorted(result) == [
        ("down", ["devices", "r1", "interfaces", "Gi2", "status"]),
        ("up", ["devices", "r1", "interfaces", "Gi1", "status"]),
    ]
    assert find([{"a": {"x1": 1, "x2": 2}}], R(["a", "(x.*)", 1]), filter_=False) == [(1, ["a", "x1"])]


def test_find_index_mode(finder):
    tb = {"devices": {"r1": {"interfaces": {"Gi1": {"status": "up"}}}}}
    req = R(["devices", "(.*)", "interfaces", "(.*)", "status", "up"])
    path = ["devices", "r1", "interfaces", "Gi1", "status"]
    assert find([tb], req, filter_=False, index=3) == [({"Gi1": {"status": "up"}}, path)]
    assert find([tb], req, filter_=False, index=5) == [("up", path)]
    assert find([tb], req, filter_=0, index=3) == [("up", path)]
    assert find([tb, {}], req, filter_=False, index=3) == [("up", path)]
    with pytest.raises(ValueError) as err:
        find([tb], req, filter_=False, index=6)
    assert str(err.value) == "Cannot use index of size '6' on '{}'".format(path)


def test_find_combines_requirements(finder):
    d1, d2, d3 = {"a": 1, "b": 2}, {"a": 1, "b": 3}, {"a": 2, "b": 2}
    assert find([d1, d2, d3], R(a=1), R(b=2)) == [d1]
    assert find([d1, d1, d2], R(a=1)) == [d1, d2]
    twin = dict(d1)
    assert find([d1, twin], R(a=1)) == [d1, twin]
    assert find([d1, d2, d3], R(["a", 1]), R(["b", 2])) == [d1]


def test_generator_is_read_once(finder):
    items = [{"a": 1, "b": 2}, {"a": 1, "b": 3}]
    assert find((i for i in items), R(a=1), R(b=2)) == [items[0]]
    assert find((i for i in items), R(["a", 1]), R(["b", 3])) == [items[1]]
    assert find({"k": 1}.keys(), type_=str) == ["k"]


def test_find_state_on_the_shared_instance(finder):
    items = [{"a": 1}]
    requirement = R(a=1)
    find(items, requirement)
    assert FINDER.initial_object == items and FINDER.initial_object is not items
    assert FINDER.initial_requirements == (requirement,)
    assert FINDER.to_find_dict is True
    find([1, 2], type_=int)
    assert FINDER.to_find_dict is True
    assert not hasattr(FINDER, "found_objects")


# ---------------------------------------------------------------------------
# Several path requirements: normalisation and regrouping
# ---------------------------------------------------------------------------


def test_normalize_r_returns_what_needs_nothing(finder):
    single = (R(["a", 1]),)
    keyword = (R(a=1), R(["a", 1]))
    for given in (single, (), keyword, [R(["a", 1]), R(b=1)]):
        assert finder._normalize_r(given) is given


def test_normalize_r_leaves_the_callers_paths(finder):
    p1, p2 = ["a", "x", "b", 1], ["a", "(.*)", "b", 1]
    r1, r2 = R(p1), R(p2, extra=1)
    result = finder._normalize_r((r1, r2))
    assert [r.args for r in result] == [(["a", "x", "b", 1],), (["a", "x", "b", 1],)]
    assert all(r.kwargs == {} for r in result)
    assert result[0] is not r1 and result[0].args[0] is not p1
    assert p2 == ["a", "(.*)", "b", 1] and r2.args == (p2,)


@pytest.mark.parametrize(
    "paths, expected",
    [
        ([["a", "x", "b", 1], ["a", "y", "c", 1]], [["a", "x", "b", 1], ["a", "y", "c", 1]]),
        ([["a", "x", "b", 1], ["a", "x", "b", 1]], [["a", "x", "b", 1], ["a", "x", "b", 1]]),
        ([["a", "(.*)", "b", 1], ["a", "x", "b"]], [["a", "x", "b", 1], ["a", "x", "b"]]),
        ([["a", "(.*)", "b", 1], ["a", "x", "(q.*)", 1]], [["a", "x", "b", 1], ["a", "x", "b", 1]]),
        # Expected values that cannot be hashed are compared by equality.
        ([["a", [1, 2]], ["a", [1, 2]]], [["a", [1, 2]], ["a", [1, 2]]]),
        ([["(.*)", {"k": 1}], ["a", {"k": 2}]], [["a", {"k": 1}], ["a", {"k": 2}]]),
    ],
)
def test_normalize_r(finder, paths, expected):
    result = finder._normalize_r([R(p) for p in paths])
    assert [r.args[0] for r in result] == expected


def test_normalize_r_errors(finder):
    with pytest.raises(AttributeError):
        finder._normalize_r((R(["a", 1]), "x"))
    with pytest.raises(TypeError):
        finder._normalize_r((R(("a", 1)), R(["(.*)", 1])))


def test_contains_against_values_that_cannot_hold_it(finder):
    items = [{"n": "VLAN0100"}, {"n": [1, 2]}, {"n": 5}, {"n": {"k": 1}}]
    assert find(items, R(n=Contains(1))) == [items[1], items[3]]
    assert find(items, R(["n", Contains(1)])) == [items[1], items[3]]


def test_find_with_unhashable_expected_values(finder):
    items = [{"a": [1, 2], "b": {"k": 1}}, {"a": [3], "b": {"k": 1}}]
    assert find(items, R(["a", [1, 2]]), R(["a", [1, 2]])) == [items[0]]
    assert find(items, R(["b", {"k": 1}]), R(["a", [3]])) == [items[1]]


def regroup_data():
    return [{"data": {"x1": {"a": 1, "b": 2}, "x2": {"a": 1, "b": 3}}}, {"data": {"y": {"c": 0}}}]


def test_regrouping_rows_of_several_requirements(finder):
    reqs = (R(["data", "(?P<name>.*)", "a", 1]), R(["data", "(?P<name>.*)", "b", 2]))
    assert find(regroup_data()[:1], *reqs, filter_=False) == [
        [(1, ["data", "x1", "a"])],
        [(2, ["data", "x1", "b"])],
    ]
    assert len(FINDER.found_objects) == 2 and FINDER.initial_found_objects is FINDER.found_objects[0]
    assert find(regroup_data()[:1], *reqs, filter_=False, all_keys=True) == [
        (1, ["data", "x1", "a"]),
        (2, ["data", "x1", "b"]),
    ]


def test_no_regrouping_when_filtering(finder):
    data = regroup_data()
    reqs = (R(["data", "(?P<name>.*)", "a", 1]), R(["data", "(?P<name>.*)", "b", 2]))
    assert find(data, *reqs) == [data[0]]
    assert find(data, *reqs, filter_=False) == [[(1, ["data", "x1", "a"])], [(2, ["data", "x1", "b"])]]


def test_regrouping_uses_the_modules_group_keys(finder, monkeypatch):
    calls = []

    class Recording(GroupKeys):
        @classmethod
        def group_keys(cls, source, reqs, ret_num=None, all_keys=False):
            calls.append(ret_num)
            return super().group_keys(source, reqs, ret_num, all_keys)

    monkeypatch.setattr(objects, "GroupKeys", Recording)
    reqs = (R(["data", "(?P<name>.*)", "a", 1]), R(["data", "(?P<name>.*)", "b", 2]))
    find(regroup_data()[:1], *reqs, filter_=False)
    assert calls == [{}, {}]


# ---------------------------------------------------------------------------
# Unhashable results
# ---------------------------------------------------------------------------


def test_unhashable_remove_and_intersection(finder):
    a, b = {"id": 1}, {"id": 1}
    assert [id(x) for x in finder._unhashable_remove([a, a, b])] == [id(a), id(b)]
    first = {"id": 1}
    result = finder._unhashable_intersection([[first, {"id": 2}], [{"id": 1}]])
    assert result == [{"id": 1}] and result[0] is first
    assert finder._unhashable_intersection([]) == []
    assert finder._unhashable_intersection([[a, a, b]]) == [a, b]
    # Equal objects of the first list all go when one later list lacks them.
    assert finder._unhashable_intersection([[a, b, {"id": 2}], [{"id": 2}]]) == [{"id": 2}]


# ---------------------------------------------------------------------------
# Index dictionaries and full key paths
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "from_, keys, index, expected",
    [
        ({"a": 1}, [], 3, {"a": 1}),
        ({"a": {"b": {"c": 1}}}, ["a", "b", "c"], 0, {"a": {"b": {"c": 1}}}),
        ({"a": {"b": {"c": 1}}}, ["a", "b", "c"], 2, {"c": 1}),
        ({"a": {"b": {"c": 1}}}, ["a", "b", "c"], 3, 1),
        ({"a": {"b": {"c": 1}}}, ["a", "b", "c"], -1, 1),
        (Obj(data={"x": {"y": 5}}), ["data", "x", "y"], 1, {"y": 5}),
        (Obj(data={"x": {"y": 5}}), ["data", "x", "y"], 2, 5),
    ],
)
def test_build_dict(finder, from_, keys, index, expected):
    result = finder._build_dict(from_, keys, index)
    assert result == expected
    if index == 0 or not keys:
        assert result is from_


@pytest.mark.parametrize(
    "keys, error",
    [(["data"], IndexError), (["nope", "x"], AttributeError), ([1, "x"], TypeError)],
)
def test_build_dict_errors(finder, keys, error):
    with pytest.raises(error):
        finder._build_dict(Obj(data={"x": 1}), keys, 1)


@pytest.mark.parametrize(
    "path, keys, device, expected",
    [
        ([["a", "(?P<n>.*)", "b", 1]], [{"n": "x1"}], None, [["a", "x1", "b", 1]]),
        ([["a", "(?P<n>x.*)", "b", 1]], [{"n": "zz"}], None, []),
        ([["a", "(?P<n>.*)", "b", 1]], [{"m": "x1"}], None, [["a", "(?P<n>.*)", "b", 1]]),
        ([["{uut}", Operator("{uut}"), "b"]], [{}], "r1", [["r1", "r1", "b"]]),
        ([["{uut}", "b"]], [{}], None, [[None, "b"]]),
        ([["a", NotExists("x"), "b"]], [{}], None, [["a", "b"]]),
        ([["a", Operator("(?P<n>x.*)"), 1]], [{"n": "x2"}], None, [["a", "x2", 1]]),
        ([["a", Operator("(?P<n>x.*)"), 1]], [{"n": "y"}], None, []),
        ([["a", Operator(5), Operator("k")]], [{}], None, [["a", 5, "k"]]),
        ([["a", "(?P<n>.*)"], ["a", "x"]], [{"n": "x"}], None, [["a", "x"]]),
    ],
)
def test_populate_path(finder, path, keys, device, expected):
    assert finder._populate_path(path, keys, device) == expected


def test_populate_path_edges(finder):
    empty = []
    assert finder._populate_path(empty, [{"n": 1}]) is empty
    with pytest.raises(IndexError):
        finder._populate_path([["(.*)"]], [{}])
    with pytest.raises(ValueError, match=r"^'\(\(' is not a valid regex expression$"):
        finder._populate_path([["(("]], [{}])
    with pytest.raises(TypeError):
        finder._populate_path([["(?P<n>.*)"]], [{"n": [1]}])
    result = finder._populate_path([["a", "(?P<n>.*)"]], [{"n": "x"}, {"n": "y"}])
    assert sorted(result) == [["a", "x"], ["a", "y"]]


# ---------------------------------------------------------------------------
# GroupKeys
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, reqs, expected",
    [
        ([], [["a", "(?P<name>.*)", "b", 1]], []),
        ([(1, ["a", "x", "b"])], [], []),
        ([(1, ["a", "x", "b"])], [["a", "(?P<name>.*)", "b", 1]], [{"name": "x"}]),
        (
            [(1, ["a", "x", "b"]), (1, ["a", "y", "b"])],
            [["a", "(?P<name>.*)", "b", 1]],
            [{"name": "x"}, {"name": "y"}],
        ),
        ([("up", ["a", "x"])], [["a", "x", "(?P<state>.*)"]], [{"state": "up"}]),
        ([(1, ["a", "x", "b"])], [["a", Operator("(?P<name>.*)"), "b", 1]], [{"name": "x"}]),
        ([(1, ["a", "x", "b"])], [["a", "x", "b", 1]], [{}]),
        ([(1, ["a", "x", "b"])], [["a", "(.*)", "b", 1]], [{}]),
        ([(1, ["a", "x"])], [["(?P<k>.*)", "(?P<v>.*)", "b", 1]], [{"k": "a", "v": "x"}]),
        ([(1, ["a", "x", "b", "c"])], [["a", "(?P<n>.*)"]], [{"n": "x"}]),
        ([(1, ["a", "x"]), (2, ["a", "y"])], [["(?P<n>.*)", "(?P<n>.*)"]], [{"n": "x"}, {"n": "y"}]),
    ],
)
def test_group_keys(source, reqs, expected):
    assert GroupKeys.group_keys(source, reqs) == expected
    assert GroupKeys.group_keys(source, reqs, ret_num={"ignored": 1}) == expected


def test_group_keys_of_several_results_and_errors():
    results = [[(2, ["b", "y"])], [(1, ["a", "x"])]]
    reqs = [["a", "(?P<first>.*)"], ["b", "(?P<second>.*)"]]
    # Sorted before pairing: the result under "a" meets the first path.
    assert GroupKeys.group_keys(results, reqs, all_keys=True) == [{"first": "x"}, {"second": "y"}]
    with pytest.raises(ValueError) as err:
        GroupKeys.group_keys([(1, ["a"])], [["(?P<x>["]])
    assert str(err.value) == "'(?P<x>[' is not a valid regex expression" and err.value.__cause__


# ---------------------------------------------------------------------------
# Replaced helpers are used
# ---------------------------------------------------------------------------


def test_subclass_overrides_reach_the_search():
    calls = []

    class Traced(Find):
        def _match(self, obj, wanted, use__syntax=True, filter_=True):
            calls.append(("match", dict(wanted), use__syntax))
            return super()._match(obj, wanted, use__syntax, filter_=filter_)

        def find(self, *args, **kwargs):
            calls.append(("find", kwargs.get("_first", True)))
            return super().find(*args, **kwargs)

    items = [{"x": {"a": 1}}, {"x": {"a": 2}}]
    finder = Traced()
    assert finder.find(items, R(["x", "a", 1])) == [items[0]]
    assert calls.count(("find", False)) == 2  # one descent per item
    assert calls.count(("match", {"a": 1}, False)) == 2
    assert finder.find([{"a": {"b": 1}}], R(a__b=1), filter_=False) == [(1, ["a", "b"])]
    assert ("match", {"b": 1}, True) in calls


def test_instance_replacement_and_module_r(monkeypatch):
    finder = Find()
    seen = []
    finder._formalize_loopable = lambda obj: seen.append(obj) or [obj[1]]
    assert finder.find([{"a": [{"b": 2}, {"b": 1}]}], R(a__b=1)) == [{"a": [{"b": 2}, {"b": 1}]}]
    assert seen == [[{"b": 2}, {"b": 1}]]

    class OtherR(R):
        pass

    monkeypatch.setattr(objects, "R", OtherR)
    with pytest.raises(TypeError, match="Requirements list can only contain R objects"):
        find([{"a": 1}], R(a=1))
    assert find([{"a": 1}], OtherR(a=1)) == [{"a": 1}]
    assert find([{"x": {"a": 1}}], OtherR(["x", "a", 1])) == [{"x": {"a": 1}}]


# ---------------------------------------------------------------------------
# Callbacks that change what is searched, and deep data
# ---------------------------------------------------------------------------


def test_callback_emptying_the_searched_list(finder):
    items = []

    def clear(value):
        items.clear()
        return True

    items.extend([{"a": 1}, {"a": 2}, {"a": 3}])
    assert find(items, R(a=clear)) == [{"a": 1}]
    items.extend([{"x": {"a": 1}}, {"x": {"a": 1}}])
    assert len(find(items, R(["x", "a", clear]))) == 1


class Clearing:
    """A key or value whose comparison or text empties the dict it is in."""

    def __init__(self, target):
        self.target = target

    def __hash__(self):
        return hash("k")

    def __eq__(self, other):
        self.target.clear()
        return False

    def __ne__(self, other):
        self.target.clear()
        return True

    def __str__(self):
        self.target.clear()
        return "k"


@pytest.mark.parametrize(
    "wanted",
    [
        {"s": Operator("(up)")},  # the key scan of an expected expression
        {"s": "(up)"},
        {"(s.*)": "up"},  # the key texts
        {Operator("s"): "up"},  # the operator key against each key
        {"(.*)": "clearing"},  # the expected value against each value
    ],
)
def test_dict_emptied_while_scanned(finder, wanted):
    obj = {}
    obj[Clearing(obj)] = 1
    obj["s"] = "up"
    obj["t"] = "x"
    if "(.*)" in wanted:
        wanted = {"(.*)": Clearing(obj)}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        finder._match(obj, wanted, use__syntax=False)


def test_dict_emptied_while_collecting_children(finder):
    item = {}
    item[Clearing(item)] = {"a": 1}
    item["s"] = {"a": 1}
    # Collecting fails, so the item is dropped.
    assert find([item], R(["(.*)", "a", 1])) == []


def test_callback_changing_the_path_and_the_requirement(finder):
    path = ["x", "a", None]
    items = [{"x": {"a": 1}}, {"x": {"a": 1}}]

    def shrink(value):
        del path[:]
        return True

    path[2] = shrink
    assert len(find(items, R(path))) == 2


def test_reentrant_search_from_a_callback(finder):
    inner = []

    def search_again(value):
        inner.append(find([{"b": 1}], R(b=1)))
        return True

    items = [{"x": {"a": 1}}, {"x": {"a": 1}}]
    assert find(items, R(["x", "a", search_again]), R(["x", "a", 1])) == items
    assert inner == [[{"b": 1}]] * 2


def deep_dict(depth):
    data = leaf = {}
    for _ in range(depth):
        leaf["k"] = {}
        leaf = leaf["k"]
    leaf["v"] = 1
    return data


DEEP = 100_000  # beyond the interpreter's limit for nested C calls


def deep_search():
    data = deep_dict(DEEP)
    outcomes = []
    for requirement in (R(["k"] * DEEP + ["v", 1]), R(**{"__".join(["k"] * DEEP) + "__v": 1})):
        try:
            find([data], requirement)
            outcomes.append(None)
        except RecursionError as err:
            outcomes.append(type(err))
    return outcomes


def test_deep_paths_raise_recursion_error(finder):
    assert deep_search() == [RecursionError, RecursionError]
    assert find([deep_dict(50)], R(["k"] * 50 + ["v", 1])) != []
    assert find([deep_dict(50)], R(**{"__".join(["k"] * 50) + "__v": 1})) != []


def test_deep_paths_in_a_thread_with_a_small_stack():
    import subprocess

    probe = (
        "import threading, test_objects as t\n"
        "threading.stack_size(512 * 1024)\n"
        "out = []\n"
        "th = threading.Thread(target=lambda: out.append(t.deep_search()))\n"
        "th.start(); th.join()\n"
        "print(out)\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120,
                          cwd=str(__import__("pathlib").Path(__file__).parent))
    assert done.returncode == 0, done.stderr[-500:]
    assert done.stdout.strip() == "[[<class 'RecursionError'>, <class 'RecursionError'>]]"
