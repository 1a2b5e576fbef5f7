"""Error classes of the datafile YAML tools."""

__all__ = ["MarkupError"]


class MarkupError(Exception):
    """A datafile markup could not be resolved."""
