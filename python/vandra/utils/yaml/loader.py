"""The framework's datafile loader.

A datafile is read with its location tree (file, line and column of every
key and value), its ``extends:`` bases are merged under it, its markups are
resolved and, when a schema is given, it is validated, so that every error
names the place in the file it comes from.
"""

import collections
import contextvars
import io
import os
import urllib.request

from vandra.utils.locations import LocSafeLoader, recursive_location_update
from vandra.utils.yaml import _located
from vandra.utils.yaml.exceptions import ExtendsError, IncludeLoopError, MarkupError

__all__ = ["Loader"]

EXTENDS_KEY = "extends"
URL_TIMEOUT = 30

# The datafiles being loaded in this thread, outermost first, as (identity,
# name as given): an include of one of them would include it again for ever.
_loading = contextvars.ContextVar("vandra_datafiles_loading", default=())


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


def _extends_entry(record, base, number):
    """The location record of the ``extends:`` entry that names `base`: its
    text when it is written there, else its list item, else the key."""
    holder = record if number is None else record.get(number) if isinstance(record, dict) else None
    if not isinstance(holder, dict):
        return record
    return holder.get(base, holder)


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
        identity = path if "://" in path else os.path.abspath(path)
        loading = _loading.get()
        if any(identity == seen for seen, _ in loading):
            chain = [name for _, name in loading] + [path]
            raise IncludeLoopError("include loop: " + " -> ".join(chain))
        token = _loading.set(loading + ((identity, path),))
        try:
            return self._load(path, locations)
        finally:
            _loading.reset(token)

    def _load(self, path, locations):
        data = self._read(path, locations)
        if self.enable_extensions:
            data = self._extend(data, path, locations, (os.path.abspath(path),))
        processor = self.markupprocessor
        if processor is None:
            from vandra.utils.yaml.markup import Processor

            processor = Processor(yaml_loader_cls=type(self))
        data = self._resolve_markups(processor, data, locations, path)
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
        raise FileNotFoundError(_located.missing_file(path))

    @staticmethod
    def _resolve_markups(processor, data, locations, path):
        try:
            return processor(data, locations)
        except MarkupError as error:
            located = _located.markup_failure(error, locations, path)
            if located is None:
                raise
            raise located from error

    def _extend(self, data, path, locations, chain):
        """Merge the data over the bases its ``extends:`` key names (a path
        or a list of paths, relative to the file), the first base lowest.
        A base that cannot be used is reported at the entry naming it."""
        if not isinstance(data, collections.abc.MutableMapping) or EXTENDS_KEY not in data:
            return data
        bases = data.pop(EXTENDS_KEY)
        record = locations.pop(EXTENDS_KEY, None)
        single = isinstance(bases, str)
        if single:
            bases = [bases]
        if not isinstance(bases, list) or not all(isinstance(base, str) for base in bases):
            raise _located.at_entry(record, "'%s:' names a datafile or a list of datafiles" % EXTENDS_KEY,
                                    ExtendsError)
        here = os.path.dirname(path) if "://" not in path else ""
        merged, merged_locations = {}, {}
        for number, base in enumerate(bases):
            entry = _extends_entry(record, base, None if single else number)
            base_path = base if "://" in base or os.path.isabs(base) else os.path.normpath(os.path.join(here, base))
            key = os.path.abspath(base_path)
            if key in chain:
                raise _located.at_entry(entry, "%s extends itself through %s" % (path, " -> ".join(chain + (key,))),
                                        ExtendsError)
            base_locations = {}
            try:
                base_data = self._extend(self._read(base_path, base_locations), base_path, base_locations,
                                         chain + (key,))
            except ExtendsError as error:
                pos = _located.position(entry)
                if pos is None:
                    raise
                raise ExtendsError("%s; %s is extended at %s" % (error, base_path, _located.where(pos)),
                                   error.file, error.line, error.column) from error
            except Exception as error:
                raise _located.at_entry(entry, "cannot extend %s: %s" % (base, _located.one_line(error)),
                                        ExtendsError) from error
            if not isinstance(base_data, collections.abc.MutableMapping):
                raise _located.at_entry(entry, "the extended datafile %s does not hold a mapping" % base_path,
                                        ExtendsError)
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
        if isinstance(schema, Schema) and data is not None and not isinstance(data, collections.abc.Mapping):
            # Defaults and fallbacks are key paths into a mapping; a datafile
            # that holds something else is only checked against the schema.
            return schema.validate(data, top=False, locations=locations)
        return schema.validate(data, locations=locations)
