"""Deep merges of nested dicts: vandra.utils.dicts against the same
algorithm in plain Python.

The trees are four levels deep with 100,000 leaves (10 x 10 x 10 x 100), and
one leaf in fifty of the merged-in tree is a %EXTEND_LIST{...} list.
"""

import re
from collections.abc import Mapping, MutableSequence

from vandra.utils import dicts

LIST_EXTEND_PATTERN = re.compile(r"^%EXTEND_LIST{ *(.+?) *}$")


def py_recursive_update(a, b, *, list_extend=False):
    if not isinstance(a, Mapping) or not isinstance(b, Mapping):
        return b
    for k, v in b.items():
        if isinstance(v, Mapping):
            a[k] = py_recursive_update(a.get(k, type(v)()), v, list_extend=list_extend)
        elif isinstance(v, MutableSequence) and list_extend and isinstance(k, str):
            match = LIST_EXTEND_PATTERN.match(k)
            if match:
                name = match.groups()[0]
                if isinstance(a.setdefault(name, []), MutableSequence):
                    a[name].extend(v)
                else:
                    a[name] = v
            else:
                a[k] = v
        else:
            a[k] = v
    return a


def py_recursive_setdefault(a, b):
    for k, v in b.items():
        if isinstance(v, Mapping) and isinstance(a.get(k, {}), Mapping):
            a[k] = py_recursive_setdefault(a.get(k, {}), v)
        else:
            a.setdefault(k, v)
    return a


def tree(tag, extend_lists):
    """A nested dict of 100,000 leaves; with extend_lists, every fiftieth
    leaf is a list under a %EXTEND_LIST{...} key."""
    root = {}
    for i in range(10):
        level1 = root["site%d" % i] = {}
        for j in range(10):
            level2 = level1["rack%d" % j] = {}
            for k in range(10):
                level3 = level2["dev%d" % k] = {}
                for n in range(100):
                    if n % 50 == 0:
                        if extend_lists:
                            level3["%%EXTEND_LIST{ list%d }" % n] = [tag, n]
                        else:
                            level3["list%d" % n] = [n]
                    elif n % 7 == 0:
                        level3["port%d" % n] = 1.5 * n
                    elif n % 3 == 0:
                        level3["flag%d" % n] = None
                    elif n % 2 == 0:
                        level3["key%d" % n] = "%s-%d" % (tag, n)
                    else:
                        level3["num%d" % n] = n
    return root


def cases():
    base = tree("a", extend_lists=False)
    overlay = tree("b", extend_lists=True)

    # Each side merges into its own target, which after the first merge holds
    # every branch, so each later round does the same work (the extended
    # lists grow by two elements per round).
    ours_target = tree("a", extend_lists=False)
    py_target = tree("a", extend_lists=False)
    yield (
        "dicts: recursive_update, 100k leaves into an equal tree",
        lambda: dicts.recursive_update(ours_target, overlay, list_extend=True),
        lambda: py_recursive_update(py_target, overlay, list_extend=True),
        5.0,
    )
    yield (
        "dicts: recursive_update, 100k leaves into an empty dict",
        lambda: dicts.recursive_update({}, base, list_extend=True),
        lambda: py_recursive_update({}, base, list_extend=True),
        5.0,
    )
    yield (
        "dicts: recursive_setdefault, 100k leaves into an equal tree",
        lambda: dicts.recursive_setdefault(ours_target, base),
        lambda: py_recursive_setdefault(py_target, base),
        5.0,
    )
