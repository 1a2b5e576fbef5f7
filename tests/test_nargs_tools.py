"""Argument-list helpers for argparse options with nargs='*'."""

import argparse

import pytest

from vandra.utils import nargs_tools
from vandra.utils.nargs_tools import expand_nargs_list, remove_dups_from_multiple_nargs_list


def test_module_surface():
    import itertools

    assert nargs_tools.__doc__ == " Utilities to help with tricky CLI command parsing "
    assert nargs_tools.__all__ == ["expand_nargs_list", "remove_dups_from_multiple_nargs_list"]
    assert nargs_tools.itertools is itertools
    assert expand_nargs_list.__doc__.startswith(" Expands an argparse nargs list of strings.")
    assert remove_dups_from_multiple_nargs_list.__doc__.startswith(
        " Ensure dups are removed from a list of nargs lists.\n    Empty lists are removed.")


def test_the_documented_argparse_example():
    parser = argparse.ArgumentParser()
    parser.add_argument("--foo", nargs="*", action="append")
    args = parser.parse_args('--foo 4 5 6 "1 2 3 4" x y 5 --foo 2 4 6 8'.split())
    assert args.foo[0] == ["4", "5", "6", '"1', "2", "3", '4"', "x", "y", "5"]
    expanded = [sorted(expand_nargs_list(foo)) for foo in args.foo]
    assert expanded[0] == ["1", "2", "3", "4", "5", "6", "x", "y"]
    assert remove_dups_from_multiple_nargs_list(expanded) == [["1", "2", "3", "4", "5", "6", "x", "y"], ["8"]]


@pytest.mark.parametrize("empty", [[], None, (), ""])
def test_false_input_is_returned_itself(empty):
    assert expand_nargs_list(empty) is empty


@pytest.mark.parametrize(
    "nargs_list, words",
    [
        (["a  b", "b"], ["a", "b"]),
        (["", "x"], ["x"]),
        ([None, "x", 0], ["x"]),
        (['""'], [""]),
        (["\"'a'\""], ["a"]),
        (["'\"a\"'"], ['"a"']),
        (["a\tb"], ["a\tb"]),
        (["a\nb c"], ["a\nb", "c"]),
        ([" lead", "trail ", "  "], ["lead", "trail"]),
        (["'x' \"x\" x"], ["x"]),
        (["\"it's\""], ["it's"]),
        (["\u20ac \"\U0001f600\"", "\xe9"], ["\u20ac", "\U0001f600", "\xe9"]),
        (("t", "u v"), ["t", "u", "v"]),
    ],
)
def test_expand(nargs_list, words):
    result = expand_nargs_list(nargs_list)
    assert type(result) is list and sorted(result) == sorted(words) and len(result) == len(set(result))


def test_expand_reads_any_iterable_and_keeps_the_set_order():
    items = ["b a", "c", "a d"]
    in_python = list(set(["b", "a", "c", "a", "d"]))
    assert expand_nargs_list(iter(items)) == in_python
    assert expand_nargs_list(nargs_list=items) == in_python


def test_expand_calls_split_and_strip_of_other_strings():
    calls = []

    class Word(str):
        def split(self, sep=None, maxsplit=-1):
            calls.append(("split", sep))
            return [Word("<" + self + ">"), Word("")]

        def strip(self, chars=None):
            calls.append(("strip", chars))
            return str.strip(self, chars)

    assert expand_nargs_list([Word("w")]) == ["<w>"]
    assert calls == [("split", " "), ("strip", '"')]


@pytest.mark.parametrize(
    "nargs_list, error, message",
    [
        ([3], AttributeError, "'int' object has no attribute 'split'"),
        ([["a"]], AttributeError, "'list' object has no attribute 'split'"),
        (5, TypeError, "'int' object is not iterable"),
    ],
)
def test_expand_failures(nargs_list, error, message):
    with pytest.raises(error, match=message):
        expand_nargs_list(nargs_list)


@pytest.mark.parametrize(
    "lists, expected",
    [
        ([["1", "2", "3"], ["2", "4"], ["1"]], [["1", "2", "3"], ["4"]]),
        ([], [[]]),
        ([[], []], [[]]),
        ([["a", "a"]], [["a"]]),
        ([[], ["a"], [], ["a", "b"]], [["a"], ["b"]]),
        ([[1, True, 1.0, "1"]], [[1, "1"]]),
        ((("x",), iter(["x", "y"])), [["x"], ["y"]]),
    ],
)
def test_remove_dups(lists, expected):
    result = remove_dups_from_multiple_nargs_list(lists)
    assert result == expected and all(type(inner) is list for inner in result)


def test_remove_dups_gives_new_lists():
    inner = ["a"]
    result = remove_dups_from_multiple_nargs_list(multiple_nargs_list=[inner])
    assert result == [["a"]] and result[0] is not inner


@pytest.mark.parametrize(
    "lists, message",
    [
        (None, "'NoneType' object is not iterable"),
        ([None], "'NoneType' object is not iterable"),
        ([["a", ["b"]]], "unhashable type: 'list'"),
        ([[{}]], "unhashable type: 'dict'"),
    ],
)
def test_remove_dups_failures(lists, message):
    with pytest.raises(TypeError, match=message):
        remove_dups_from_multiple_nargs_list(lists)


def test_items_whose_hash_empties_the_list_being_read():
    class Clearing:
        def __init__(self, owner):
            self.owner = owner

        def __hash__(self):
            self.owner.clear()
            return 1

    inner = []
    inner.extend([Clearing(inner), "gone", "also gone"])
    result = remove_dups_from_multiple_nargs_list([inner])
    assert len(result) == 1 and len(result[0]) == 1 and isinstance(result[0][0], Clearing)

    outer = []
    outer.extend([[Clearing(outer)], ["never read"]])
    result = remove_dups_from_multiple_nargs_list(outer)
    assert len(result) == 1 and isinstance(result[0][0], Clearing)


def test_items_whose_truth_empties_the_list_being_expanded():
    class Dropping(str):
        def __bool__(self):
            items.clear()
            return False

    items = []
    items.extend([Dropping("z"), "never read"])
    assert expand_nargs_list(items) == []
