"""Base class of the topology objects."""


class TopologyObject:
    """Base class of the topology objects (testbeds, devices, links,
    interfaces): a named object whose other attributes are given as
    keywords."""

    def __init__(self, name=None, **attributes):
        self.name = name
        for key, value in attributes.items():
            setattr(self, key, value)

    def __repr__(self):
        return "<{} object '{}'>".format(type(self).__name__, self.name)
