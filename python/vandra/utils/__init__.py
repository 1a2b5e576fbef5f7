"""Utility modules of the vandra framework.

Each module is imported on its own; importing this package loads none of
them.  The package also provides the file transfer base as ``Xfer``, loaded
when first asked for.
"""


def __getattr__(name):
    if name == "Xfer":
        from .xfer.bases.xfer import XferBase

        globals()["Xfer"] = XferBase
        return XferBase
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
