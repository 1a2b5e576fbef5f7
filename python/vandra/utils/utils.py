"""General helpers of the framework used by vandra.utils."""

__all__ = ["chainget"]


def chainget(data, keys):
    """Follows `keys` (mapping keys and list indexes) from the root of `data`
    and returns the node reached.  A missing node, or a lookup in no tree at
    all (None), raises KeyError."""
    node = data
    for key in keys:
        if node is None:
            raise KeyError(key)
        try:
            node = node[key]
        except IndexError:
            raise KeyError(key) from None
    return node
