"""Error classes of the datafile YAML tools."""

__all__ = ["MarkupError", "DatafileError", "LocatedMarkupError", "ExtendsError", "IncludeLoopError"]


class MarkupError(Exception):
    """A datafile markup could not be resolved."""


class DatafileError(Exception):
    """A datafile cannot be loaded as written.

    The text is one line that begins with ``file:line:column:`` of what is
    wrong (the position is also kept as ``file``, ``line`` and ``column``,
    counted from 1), then says why."""

    def __init__(self, message, file=None, line=None, column=None):
        super().__init__(message)
        self.file, self.line, self.column = file, line, column


class LocatedMarkupError(MarkupError, DatafileError):
    """A markup failed: where its value stands, the cause's own words and the
    markup text.  The walk's ``MarkupError`` is its ``__cause__``."""


class ExtendsError(DatafileError, ValueError):
    """A base named by ``extends:`` is missing, broken or unusable; the
    position is that of the ``extends:`` entry naming it."""


class IncludeLoopError(DatafileError):
    """A datafile includes itself, directly or through other files; the text
    gives the chain of includes."""
