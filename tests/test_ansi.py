"""ANSI control sequence removal."""

import random
import re

import pytest

from vandra.utils import ansi
from vandra.utils.ansi import ESCAPE_SEQUENCE, escape


def test_module_surface():
    assert ansi.re is re
    assert isinstance(ESCAPE_SEQUENCE, re.Pattern)
    assert ESCAPE_SEQUENCE.pattern == "(\\x9B|\\x1B\\[)[0-?]*[ -\\/]*[@-~]"
    assert len(ESCAPE_SEQUENCE.pattern) == 31 and ESCAPE_SEQUENCE.flags == re.UNICODE
    assert escape.__name__ == "escape" and escape.__module__ == "vandra.utils.ansi"
    assert escape.__doc__ == "\n    escape ansi by removing escape sequences. \n    "


@pytest.mark.parametrize(
    "line, expected",
    [
        ("\x1b[1;31mRed\x1b[0m", "Red"),
        ("\x9b32mgreen", "green"),
        ("\x1b[?25l\x1b[2J", ""),
        ("\x1b]0;title\x07text", "\x1b]0;title\x07text"),
        ("\x1b[12", "\x1b[12"),
        ("a\x1b[b", "a"),
        ("\x1bx", "\x1bx"),
        ("\x1b", "\x1b"),
        ("\x9b", "\x9b"),
        ("", ""),
        ("plain text", "plain text"),
        ("\x1b[12\x1b[0mX", "\x1b[12X"),  # a failed candidate does not hide the next one
        ("\x1b[1 !/~tail", "tail"),  # intermediates after parameters
        ("\x1b[ 1m", "\x1b[ 1m"),  # a parameter after an intermediate ends the candidate
        ("\x1b[\x1b[0m", "\x1b["),
        ("\x1b\x1b[0m", "\x1b"),
        ("x\x1b[0m\x9b1;2Hy", "xy"),
        ("\x1b[0m\x7f", "\x7f"),
        ("\x1b[0\x7fm", "\x1b[0\x7fm"),  # DEL is no final character
    ],
)
def test_escape(line, expected):
    assert escape(line) == expected
    assert escape(line=line) == expected


@pytest.mark.parametrize(
    "line, expected",
    [
        ("caf\xe9\x1b[1m!", "caf\xe9!"),
        ("\x9b1m\xe9", "\xe9"),
        ("a\x9b1mb", "ab"),  # latin-1 text that becomes ASCII: only introducers were wide
        ("\u20ac\x1b[0m", "\u20ac"),
        ("\U0001f600\x1b[31mred", "\U0001f600red"),
        ("\x9b1m\x9b2m", ""),
    ],
)
def test_every_width_of_text_gives_the_canonical_str(line, expected):
    result = escape(line)
    # Equal strings of different internal widths compare unequal, so this
    # also checks that the result is built at its narrowest width.
    assert result == expected and type(result) is str
    assert result == ESCAPE_SEQUENCE.sub("", line)


def test_text_without_sequences_is_returned_itself():
    line = "nothing to strip \x1b]0;t\x07"
    assert escape(line) is line


def test_subclass_of_str_gives_an_exact_str():
    class Text(str):
        pass

    for line, expected in [(Text("a\x1b[0mb"), "ab"), (Text("plain"), "plain")]:
        result = escape(line)
        assert result == expected and type(result) is str


@pytest.mark.parametrize(
    "line, message",
    [
        (b"\x1b[0m", "cannot use a string pattern on a bytes-like object"),
        (bytearray(b"x"), "cannot use a string pattern on a bytes-like object"),
        (None, "expected string or bytes-like object, got 'NoneType'"),
        (3, "expected string or bytes-like object, got 'int'"),
    ],
)
def test_not_a_string_raises_the_engines_type_error(line, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        escape(line)


def test_wrong_calls():
    with pytest.raises(TypeError, match=r"escape\(\) missing 1 required positional argument: 'line'"):
        escape()
    with pytest.raises(TypeError, match=r"escape\(\) takes 1 positional argument but 2 were given"):
        escape("a", "b")


@pytest.mark.parametrize("alphabet", ["\x1b\x9b[0;?1 /!m@~a\x07]", "\x1b[0m\u20ac\U0001f600x\x9b"])
def test_random_text_matches_the_regular_expression(alphabet):
    rng = random.Random(alphabet)
    for _ in range(3000):
        line = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 14)))
        assert escape(line) == ESCAPE_SEQUENCE.sub("", line), repr(line)


def test_large_text():
    chunk = "interface Gi0/0/1 \x1b[32mup\x1b[0m  \x9b1;33mwarn\x9b0m\n"
    line = chunk * 20000
    assert escape(line) == ESCAPE_SEQUENCE.sub("", line)
