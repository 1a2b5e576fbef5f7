import base64
import gc
import collections.abc
import json
import logging
import subprocess
import sys
import types
from collections import OrderedDict
from urllib.parse import quote

import pytest

import vandra.configuration
import vandra.utils.strings
from vandra.utils import dicts

from mappings import Box

LOGGER = "vandra.utils.dicts"


def b64(text):
    return base64.urlsafe_b64encode(text.encode()).decode()


def debug_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.DEBUG]


class RecordingDict(dict):
    """A dict subclass that records every store."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.stores = []

    def __setitem__(self, key, value):
        self.stores.append(key)
        super().__setitem__(key, value)


def nested(depth, leaf=1):
    node = {"v": leaf}
    for _ in range(depth):
        node = {"k": node}
    return node


def cyclic():
    d = {"x": 1}
    d["self"] = d
    return d


# ---------------------------------------------------------------------------
# The module
# ---------------------------------------------------------------------------


def test_module_binds_its_names_in_order():
    names = [n for n in vars(dicts) if not n.startswith("__")]
    assert names == [
        "re", "os", "sys", "json", "yaml", "shlex", "logging",
        "literal_eval", "Mapping", "MutableSequence", "decode_cli_string", "cfg",
        "logger", "LIST_EXTEND_PATTERN", "MAX_KEY_LENGTH", "MAX_VALUE_LENGTH",
        "recursive_update", "recursive_setdefault", "recursive_cast", "set_dict_by_key_path",
        "create_extended_dict", "generate_unique_key_name", "enforce_max_key_value_length",
        "load_dict_from_json_string", "load_dict_from_kv_string", "load_dict_from_yaml",
        "load_dict_from_list",
    ]
    assert dicts.__doc__ is None and not hasattr(dicts, "__all__")
    assert dicts.Mapping is collections.abc.Mapping
    assert dicts.MutableSequence is collections.abc.MutableSequence
    assert dicts.decode_cli_string is vandra.utils.strings.decode_cli_string
    assert dicts.cfg is vandra.configuration.configuration
    assert dicts.logger is logging.getLogger(LOGGER)
    assert dicts.json is json
    assert dicts.recursive_update.__module__ == "vandra.utils.dicts"


def test_annotations_are_texts():
    assert dicts.generate_unique_key_name.__annotations__ == {"return": "str"}
    assert dicts.load_dict_from_yaml.__annotations__ == {"loadable": "str", "return": "dict"}
    for fn in (dicts.load_dict_from_json_string, dicts.load_dict_from_kv_string, dicts.load_dict_from_list):
        assert fn.__annotations__ == {"return": "dict"}


@pytest.mark.parametrize(
    "call",
    [
        lambda: dicts.recursive_update({}, {}, True),
        lambda: dicts.set_dict_by_key_path({}, ["a"], 1, True),
    ],
)
def test_flags_are_keyword_only(call):
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given|takes 3 positional"):
        call()


@pytest.mark.parametrize(
    "key, target",
    [
        ("%EXTEND_LIST{x}", "x"),
        ("%EXTEND_LIST{ x }", "x"),
        ("%EXTEND_LIST{  a b  }", "a b"),
        ("%EXTEND_LIST{x,y}", "x,y"),
        ("%EXTEND_LIST{a}b}", "a}b"),
        ("%EXTEND_LIST{ }", " "),
        ("%EXTEND_LIST{x}\n", "x"),
        ("%EXTEND_LIST{}", None),
        (" %EXTEND_LIST{x}", None),
        ("%EXTEND_LIST{x} ", None),
        ("%EXTEND_LIST{x}\n\n", None),
        ("%extend_list{x}", None),
    ],
)
def test_list_extend_pattern(key, target):
    match = dicts.LIST_EXTEND_PATTERN.match(key)
    assert (match.groups()[0] if match else None) == target
    # The merge reads the markup exactly as the pattern does.
    merged = dicts.recursive_update({}, {key: [1]}, list_extend=True)
    assert merged == ({target: [1]} if target is not None else {key: [1]})


# ---------------------------------------------------------------------------
# recursive_update
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("mapping_type", [dict, OrderedDict, Box])
def test_update_adds_missing_mapping_as_new_object_of_its_type(mapping_type):
    inner = mapping_type(y=2)
    a = {}
    assert dicts.recursive_update(a, {"x": inner}) is a
    assert a["x"] == {"y": 2} and a["x"] is not inner
    assert type(a["x"]) is mapping_type


def test_update_shares_and_merges_in_place():
    inner = {"y": 2}
    a = {"x": 1}
    dicts.recursive_update(a, {"x": inner})
    assert a["x"] is inner

    existing = {"p": 1}
    a = {"x": existing}
    dicts.recursive_update(a, {"x": {"q": 2}, "s": "text", "t": (1,)})
    assert a["x"] is existing and existing == {"p": 1, "q": 2}


@pytest.mark.parametrize("a, b", [(None, {"x": 1}), ({"x": 1}, 5), ([1], {"x": 1})])
def test_update_with_a_non_mapping_returns_b_itself(a, b):
    before = repr(a)
    assert dicts.recursive_update(a, b) is b
    assert repr(a) == before


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ({"l": [1]}, {"%EXTEND_LIST{ l }": [2, 3]}, {"l": [1, 2, 3]}),
        ({}, {"%EXTEND_LIST{ l }": [2, 3]}, {"l": [2, 3]}),
        ({"l": "text"}, {"%EXTEND_LIST{l}": [2]}, {"l": [2]}),
        ({"l": (1,)}, {"%EXTEND_LIST{l}": [2]}, {"l": [2]}),
        ({"l": [1]}, {"%EXTEND_LIST{l}": (2,)}, {"l": [1], "%EXTEND_LIST{l}": (2,)}),
        ({"l": [1]}, {"%EXTEND_LIST{}": [2]}, {"l": [1], "%EXTEND_LIST{}": [2]}),
        ({"l": [1]}, {b"%EXTEND_LIST{l}": [2]}, {"l": [1], b"%EXTEND_LIST{l}": [2]}),
        ({"l": [1]}, {"%EXTEND_LIST{l}": {"m": 1}}, {"l": [1], "%EXTEND_LIST{l}": {"m": 1}}),
        ({"x": {"l": [1]}}, {"x": {"%EXTEND_LIST{l}": [2]}}, {"x": {"l": [1, 2]}}),
    ],
)
def test_update_list_extend(a, b, expected):
    assert dicts.recursive_update(a, b, list_extend=True) == expected


def test_update_list_extend_identity():
    held = [1]
    a = {"l": held}
    dicts.recursive_update(a, {"%EXTEND_LIST{l}": [2]}, list_extend=True)
    assert a["l"] is held

    given = [2, 3]
    a = {}
    dicts.recursive_update(a, {"%EXTEND_LIST{l}": given}, list_extend=True)
    assert a["l"] is not given and a["l"][0] is given[0]

    a = {"l": "text"}
    dicts.recursive_update(a, {"%EXTEND_LIST{l}": given}, list_extend=True)
    assert a["l"] is given

    # b's own list, stored under the name first, is the one extended.
    own = [1]
    dicts.recursive_update({}, {"l": own, "%EXTEND_LIST{l}": [2]}, list_extend=True)
    assert own == [1, 2]


@pytest.mark.parametrize("flag", [False, 0, None, ""])
def test_update_without_list_extend_stores_markup_literally(flag):
    kwargs = {} if flag is False else {"list_extend": flag}
    a = {"l": [1]}
    dicts.recursive_update(a, {"%EXTEND_LIST{ l }": [2, 3]}, **kwargs)
    assert a == {"l": [1], "%EXTEND_LIST{ l }": [2, 3]}


def test_update_through_the_mapping_protocol():
    held = [1]
    a = Box(x=Box(p=1), l=held)
    b = Box({"x": Box(q=2), "%EXTEND_LIST{l}": [2], "n": OrderedDict(r=3)})
    assert dicts.recursive_update(a, b, list_extend=True) is a
    assert dict(a["x"]) == {"p": 1, "q": 2}
    assert a["l"] is held and held == [1, 2]
    assert type(a["n"]) is OrderedDict and a["n"] == {"r": 3}

    target = RecordingDict(x={"p": 1})
    dicts.recursive_update(target, {"x": {"q": 2}, "y": 1})
    assert target.stores == ["x", "y"]


def test_update_failures_propagate():
    with pytest.raises(TypeError, match="does not support item assignment"):
        dicts.recursive_update(types.MappingProxyType({}), {"x": 1})

    class NeedsArgument(Box):
        def __init__(self, required):
            super().__init__(required)

    # The empty mapping is built even when the target holds the key.
    with pytest.raises(TypeError):
        dicts.recursive_update({"x": {}}, {"x": NeedsArgument({"p": 1})})


def test_update_of_a_dict_with_itself_reports_its_growth():
    d = {"%EXTEND_LIST{x}": [1]}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        dicts.recursive_update(d, d, list_extend=True)


def test_abc_registration_of_a_builtin_type_is_seen():
    # Registration cannot be undone, so this runs in its own interpreter.
    code = (
        "from collections.abc import MutableSequence\n"
        "from vandra.utils.dicts import recursive_update\n"
        "b = {'%EXTEND_LIST{l}': (2, 3)}\n"
        "assert recursive_update({'l': [1]}, b, list_extend=True) == {'l': [1], '%EXTEND_LIST{l}': (2, 3)}\n"
        "MutableSequence.register(tuple)\n"
        "assert recursive_update({'l': [1]}, b, list_extend=True) == {'l': [1, 2, 3]}\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


# ---------------------------------------------------------------------------
# recursive_setdefault and recursive_cast
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("mapping_type", [dict, OrderedDict, Box])
def test_setdefault_fills_missing_keys_only(mapping_type):
    existing = {"p": 1}
    leaf = [1]
    a = {"x": 1, "n": existing}
    b = {"x": 2, "n": mapping_type(p=2, q=3), "m": mapping_type(r=4), "l": leaf}
    assert dicts.recursive_setdefault(a, b) is a
    assert a == {"x": 1, "n": {"p": 1, "q": 3}, "m": {"r": 4}, "l": [1]}
    assert a["n"] is existing
    assert type(a["m"]) is dict and a["m"] is not b["m"]
    assert a["l"] is leaf


def test_setdefault_keeps_a_non_mapping_value():
    assert dicts.recursive_setdefault({"n": 5}, {"n": {"p": 1}}) == {"n": 5}
    box = Box(n=Box(p=1))
    dicts.recursive_setdefault(box, {"n": {"q": 2}, "m": 3})
    assert dict(box["n"]) == {"p": 1, "q": 2} and box["m"] == 3


@pytest.mark.parametrize("b, error", [(None, AttributeError), ([("x", 1)], AttributeError)])
def test_setdefault_needs_items(b, error):
    a = {"y": 1}
    with pytest.raises(error, match="items"):
        dicts.recursive_setdefault(a, b)
    assert a == {"y": 1}


def test_cast_converts_every_nested_mapping():
    in_list = {"x": 1}
    listed = [in_list]
    d = {"a": {"b": {"c": 1}}, "l": listed}
    result = dicts.recursive_cast(d, OrderedDict)
    assert type(result) is OrderedDict
    assert type(result["a"]) is OrderedDict and type(result["a"]["b"]) is OrderedDict
    assert result["l"] is listed and type(result["l"][0]) is dict
    assert d == {"a": {"b": {"c": 1}}, "l": [{"x": 1}]} and type(d["a"]) is dict

    boxed = dicts.recursive_cast(OrderedDict(a=OrderedDict(b=1)), Box)
    assert type(boxed) is Box and type(boxed["a"]) is Box


@pytest.mark.parametrize("d, type_, error", [(5, dict, TypeError), ({"a": 1}, list, AttributeError)])
def test_cast_failures(d, type_, error):
    with pytest.raises(error):
        dicts.recursive_cast(d, type_)


@pytest.mark.parametrize(
    "call",
    [
        lambda data: dicts.recursive_update({}, data),
        lambda data: dicts.recursive_update(OrderedDict(), OrderedDict(data)),
        lambda data: dicts.recursive_setdefault({}, data),
        lambda data: dicts.recursive_cast(data, dict),
        lambda data: dicts.enforce_max_key_value_length(data),
    ],
    ids=["update", "update-generic", "setdefault", "cast", "enforce"],
)
@pytest.mark.parametrize("data", [cyclic(), nested(100_000)], ids=["cyclic", "deep"])
def test_deep_or_cyclic_input_raises_recursion_error(call, data):
    with pytest.raises(RecursionError):
        call(data)


DEEP_CALLS = [
    pytest.param(lambda data: dicts.recursive_update({}, data), id="update"),
    pytest.param(lambda data: dicts.recursive_update(Box(), data), id="update-generic"),
    pytest.param(lambda data: dicts.recursive_setdefault({}, data), id="setdefault"),
    pytest.param(lambda data: dicts.recursive_cast(data, OrderedDict), id="cast"),
    pytest.param(lambda data: dicts.enforce_max_key_value_length(data), id="enforce"),
]


@pytest.mark.parametrize("call", DEEP_CALLS)
def test_deep_input_in_a_small_stack_raises_recursion_error(call, small_stack):
    data = nested(20_000)
    with pytest.raises(RecursionError):
        small_stack(lambda: call(data))
    # Ordinary depths are left alone by the thread's budget.
    small_stack(lambda: call(nested(50)))


# The length check reaches each nested level through the module's own name,
# so the deepest level fails inside a call of its own.  A fresh interpreter
# makes that the module's first error: nothing in it is set up yet.
FIRST_ERROR_AT_DEPTH = """
import sys, threading
from vandra.utils import dicts

data = leaf = {}
for _ in range(20_000):
    leaf["k"] = leaf = {}

def check():
    try:
        dicts.enforce_max_key_value_length(data)
    except RecursionError:
        print("RecursionError")

stack_size = int(sys.argv[1])
if stack_size:
    threading.stack_size(stack_size)
    worker = threading.Thread(target=check)
    worker.start()
    worker.join()
else:
    check()
"""


@pytest.mark.parametrize(
    "stack_size",
    [0, 8 * 1024 * 1024, 256 * 1024],
    ids=["main-thread", "thread-8MiB", "thread-256KiB"],
)
def test_deep_length_check_as_first_error_of_a_process(stack_size):
    done = subprocess.run(
        [sys.executable, "-c", FIRST_ERROR_AT_DEPTH, str(stack_size)],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "RecursionError"


def clearing_hook(victims):
    """A callable that empties every container in `victims` and collects, as
    caller code may do in the middle of a walk."""

    def hook(*_):
        for victim in victims:
            victim.clear()
        gc.collect()

    return hook


class Hooked:
    """A key or value whose hash, comparison and text run a hook."""

    def __init__(self, hook, text="v"):
        self.hook, self.text = hook, text

    def __hash__(self):
        self.hook()
        return 1

    def __eq__(self, other):
        self.hook()
        return self is other

    def __str__(self):
        self.hook()
        return self.text


class HookedDict(dict):
    """A target whose lookups run a hook first."""

    hook = staticmethod(lambda: None)

    def get(self, key, default=None):
        self.hook()
        return super().get(key, default)

    def setdefault(self, key, default=None):
        self.hook()
        return super().setdefault(key, default)


class HookedList(list):
    def extend(self, other):
        self.hook()
        super().extend(other)


def merge_with_hooked_keys(source, target):
    for i in range(4):
        source[Hooked(clearing_hook([source, target]))] = {"n": [i]}
    return dicts.recursive_update(target, dict(source))


def merge_into_hooked_target(source, target):
    target = HookedDict(target)
    target.hook = clearing_hook([source])
    return dicts.recursive_setdefault(target, source)


def update_into_hooked_target(source, target):
    target = HookedDict(target)
    target.hook = clearing_hook([source])
    return dicts.recursive_update(target, source)


def extend_hooked_list(source, target):
    held = HookedList([0])
    held.hook = clearing_hook([source, source.get("%EXTEND_LIST{l}", [])])
    target["l"] = held
    return dicts.recursive_update(target, source, list_extend=True)


def enforce_with_hooked_text(source, target):
    hook = clearing_hook([source])
    source.update(a=Hooked(hook), b=[Hooked(hook), Hooked(hook)], c=Hooked(hook))
    return dicts.enforce_max_key_value_length(source)


def extend_dict_with_hooked_values(source, target):
    hook = clearing_hook([source, target])
    source.update(a=Hooked(hook), b=Hooked(hook))
    target.update(a=Hooked(hook), b=Hooked(hook))
    return dicts.create_extended_dict(source, target)


@pytest.mark.parametrize(
    "scenario",
    [
        merge_with_hooked_keys,
        merge_into_hooked_target,
        update_into_hooked_target,
        extend_hooked_list,
        enforce_with_hooked_text,
        extend_dict_with_hooked_values,
    ],
)
def test_caller_code_that_empties_what_is_walked_gives_a_result_or_an_error(scenario):
    # What caller code frees in the middle of a walk must not be read after:
    # the walk ends with a result or with the iteration's own error.
    source = {"x": {"y": [1, 2]}, "z": 3, "%EXTEND_LIST{l}": [4, 5], "w": {"v": 6}}
    target = {"x": {"q": 1}, "z": {"r": 2}}
    try:
        result = scenario(source, target)
    except RuntimeError as exc:
        assert "changed size during iteration" in str(exc)
    else:
        assert result is None or isinstance(result, dict)


# ---------------------------------------------------------------------------
# set_dict_by_key_path
# ---------------------------------------------------------------------------


def test_set_by_key_path_creates_levels():
    d = {}
    assert dicts.set_dict_by_key_path(d, ["a", "b", "c"], 1) == 1
    assert dicts.set_dict_by_key_path(d, ("a", "b", "d"), 0) == 0
    assert d == {"a": {"b": {"c": 1, "d": 0}}}
    assert dicts.set_dict_by_key_path(d, ["e"], 2) == 2 and d["e"] == 2
    assert dicts.set_dict_by_key_path(d, "xy", 3) == 3 and d["x"] == {"y": 3}


@pytest.mark.parametrize("keys", [[], (), "", None])
def test_set_by_key_path_with_no_keys_does_nothing(keys):
    d = {"a": 1}
    assert dicts.set_dict_by_key_path(d, keys, 5) is None
    assert d == {"a": 1}


def test_set_by_key_path_appends():
    d = {}
    first, second = object(), object()
    assert dicts.set_dict_by_key_path(d, ["a", "l"], first, append_list=True) is first
    assert dicts.set_dict_by_key_path(d, ["a", "l"], second, append_list=True) is second
    assert d == {"a": {"l": [first, second]}}
    d = {"n": None}
    dicts.set_dict_by_key_path(d, ["n"], 1, append_list=True)
    assert d == {"n": [1]}


@pytest.mark.parametrize("stored, shown", [("text", "<class 'str'>"), ((1,), "<class 'tuple'>")])
def test_set_by_key_path_append_needs_a_list(stored, shown):
    d = {"a": {"l": stored}}
    with pytest.raises(ValueError) as info:
        dicts.set_dict_by_key_path(d, ["a", "l"], 1, append_list=True)
    assert str(info.value) == "expected list for element given by key ['a', 'l']. Got " + shown
    assert d == {"a": {"l": stored}}


@pytest.mark.parametrize(
    "d, keys, error",
    [({}, 5, TypeError), ({"a": "text"}, ["a", "b", "c"], AttributeError), ({"a": (1,)}, ["a", 0], TypeError)],
)
def test_set_by_key_path_failures(d, keys, error):
    with pytest.raises(error):
        dicts.set_dict_by_key_path(d, keys, 1)


# ---------------------------------------------------------------------------
# Length limits
# ---------------------------------------------------------------------------


def too_long(kind, item, bound):
    text = str(item)
    return (
        "\nThe following %s has a length that is too long.\n%s:\n %s\n"
        "Maximum length for %ss is %s characters long (yours is %d)" % (kind, kind.title(), text, kind, bound, len(text))
    )


@pytest.mark.parametrize(
    "data, kwargs, failing",
    [
        ({"k" * 40: "v" * 512}, {}, None),
        ({"k" * 41: 1}, {}, ("key", "k" * 41, 40)),
        ({"k": "v" * 513}, {}, ("value", "v" * 513, 512)),
        ({12345: 1}, {"max_key_length": 5}, None),
        ({12345: 1}, {"max_key_length": 4}, ("key", 12345, 4)),
        ({"k": None}, {"max_value_length": 4}, None),
        ({"k": None}, {"max_value_length": 3}, ("value", None, 3)),
        ({"k": ["aa", "bbb"]}, {"max_value_length": 2}, ("value", "bbb", 2)),
        ({"k": ("aa", "b")}, {"max_value_length": 10}, ("value", ("aa", "b"), 10)),
        ({"k": [{"a": 1, "b": 2}]}, {"max_value_length": 10}, ("value", {"a": 1, "b": 2}, 10)),
        ({"a": {"b": {"cccc": 1}}}, {"max_key_length": 3}, ("key", "cccc", 3)),
        ([{"a": 1}, {"bbbb": 1}], {"max_key_length": 3}, ("key", "bbbb", 3)),
        ({"a": ""}, {"max_value_length": 0}, None),
        ({"a": "x"}, {"max_value_length": 0}, ("value", "x", 0)),
    ],
)
def test_enforce_max_key_value_length(data, kwargs, failing):
    if failing is None:
        assert dicts.enforce_max_key_value_length(data, **kwargs) is None
        return
    with pytest.raises(Exception) as info:
        dicts.enforce_max_key_value_length(data, **kwargs)
    assert type(info.value) is Exception
    assert info.value.args == (too_long(*failing),)


@pytest.mark.parametrize("data", ["text", ("a",), None])
def test_enforce_skips_what_is_no_dict_or_list(data, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert dicts.enforce_max_key_value_length(data, max_value_length=0) is None
    assert debug_lines(caplog) == [
        "Not a dictionary or list, got %s, skipping length enforcement check" % type(data)
    ]


@pytest.mark.parametrize("data, error", [(["text"], AttributeError), ({"a": 1}, TypeError)])
def test_enforce_failures(data, error):
    with pytest.raises(error):
        dicts.enforce_max_key_value_length(data, max_key_length="40")


def test_enforce_calls_the_module_level_function_for_nested_mappings(monkeypatch):
    calls = []
    inner = {"b": 1}
    real = dicts.enforce_max_key_value_length
    monkeypatch.setattr(dicts, "enforce_max_key_value_length", lambda *a, **kw: calls.append((a, kw)))
    real({"a": inner}, max_key_length=7, max_value_length=9)
    assert calls == [((inner,), {"max_key_length": 7, "max_value_length": 9})]


def test_limits_are_read_from_the_configuration_at_load(config, reimport):
    module = reimport("vandra.utils.dicts")
    assert (module.MAX_KEY_LENGTH, module.MAX_VALUE_LENGTH) == (40, 512)

    config.set("limits.dicts.max_key_length", 3)
    config.set("limits.dicts.max_value_length", 5)
    assert (module.MAX_KEY_LENGTH, module.MAX_VALUE_LENGTH) == (40, 512)
    module = reimport("vandra.utils.dicts")
    assert (module.MAX_KEY_LENGTH, module.MAX_VALUE_LENGTH) == (3, 5)
    with pytest.raises(Exception, match="yours is 4"):
        module.enforce_max_key_value_length({"abcd": 1})
    with pytest.raises(Exception, match="yours is 6"):
        module.enforce_max_key_value_length({"a": "123456"})

    # The defaults were taken at load; rebinding the constants changes nothing.
    module.MAX_KEY_LENGTH = 100
    with pytest.raises(Exception, match="yours is 4"):
        module.enforce_max_key_value_length({"abcd": 1})


def test_the_configuration_is_imported_by_the_frameworks_name(config, reimport, monkeypatch):
    monkeypatch.delattr(vandra.configuration, "cfg")
    module = reimport("vandra.utils.dicts")
    assert module.cfg is vandra.configuration.configuration


def test_a_failing_configuration_fails_the_load(config, reimport, monkeypatch):
    def broken(key, default=None):
        raise KeyError(key)

    monkeypatch.setattr(config, "get", broken, raising=False)
    with pytest.raises(KeyError, match="limits.dicts.max_key_length"):
        reimport("vandra.utils.dicts")


# ---------------------------------------------------------------------------
# Unique key names
# ---------------------------------------------------------------------------

NAN = float("nan")


@pytest.mark.parametrize(
    "key, value, dictionary, allow_match, expected",
    [
        ("a", 1, {"a": 0}, False, "a_1"),
        ("a", 1, {"a": 0, "a_1": 1}, False, None),
        ("a", 1, {"a": 0, "a_1": 1}, True, "a_2"),
        ("a", 2, {"a_1": 1, "a_3": 2}, False, "a_2"),
        (7, "x", {}, False, "7_1"),
        ("a", 1, Box(a_1=1), False, None),
        # Compared with ==, as Python code does: NaN never equals itself.
        ("a", NAN, {"a_1": NAN}, False, "a_2"),
    ],
)
def test_generate_unique_key_name(key, value, dictionary, allow_match, expected, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    before = dict(dictionary)
    assert dicts.generate_unique_key_name(key, value, dictionary, allow_match=allow_match) == expected
    assert dict(dictionary) == before
    if expected is None:
        assert debug_lines(caplog) == []
    else:
        assert debug_lines(caplog) == ["Renaming repeated key from %s to %s" % (key, expected)]


@pytest.mark.parametrize(
    "source, dest, rename, expected",
    [
        ({"a": 2}, {"a": 1}, True, {"a": 1, "a_1": 2}),
        ({"a": 2}, {"a": 1}, False, {"a": 1}),
        ({"a": 1}, {"a": 1}, True, {"a": 1}),
        ({"a": 1}, {"a": 0, "a_1": 1}, True, {"a": 0, "a_1": 1}),
        ({"a": 2, "b": 1}, [("a", 1)], True, {"a": 1, "a_1": 2, "b": 1}),
        (Box(a=3), {"a": 1, "a_1": 2}, True, {"a": 1, "a_1": 2, "a_2": 3}),
    ],
)
def test_create_extended_dict(source, dest, rename, expected):
    dest_before = dest.copy()
    result = dicts.create_extended_dict(source, dest, rename)
    assert result == expected and list(result) == list(expected)
    assert type(result) is dict and result is not dest and dest == dest_before


def test_create_extended_dict_default_destination_stays_empty(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    first = dicts.create_extended_dict({"a": 1, "b": 2})
    assert first == {"a": 1, "b": 2}
    second = dicts.create_extended_dict({"c": 3})
    assert second == {"c": 3} and second is not first
    # The name is looked for, and logged, even when renaming is off.
    dicts.create_extended_dict({"a": 2}, {"a": 1}, rename_keys=False)
    assert debug_lines(caplog) == ["Renaming repeated key from a to a_1"]


def test_create_extended_dict_keeps_first_position_of_equal_key():
    kept, replacement = [1], [1]
    result = dicts.create_extended_dict({"a": replacement}, {"a": kept, "b": 2})
    assert list(result) == ["a", "b"] and result["a"] is replacement


def test_create_extended_dict_uses_the_module_level_namer(monkeypatch):
    monkeypatch.setattr(dicts, "generate_unique_key_name", lambda key, value, d: "renamed")
    assert dicts.create_extended_dict({"a": 2}, {"a": 1}) == {"a": 1, "renamed": 2}


@pytest.mark.parametrize(
    "source, dest, error, message",
    [
        (None, {}, AttributeError, "items"),
        (Box(a=1), 5, TypeError, None),
    ],
)
def test_create_extended_dict_failures(source, dest, error, message):
    with pytest.raises(error, match=message):
        dicts.create_extended_dict(source, dest)


@pytest.mark.parametrize(
    "pairs, message",
    [
        ([("a", 1, 2)], "too many values to unpack \\(expected 2\\)"),
        ([("a",)], "not enough values to unpack \\(expected 2, got 1\\)"),
        ([5], "cannot unpack non-iterable int object"),
    ],
)
def test_create_extended_dict_items_must_be_pairs(pairs, message):
    class Pairs:
        def items(self):
            return pairs

    with pytest.raises((ValueError, TypeError), match=message):
        dicts.create_extended_dict(Pairs())


# ---------------------------------------------------------------------------
# Loaders
# ---------------------------------------------------------------------------

JSON_TEXT = '{"a": 1, "b": [true, null]}'


@pytest.mark.parametrize("given", [JSON_TEXT, quote(JSON_TEXT), b64(JSON_TEXT)], ids=["plain", "quoted", "base64"])
def test_json_loader_decodes_every_form(given):
    assert dicts.load_dict_from_json_string(given) == {"a": 1, "b": [True, None]}


def test_json_loader_needs_an_object():
    with pytest.raises(ValueError) as info:
        dicts.load_dict_from_json_string("[1, 2]")
    assert str(info.value) == (
        "The meta JSON data did not load into a dictionary. \nExpected <class 'dict'>, "
        "received <class 'list'>.\n\nLoaded JSON Data:\n[1, 2]"
    )
    with pytest.raises(json.JSONDecodeError):
        dicts.load_dict_from_json_string("{a")
    with pytest.raises(TypeError):
        dicts.load_dict_from_json_string(None)


@pytest.mark.parametrize(
    "given, process_values, expected",
    [
        ("a=1 b='x y' c=k=v", False, {"a": "1", "b": "x y", "c": "k=v"}),
        ("a=1,2,,3 b=1", True, {"a": ["1", "2", "", "3"], "b": "1"}),
        ("a=1,2", False, {"a": "1,2"}),
        ("a=1 a=2 b=3", False, {"a": "2", "b": "3"}),
        (b64("a=1 b=2"), False, {"a": "1", "b": "2"}),
        (quote("a=1 b='x y'"), False, {"a": "1", "b": "x y"}),
        ("", False, {}),
        ("ab=", False, {"ab": ""}),
        # Text that merely looks like base64 is taken as given.
        ("key=", False, {"key": ""}),
        ("key%3D", False, {"key": ""}),
        ("abcd=", False, {"abcd": ""}),
    ],
)
def test_kv_loader(given, process_values, expected):
    result = dicts.load_dict_from_kv_string(given, process_values)
    assert result == expected and list(result) == list(expected)


@pytest.mark.parametrize(
    "given, message",
    [
        ("a=1 b", "not enough values to unpack \\(expected 2, got 1\\)"),
        (quote("a=1 b=x y"), "not enough values to unpack"),
        ("a='1", "No closing quotation"),
    ],
)
def test_kv_loader_failures(given, message):
    with pytest.raises(ValueError, match=message):
        dicts.load_dict_from_kv_string(given)


def test_list_loader():
    elements = ['{"a": 1}', '{"a": 2}', '{"a": 1}', '{"b": 3}']
    result = dicts.load_dict_from_list(str(elements))
    assert result == {"a": 1, "a_1": 2, "b": 3} and list(result) == ["a", "a_1", "b"]
    assert dicts.load_dict_from_list(str(elements), unique_keys=False) == {"a": 1, "b": 3}
    assert dicts.load_dict_from_list(str(['{"a": 1}', '{"a": 2}', '{"a": 3}', '{"a": 2}'])) == {
        "a": 1, "a_1": 2, "a_2": 3,
    }
    assert dicts.load_dict_from_list(str((b64('{"n": {"x": 1}}'),))) == {"n": {"x": 1}}
    assert dicts.load_dict_from_list("[]") == {}


@pytest.mark.parametrize(
    "given, error",
    [("['[1, 2]']", ValueError), ("[1]", TypeError), ("not a literal", SyntaxError), ("5", TypeError)],
)
def test_list_loader_failures(given, error):
    with pytest.raises(error):
        dicts.load_dict_from_list(given)


def test_yaml_loader(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    text = "a: 1\nb: [x, y]\n"
    path = tmp_path / "data.yaml"
    path.write_text(text)
    assert dicts.load_dict_from_yaml(str(path)) == dicts.load_dict_from_yaml(text) == {"a": 1, "b": ["x", "y"]}
    missing = str(tmp_path / "missing.yaml")
    assert dicts.load_dict_from_yaml(missing) == missing
    assert dicts.load_dict_from_yaml("- 1\n- 2\n") == [1, 2]
    assert dicts.load_dict_from_yaml("") is None and dicts.load_dict_from_yaml("  \n") is None
    assert debug_lines(caplog) == []


@pytest.mark.parametrize("given", ["[1, 2", "a: !!python/object:os.system x", None])
def test_yaml_loader_failure_gives_none(given, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert dicts.load_dict_from_yaml(given) is None
    assert debug_lines(caplog) == ["Unable to load the yaml file"]


def test_loaders_use_the_module_names_at_each_call(monkeypatch):
    monkeypatch.setattr(dicts, "decode_cli_string", lambda value: value.upper())
    assert dicts.load_dict_from_kv_string("a=b") == {"A": "B"}
    assert dicts.load_dict_from_json_string('{"a": "b"}') == {"A": "B"}
    monkeypatch.setattr(dicts, "load_dict_from_json_string", lambda value: {value: 1})
    assert dicts.load_dict_from_list("['x', 'y']") == {"x": 1, "y": 1}
    monkeypatch.setattr(dicts, "yaml", types.SimpleNamespace(safe_load=lambda text: ("loaded", text)))
    assert dicts.load_dict_from_yaml("a: 1") == ("loaded", "a: 1")


def test_loaders_see_a_removed_name_as_python_code_does(monkeypatch):
    monkeypatch.delattr(dicts, "json")
    with pytest.raises(NameError, match="name 'json' is not defined"):
        dicts.load_dict_from_json_string("{}")
