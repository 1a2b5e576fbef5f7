import pytest

from vandra.utils import dicts


@pytest.mark.parametrize(
    "key, target",
    [
        ("%EXTEND_LIST{x}", "x"),
        ("%EXTEND_LIST{ x }", "x"),
        ("%EXTEND_LIST{  a b  }", "a b"),
        ("%EXTEND_LIST{x,y}", "x,y"),
        ("%EXTEND_LIST{a}b}", "a}b"),
        ("%EXTEND_LIST{ }", " "),
        ("%EXTEND_LIST{x}\n", "x"),
        ("%EXTEND_LIST{}", None),
        (" %EXTEND_LIST{x}", None),
        ("%EXTEND_LIST{x} ", None),
        ("%extend_list{x}", None),
    ],
)
def test_list_extend_pattern(key, target):
    match = dicts.LIST_EXTEND_PATTERN.match(key)
    assert (match.groups()[0] if match else None) == target


def test_recursive_update_extends_list_in_place():
    target_list = [1]
    a = {"l": target_list}
    assert dicts.recursive_update(a, {"%EXTEND_LIST{ l }": [2, 3]}, list_extend=True) is a
    assert a == {"l": [1, 2, 3]}
    assert a["l"] is target_list
