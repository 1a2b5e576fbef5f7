"""Comparing location trees in tests."""

from collections.abc import MutableMapping

from vandra.utils.locations import Location


def shape(tree, _above=()):
    """The whole of a tree, positions and classes included, in order.  A
    record met again inside itself (an alias key can make a tree hold its
    own ancestor) shows as how many levels up it returns to."""
    if isinstance(tree, Location):
        head = ("Location", tree.file, tree.line, tree.column)
    elif isinstance(tree, MutableMapping):
        head = (type(tree).__name__,)
    else:
        return tree
    if id(tree) in _above:
        return ("<cycle>", len(_above) - _above.index(id(tree)))
    above = _above + (id(tree),)
    return head + (tuple((key, shape(value, above)) for key, value in tree.items()),)
