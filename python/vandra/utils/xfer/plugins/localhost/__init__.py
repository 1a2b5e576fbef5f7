"""Transfer plug-in of the machine that runs the tests."""

from vandra.utils.xfer.bases.xfer import XferBase

from .._local import LocalFiles


class Xfer(LocalFiles, XferBase):
    """Files of the machine that runs the tests."""
