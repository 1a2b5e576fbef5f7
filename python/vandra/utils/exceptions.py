"""Error classes of the schema engine (vandra.utils.shapecheck).

The typed errors keep their positional arguments as ``args`` and the
location tree they were given as ``locations``; their text names the key
path of the failing data and, when the tree holds a record for it, the file
position.
"""

__all__ = [
    "SchemaError",
    "SchemaClassError",
    "SchemaEmptyParserError",
    "SchemaFallbackError",
    "SchemaFallbackLoopError",
    "SchemaMissingKeyError",
    "SchemaTypeError",
    "SchemaUnsupportedKeyError",
    "SchemaValueError",
]


def _path_text(path):
    return ".".join(str(key) for key in path) if path else "<root>"


def _position(locations, path):
    """The text of the record at `path` in the tree, or an empty text."""
    if locations is None:
        return ""
    from vandra.utils.utils import chainget

    try:
        record = chainget(locations, list(path))
    except (KeyError, TypeError, AttributeError):
        return ""
    if not path and isinstance(record, dict):
        # The root of a document has no record of its own: it starts where
        # its first key or item does.
        record = next(iter(record.values()), None)
    if hasattr(record, "line") and hasattr(record, "file"):
        return " ({})".format(record)
    return ""


class SchemaError(Exception):
    """Data does not match its schema."""

    def __init__(self, *args, locations=None):
        super().__init__(*args)
        self.locations = locations

    def __str__(self):
        return str(self.args[0]) if len(self.args) == 1 else super().__str__()


class SchemaTypeError(SchemaError):
    """Data of the wrong type: (key path, schema, data)."""

    def __init__(self, path, schema, data, locations=None):
        super().__init__(path, schema, data, locations=locations)
        self.path, self.schema, self.data = path, schema, data

    def __str__(self):
        return "Wrong type at {}{}: expected {}, got {!r} of type {}".format(
            _path_text(self.path), _position(self.locations, self.path),
            self.schema, self.data, type(self.data).__name__)


class SchemaValueError(SchemaError):
    """Data unequal to a literal schema: (key path, schema, data)."""

    def __init__(self, path, schema, data, locations=None):
        super().__init__(path, schema, data, locations=locations)
        self.path, self.schema, self.data = path, schema, data

    def __str__(self):
        return "Wrong value at {}{}: expected {!r}, got {!r}".format(
            _path_text(self.path), _position(self.locations, self.path), self.schema, self.data)


class SchemaUnsupportedKeyError(SchemaError):
    """Data keys that no schema key accepts: (key path, set of keys)."""

    def __init__(self, path, keys, locations=None):
        super().__init__(path, keys, locations=locations)
        self.path, self.keys = path, keys

    def __str__(self):
        return "Unsupported keys at {}{}: {}".format(
            _path_text(self.path), _position(self.locations, self.path),
            ", ".join(sorted(repr(key) for key in self.keys)))


class SchemaMissingKeyError(SchemaError):
    """Required keys missing: (list of key paths, list of keys), parallel."""

    def __init__(self, path, keys, locations=None):
        super().__init__(path, keys, locations=locations)
        self.path, self.keys = path, keys

    def __str__(self):
        entries = []
        for i, key in enumerate(self.keys):
            path = self.path[i] if i < len(self.path) else []
            entries.append("{} under {}{}".format(
                key, _path_text(path), _position(self.locations, path)))
        return "Missing keys: " + "; ".join(entries)


class SchemaClassError(SchemaError):
    """A callable schema refused the data: (key path, schema, data, error)."""

    def __init__(self, path, schema, data, error):
        super().__init__(path, schema, data, error)
        self.path, self.schema, self.data, self.error = path, schema, data, error

    def __str__(self):
        return "{} refused {!r} at {}: {!r}".format(
            self.schema, self.data, _path_text(self.path), self.error)


class SchemaEmptyParserError(SchemaError):
    """No schema to parse with."""


class SchemaFallbackError(Exception):
    """A fallback names no value of the data: (key chain, data)."""

    def __init__(self, fallback, data):
        super().__init__(fallback, data)
        self.fallback, self.data = fallback, data

    def __str__(self):
        return "Fallback {} names no value of the data".format(".".join(map(str, self.fallback)))


class SchemaFallbackLoopError(Exception):
    """Fallbacks that lead back to themselves: (key chain, key path)."""

    def __init__(self, fallback, path):
        super().__init__(fallback, path)
        self.fallback, self.path = fallback, path

    def __str__(self):
        return "Fallback at {} loops through {}".format(
            ".".join(map(str, self.path)), ".".join(map(str, self.fallback)))
