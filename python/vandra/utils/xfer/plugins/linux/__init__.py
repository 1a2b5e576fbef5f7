"""Transfer plug-in of Linux devices; it works on the files of the machine
that runs the tests."""

import ipaddress

from vandra.utils.xfer.bases.xfer import XferBase

from .._local import LocalFiles


class Xfer(LocalFiles, XferBase):
    """Files seen from a Linux device."""

    def is_valid_ip(self, addr, *args, **kwargs):
        try:
            ipaddress.ip_address(addr)
        except ValueError:
            return False
        return True
