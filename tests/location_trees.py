"""Comparing location trees in tests."""

from collections.abc import MutableMapping

from vandra.utils.locations import Location


def shape(tree):
    """The whole of a tree, positions and classes included, in order."""
    if isinstance(tree, Location):
        head = ("Location", tree.file, tree.line, tree.column)
    elif isinstance(tree, MutableMapping):
        head = (type(tree).__name__,)
    else:
        return tree
    return head + (tuple((key, shape(value)) for key, value in tree.items()),)
