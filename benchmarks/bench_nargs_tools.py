"""expand_nargs_list and remove_dups_from_multiple_nargs_list over option
values of several shapes, against the same logic in plain Python."""

import itertools
import random

from vandra.utils.nargs_tools import expand_nargs_list, remove_dups_from_multiple_nargs_list


def py_expand(nargs_list):
    if not nargs_list:
        return nargs_list
    return list(set(itertools.chain.from_iterable(
        [word.strip('"').strip("'") for word in item.split(" ") if word] for item in nargs_list if item)))


def py_remove_dups(multiple_nargs_list):
    seen = {}
    result = []
    for nargs_list in multiple_nargs_list:
        kept = []
        for item in nargs_list:
            if not seen.get(item):
                seen[item] = True
                kept.append(item)
        if kept:
            result.append(kept)
    return result if result != [] else [[]]


def cases():
    rng = random.Random(3)
    words = ["r{}".format(i) for i in range(2000)]
    single = [rng.choice(words) for _ in range(20_000)]
    quoted = ['"{} {} {}"'.format(*rng.sample(words, 3)) for _ in range(10_000)]
    mixed = ["'{}'".format(rng.choice(words)) if i % 3 else "{} {}".format(*rng.sample(words, 2))
             for i in range(20_000)]
    lists = [[rng.choice(words) for _ in range(50)] for _ in range(400)]
    yield ("nargs_tools: expand, 20k single words", lambda: expand_nargs_list(single), lambda: py_expand(single))
    yield ("nargs_tools: expand, 10k quoted triples", lambda: expand_nargs_list(quoted), lambda: py_expand(quoted))
    yield ("nargs_tools: expand, 20k quoted and paired words",
           lambda: expand_nargs_list(mixed), lambda: py_expand(mixed))
    yield ("nargs_tools: remove dups, 400 lists of 50",
           lambda: remove_dups_from_multiple_nargs_list(lists), lambda: py_remove_dups(lists))
