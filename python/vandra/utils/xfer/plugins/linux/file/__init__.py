"""file:// URLs of Linux devices."""

from .. import Xfer as LinuxXfer


class Xfer(LinuxXfer):
    """file:// URLs seen from a Linux device; plain paths are refused."""

    def _path(self, url):
        if self.get_protocol(url) != "file":
            raise Exception("The file xfer plugin takes file:// URLs only.")
        return super()._path(url)
