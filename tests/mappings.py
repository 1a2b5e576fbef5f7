"""Mappings for tests that must not take the dict fast paths."""

import collections.abc


class Box(collections.abc.MutableMapping):
    """A mapping that is no dict: every access goes through the protocol."""

    def __init__(self, *args, **kwargs):
        self.data = dict(*args, **kwargs)

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.data[key] = value

    def __delitem__(self, key):
        del self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)

    def __repr__(self):
        return "Box(%r)" % self.data
