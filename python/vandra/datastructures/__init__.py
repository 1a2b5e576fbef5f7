"""Data structures of the framework used by vandra.utils."""

from collections.abc import Mapping

__all__ = ["ListDict"]

_NOTHING = object()


class ListDict(list):
    """A flat view of a nested mapping: one (key path, value) pair per leaf.

    A value that is a non-empty mapping is descended into; anything else (a
    list, an empty mapping, a scalar) is a leaf and is kept as it is.
    ``reconstruct()`` builds the nested mapping back from the pairs, appended
    ones included, without losing any value: where two pairs name the same
    path the first stays, and a pair whose path runs through a leaf that is
    not a mapping is left out.
    """

    def __init__(self, data=_NOTHING):
        super().__init__()
        if data is _NOTHING:
            return
        if not isinstance(data, Mapping):
            raise TypeError("ListDict flattens a mapping, not {}".format(type(data).__name__))
        self._flatten(data, ())

    def _flatten(self, mapping, prefix):
        append = self.append
        for key, value in mapping.items():
            if (type(value) is dict or isinstance(value, Mapping)) and value:
                self._flatten(value, prefix + (key,))
            else:
                append((prefix + (key,), value))

    def reconstruct(self):
        """A new nested dict holding every pair."""
        result = {}
        made = {id(result)}  # the dicts built here, which alone may be changed
        for path, value in self:
            if not path:
                continue
            node = result
            for key in path[:-1]:
                child = node.get(key, _NOTHING)
                if child is _NOTHING:
                    child = node[key] = {}
                    made.add(id(child))
                elif id(child) not in made:
                    if not isinstance(child, Mapping):
                        break  # the path runs through a value that is kept
                    # A mapping leaf is extended in a copy, never in place.
                    child = node[key] = dict(child)
                    made.add(id(child))
                node = child
            else:
                node.setdefault(path[-1], value)
        return result
