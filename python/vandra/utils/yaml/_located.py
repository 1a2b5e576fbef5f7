"""One-line, located reports of what fails while a datafile is loaded.

The markup walk names a failure by its index path and node text only; the
datafile's location tree turns that path into ``file:line:column``, and the
chain of causes under the walk's error gives the reason in the words of the
code that failed.
"""

import os
import re
from collections.abc import Mapping

from vandra.utils.locations import Location
from vandra.utils.yaml.exceptions import DatafileError, LocatedMarkupError, MarkupError

# Past this a node's text (a whole mapping, say) no longer helps on one line.
MARKUP_TEXT_LIMIT = 120

_WHITESPACE = re.compile(r"\s+")


def one_line(text):
    return _WHITESPACE.sub(" ", str(text)).strip()


def shortened(text, limit=MARKUP_TEXT_LIMIT):
    text = one_line(text)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def position(record):
    """(file, line, column) of a location record, counted from 1, or None."""
    if not isinstance(record, Location) or record.line < 0:
        return None
    return record.file, record.line + 1, record.column + 1


def where(pos):
    return "{}:{}:{}".format(*pos)


def missing_file(path):
    """The words for a datafile path that names no file."""
    if "://" in path or os.path.isabs(path):
        return "No such file: {}".format(path)
    return "No such file: {} (relative to {})".format(path, os.getcwd())


def _parts(error):
    """(heading, index text, node text) of a markup error's message, or None
    when the message is not one the markup processor builds."""
    text = str(error)
    heading, found, rest = text.partition("\nIndex:  ")
    if not found:
        return None
    index, found, node = rest.partition("\nMarkup: ")
    if not found:
        return None
    return heading.rstrip(": "), index, node[:-1] if node.endswith("\n") else node


def _step(record, rest):
    """The key of `record` whose repr starts the rest of a printed index path
    (the longest such key), or a marker when none does."""
    best, best_text = _step, ""
    for key in record:
        text = repr(key)
        if len(text) > len(best_text) and rest.startswith(text) and (
                len(rest) == len(text) or rest.startswith(", ", len(text))):
            best, best_text = key, text
    return best, best_text


def record_at(locations, index_text, node_text):
    """The location of the node the walk names: the record at its printed
    index path, and within it the record of the node's own text when the
    node is a value that stands there as written; the deepest record on the
    way when the path leaves the tree."""
    if not (index_text.startswith("[") and index_text.endswith("]")):
        return None
    rest, node, found = index_text[1:-1], locations, None
    while rest and isinstance(node, Mapping):
        key, text = _step(node, rest)
        if key is _step:
            break
        node, rest = node[key], rest[len(text) + 2:]
        if isinstance(node, Location):
            found = node
    if not rest and isinstance(node, Location):
        value = node.get(node_text)
        if not isinstance(value, Location) and len(node) == 1:
            # A value changed by earlier markups no longer matches its
            # record; a lone record holding nothing is still that value's.
            value = next(iter(node.values()))
            value = value if isinstance(value, Location) and not value else None
        if isinstance(value, Location):
            found = value
    return found


def _causes(error):
    chain, seen, cause = [], set(), error.__cause__
    while cause is not None and id(cause) not in seen:
        seen.add(id(cause))
        chain.append(cause)
        cause = cause.__cause__
    return chain


def _words(error):
    """The reason for a failure in the words of what failed, one line."""
    if isinstance(error, KeyError):
        return "key {} not found".format(str(error))
    return one_line(error) or type(error).__name__


def _reason(chain, node_text):
    """The cause's own words: the failures below the walk's error, the
    innermost last; a markup error of an action gives what it looked up."""
    sought = None
    for error in chain:
        parts = _parts(error) if isinstance(error, MarkupError) else None
        if parts is not None:
            sought = parts
    failures = [error for error in chain if not isinstance(error, MarkupError)]
    if not failures:
        if sought is None:
            return "markup error"
        heading, index, text = sought
        return "{}: {} at {}".format(heading, text, index)
    words = []
    for error in failures:
        text = _words(error)
        if not words or text != words[-1]:
            words.append(text)
    reason = ": ".join(text.rstrip(".") for text in words[:-1])
    reason = reason + ": " + words[-1] if reason else words[-1]
    if sought is not None and sought[2] != node_text:
        reason += ", looking up {}".format(shortened(sought[2]))
    return reason


def markup_failure(error, locations, path):
    """The located error for the walk's `error` on the datafile at `path`,
    or None when the error does not name a node of the walk."""
    parts = _parts(error)
    if parts is None:
        return None
    _, index, node_text = parts
    pos = position(record_at(locations, index, node_text)) or (path, 1, 1)
    chain = _causes(error)
    for cause in chain:
        # A failure inside an included file: its own place first, then
        # where the include stands.
        if isinstance(cause, LocatedMarkupError):
            message = "{}; included at {}".format(cause, where(pos))
            return LocatedMarkupError(message, cause.file, cause.line, cause.column)
    message = "{}: {}; markup: {}".format(where(pos), _reason(chain, node_text), shortened(node_text))
    return LocatedMarkupError(message, *pos)


def at_entry(record, message, error_class=DatafileError):
    """`error_class` with `message` placed at a location record."""
    pos = position(record)
    if pos is None:
        return error_class(message)
    return error_class("{}: {}".format(where(pos), message), *pos)
