"""General helpers of the framework used by vandra.utils."""

import math

__all__ = ["chainget", "get_argv_args", "str_to_number"]


def _step(node, key, dotted):
    """node[key]; a dotted piece also reaches list positions and integer
    mapping keys written as digits."""
    if node is None:
        raise KeyError(key)
    if dotted:
        if isinstance(node, (list, tuple)):
            try:
                key = int(key)
            except ValueError:
                raise KeyError(key) from None
        elif not hasattr(node, "__getitem__") or isinstance(node, (str, bytes)):
            raise KeyError(key)
        else:
            try:
                return node[key]
            except KeyError:
                if key.lstrip("-").isdigit():
                    try:
                        return node[int(key)]
                    except (KeyError, TypeError):
                        pass
                raise
    try:
        return node[key]
    except IndexError:
        raise KeyError(key) from None


def chainget(data, keys):
    """Follows `keys` from the root of `data` and returns the node reached
    (the object itself, not a copy).  `keys` is a list of mapping keys and
    list indexes, or a dotted text whose pieces are the steps.  A missing
    node, or a lookup in no tree at all (None), raises KeyError."""
    dotted = isinstance(keys, str)
    node = data
    for key in keys.split(".") if dotted else keys:
        node = _step(node, key, dotted)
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
