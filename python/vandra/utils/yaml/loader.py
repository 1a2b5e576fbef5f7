"""The framework's datafile loader.

A datafile is read with its location tree (file, line and column of every
key and value), its ``extends:`` bases are merged under it, its markups are
resolved and, when a schema is given, it is validated, so that every error
names the place in the file it comes from.
"""

import collections
import io
import os
import urllib.request

from vandra.utils.locations import LocSafeLoader, recursive_location_update

__all__ = ["Loader"]

EXTENDS_KEY = "extends"
URL_TIMEOUT = 30


class _NamedText(io.StringIO):
    """Text fetched from an address, named after it in syntax errors."""

    def __init__(self, text, name):
        super().__init__(text)
        self.name = name


def _ordered(data):
    """The data with every mapping made an OrderedDict, keys in file order."""
    if isinstance(data, collections.abc.Mapping):
        return collections.OrderedDict((key, _ordered(value)) for key, value in data.items())
    if isinstance(data, list):
        return [_ordered(item) for item in data]
    return data


class Loader:
    """Loads a datafile: located load, ``extends:``, markups, schema."""

    def __init__(self, schema=None, enable_extensions=False, preserve_order=False, markupprocessor=None):
        self.schema = schema
        self.enable_extensions = enable_extensions
        self.preserve_order = preserve_order
        self.markupprocessor = markupprocessor

    def load(self, path, locations=None):
        """The content of the datafile at `path` (a file or an address);
        `locations` (a mapping) is filled with its location tree."""
        if locations is None:
            locations = {}
        data = self._read(path, locations)
        if self.enable_extensions:
            data = self._extend(data, path, locations, (os.path.abspath(path),))
        processor = self.markupprocessor
        if processor is None:
            from vandra.utils.yaml.markup import Processor

            processor = Processor(yaml_loader_cls=type(self))
        data = processor(data, locations)
        if self.preserve_order:
            data = _ordered(data)
        if self.schema is not None:
            data = self._validate(data, locations)
        return data

    def _read(self, path, locations):
        if os.path.exists(path):
            with open(path) as stream:
                return LocSafeLoader(stream, locations=locations, file_name=path).get_single_data()
        if "://" in path:
            with urllib.request.urlopen(path, timeout=URL_TIMEOUT) as response:
                text = response.read().decode("utf-8")
            return LocSafeLoader(_NamedText(text, path), locations=locations, file_name=path).get_single_data()
        raise FileNotFoundError("No such file: %s" % path)

    def _extend(self, data, path, locations, chain):
        """Merge the data over the bases its ``extends:`` key names (a path
        or a list of paths, relative to the file), the first base lowest."""
        if not isinstance(data, collections.abc.MutableMapping) or EXTENDS_KEY not in data:
            return data
        bases = data.pop(EXTENDS_KEY)
        locations.pop(EXTENDS_KEY, None)
        if isinstance(bases, str):
            bases = [bases]
        if not isinstance(bases, list) or not all(isinstance(base, str) for base in bases):
            raise ValueError("%s: '%s:' names a datafile or a list of datafiles" % (path, EXTENDS_KEY))
        here = os.path.dirname(path) if "://" not in path else ""
        merged, merged_locations = {}, {}
        for base in bases:
            base_path = base if "://" in base or os.path.isabs(base) else os.path.normpath(os.path.join(here, base))
            key = os.path.abspath(base_path)
            if key in chain:
                raise ValueError("%s extends itself through %s" % (path, " -> ".join(chain + (key,))))
            base_locations = {}
            base_data = self._extend(self._read(base_path, base_locations), base_path, base_locations,
                                     chain + (key,))
            if not isinstance(base_data, collections.abc.MutableMapping):
                raise ValueError("%s: the extended datafile %s does not hold a mapping" % (path, base_path))
            recursive_location_update(merged, base_data, merged_locations, base_locations, list_extend=True)
        recursive_location_update(merged, data, merged_locations, dict(locations), list_extend=True)
        locations.clear()
        locations.update(merged_locations)
        return merged

    def _validate(self, data, locations):
        from vandra.utils.shapecheck import Schema

        schema = self.schema
        if not hasattr(schema, "validate"):
            schema = Schema(schema)
        return schema.validate(data, locations=locations)
