"""File operations on the file system of the machine that runs the tests,
shared by the built-in plug-ins."""

import os
import posixpath
import shutil
from urllib.parse import quote, unquote, urlparse

__all__ = ["LocalFiles"]


class LocalFiles:
    """The file operations for plain paths and file:// URLs.

    A URL that names a server is refused: these plug-ins reach no server.
    """

    def _path(self, url):
        parsed = urlparse(url)
        if not self.is_local(url):
            # Only the host is named: the URL may hold credentials.
            raise Exception("The {} xfer plugin reaches no server such as {}.".format(self.os, parsed.hostname))
        return unquote(parsed.path) if parsed.scheme == "file" else url

    def copyfile(self, source, destination, timeout_seconds, *args, **kwargs):
        if self.is_remote(source) and self.is_remote(destination):
            raise Exception("Cannot copy from one remote location to another; copy through a local file.")
        shutil.copyfile(self._path(source), self._path(destination))

    def dir(self, target, timeout_seconds, *args, **kwargs):
        path = self._path(target)
        is_url = urlparse(target).scheme == "file"
        return [posixpath.join(target, quote(name) if is_url else name)
                for name in sorted(os.listdir(path))
                if os.path.isfile(os.path.join(path, name))]

    def stat(self, target, timeout_seconds, *args, **kwargs):
        return os.stat(self._path(target))

    def chmod(self, target, mode, timeout_seconds, *args, **kwargs):
        os.chmod(self._path(target), mode)

    def deletefile(self, target, timeout_seconds, *args, **kwargs):
        os.remove(self._path(target))

    def renamefile(self, source, destination, timeout_seconds, *args, **kwargs):
        os.rename(self._path(source), self._path(destination))

    def getspace(self, target, timeout_seconds, *args, **kwargs):
        return shutil.disk_usage(self._path(target)).free
