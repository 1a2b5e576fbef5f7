"""escape over terminal output of several shapes, against the same
regular-expression substitution in plain Python."""

import random
import re

from vandra.utils.ansi import escape

PY_ESCAPE_SEQUENCE = re.compile(r"(\x9B|\x1B\[)[0-?]*[ -\/]*[@-~]")


def py_escape(line):
    return PY_ESCAPE_SEQUENCE.sub("", line)


def coloured_log(n_lines, rng):
    """`show` output of a device, coloured the way terminals colour it."""
    lines = []
    for i in range(n_lines):
        state = rng.choice(["\x1b[32mup\x1b[0m", "\x1b[1;31mdown\x1b[0m", "\x9b33madmin-down\x9b0m"])
        lines.append("GigabitEthernet0/0/{:<3} 10.{}.{}.1  {}  \x1b[2K".format(i % 48, i % 250, i % 7, state))
    return "\n".join(lines)


def plain_log(n_lines, rng):
    return "\n".join("router-{} syslog: link {} changed state".format(rng.randint(1, 99), i) for i in range(n_lines))


def cases():
    rng = random.Random(11)
    big_coloured = coloured_log(50_000, rng)
    big_plain = plain_log(50_000, rng)
    big_wide = big_coloured.replace("down", "\u2193down")
    short_lines = coloured_log(20_000, rng).split("\n")
    yield ("ansi: escape, 50k coloured lines in one text",
           lambda: escape(big_coloured), lambda: py_escape(big_coloured))
    yield ("ansi: escape, 50k plain lines in one text",
           lambda: escape(big_plain), lambda: py_escape(big_plain))
    yield ("ansi: escape, 50k coloured lines, non-latin text",
           lambda: escape(big_wide), lambda: py_escape(big_wide))
    yield ("ansi: escape, 20k short lines one by one",
           lambda: [escape(line) for line in short_lines],
           lambda: [py_escape(line) for line in short_lines])
