"""General helpers of the framework used by vandra.utils."""

import math

__all__ = ["chainget", "get_argv_args", "str_to_number"]


def _dotted_step(node, key):
    """node[key] for one piece of a dotted path, which also reaches list
    positions and integer mapping keys written as digits."""
    if isinstance(node, (list, tuple)):
        try:
            return node[int(key)]
        except (ValueError, IndexError):
            raise KeyError(key) from None
    if node is None or isinstance(node, (str, bytes)) or not hasattr(node, "__getitem__"):
        raise KeyError(key)
    try:
        return node[key]
    except KeyError:
        if key.lstrip("-").isdigit():
            try:
                return node[int(key)]
            except (KeyError, TypeError):
                pass
        raise


def chainget(data, keys):
    """Follows `keys` from the root of `data` and returns the node reached
    (the object itself, not a copy).  `keys` is a list of mapping keys and
    list indexes, or a dotted text whose pieces are the steps.  A missing
    node, or a lookup in no tree at all (None), raises KeyError."""
    node = data
    if isinstance(keys, str):
        try:
            for key in keys.split("."):
                node = node[key]
            return node
        except (KeyError, IndexError, TypeError):
            pass
        node = data
        for key in keys.split("."):
            node = _dotted_step(node, key)
        return node
    try:
        for key in keys:
            node = node[key]
    except IndexError:
        raise KeyError(key) from None
    except TypeError:
        if node is None:
            raise KeyError(key) from None
        raise
    return node


def get_argv_args(argv):
    """Options of a command line as a mapping: ``--name value``,
    ``--name=value`` and ``-name value`` give the text value under ``name``;
    an option followed by another option, or by nothing, gives True.
    Words that belong to no option are left out."""
    options = {}
    i = 0
    while i < len(argv):
        word = argv[i]
        i += 1
        if not word.startswith("-") or word.strip("-") == "":
            continue
        name = word.lstrip("-")
        if "=" in name:
            name, value = name.split("=", 1)
        elif i < len(argv) and not argv[i].startswith("-"):
            value = argv[i]
            i += 1
        else:
            value = True
        options[name] = value
    return options


def str_to_number(text):
    """The int or float that `text` spells, else `text` unchanged.  Words
    that only float() reads as numbers (nan, inf, infinity) stay text."""
    try:
        return int(text)
    except (TypeError, ValueError):
        pass
    try:
        number = float(text)
    except (TypeError, ValueError):
        return text
    return number if math.isfinite(number) else text
