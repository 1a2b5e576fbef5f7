"""The binding layer, through its own small test module."""

import copy
import pickle
import sys

import pytest

import vandra._bindcheck as bc


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: bc.echo(1), (1, "default-b", None, (), {})),
        (lambda: bc.echo(1, 2, 3, 4, k=5, z=6), (1, 2, 5, (3, 4), {"z": 6})),
        (lambda: bc.echo(b=2, a=1), (1, 2, None, (), {})),
        (lambda: bc.echo_kwonly(1, k=3), (1, "default-b", 3, (), {})),
    ],
)
def test_arguments_bind_like_python(call, expected):
    assert call() == expected


def _python_twins():
    def echo(a, b=None, *args, k=None, **kwargs):
        pass

    def echo_kwonly(a, /, b=None, *, k, m=None):
        pass

    class Box:
        def __init__(self, value=None):
            pass

        def get(self):
            pass

    return {"echo": echo, "echo_kwonly": echo_kwonly, "Box.get": Box().get, "Box": Box}


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("echo", (), {}),
        ("echo", (1,), {"a": 2}),
        ("echo_kwonly", (1,), {}),
        ("echo_kwonly", (), {"a": 1, "k": 2}),
        ("echo_kwonly", (1, 2, 3), {"k": 1}),
        ("echo_kwonly", (1, 2), {"zz": 1, "k": 1}),
        ("echo_kwonly", (1, 2, 3, 4), {}),
        ("Box.get", (1,), {}),
        ("Box", (1, 2, 3), {}),
    ],
)
def test_wrong_calls_raise_the_interpreters_type_errors(name, args, kwargs):
    ours = bc.Box(1).get if name == "Box.get" else getattr(bc, name)
    twin = _python_twins()[name]
    if name == "Box":
        ours, twin = ours.__init__, twin.__init__
    with pytest.raises(TypeError) as expected:
        twin(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        ours(*args, **kwargs)
    # The twins are local, so their qualified names differ; 3.13 appends a
    # spelling suggestion ("Did you mean ...?") to some messages.
    want = str(expected.value).replace(twin.__qualname__, ours.__qualname__)
    want = want.replace("_python_twins.<locals>.", "")
    assert want.startswith(str(got.value))
    assert "() " in str(got.value)


def test_classes_are_made_as_a_class_statement_makes_them():
    box = bc.Box(4)
    assert type(bc.Box) is type
    assert bc.Box.__module__ == "vandra._bindcheck"
    assert bc.Box.__qualname__ == "Box"
    assert bc.Box.__doc__ == "A box holding one value."
    assert list(vars(bc.Box))[:3] == ["__module__", "__doc__", "kind"]
    assert bc.Box.kind == "box"
    assert box.get() == 4 and box.value == 4 and box.doubled == 8
    assert bc.Box.make(3).value == 3 and box.make(2).value == 2
    assert bc.Box.twice(5) == 10
    assert bc.Box.get.__name__ == "get" and bc.Box.get.__qualname__ == "Box.get"
    assert bc.Box.__init__.__name__ == "__init__"
    assert bc.Box.get.__doc__ == "Return the value."
    assert bc.Box.__dict__["doubled"].__doc__ == "The value, twice."
    assert bc.echo.__doc__ == "Echo the bound arguments." and bc.depth.__doc__ is None


def test_subclasses_override_through_self():
    class Sub(bc.Box):
        def get(self):
            return "sub"

        @property
        def value(self):
            return "prop"

        @value.setter
        def value(self, v):
            self._v = v

    sub = Sub(1)
    assert sub.describe() == "Box(sub)"
    assert bc.Box.get(sub) == "prop"
    assert sub._v == 1


def test_functions_behave_as_python_functions():
    f = bc.echo
    assert f.__module__ == "vandra._bindcheck"
    assert repr(f).startswith("<function echo at ")
    f.extra = 1
    assert f.__dict__ == {"extra": 1}
    del f.extra
    assert copy.deepcopy(f) is f
    assert pickle.loads(pickle.dumps(f)) is f


def test_module_attribute_looked_up_at_each_use(monkeypatch):
    assert bc.scaled(2) == 6
    monkeypatch.setattr(bc, "scale", 10)
    assert bc.scaled(2) == 20


@pytest.mark.parametrize(
    "helper, cause, context, suppress",
    [
        ("raise_from", "orig", "orig", True),
        ("raise_with_context", None, "orig", False),
        ("raise_from_none", None, "orig", True),
    ],
)
def test_exception_chaining(helper, cause, context, suppress):
    orig = KeyError("k")
    names = {"orig": orig, None: None}
    with pytest.raises(ValueError) as info:
        getattr(bc, helper)(ValueError("v"), orig)
    assert info.value.__cause__ is names[cause]
    assert info.value.__context__ is names[context]
    assert info.value.__suppress_context__ is suppress


def test_raising_a_class_makes_an_instance():
    with pytest.raises(KeyError) as info:
        bc.raise_from(KeyError, None)
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_generators_are_lazy_and_end_after_a_failure():
    gen = bc.count(5, 2)
    assert iter(gen) is gen
    assert gen.__name__ == "count"
    assert [next(gen), next(gen)] == [0, 1]
    with pytest.raises(ValueError, match="failed at 2"):
        next(gen)
    assert list(gen) == []
    assert list(bc.count(3)) == [0, 1, 2]
    closed = bc.count(3)
    closed.close()
    assert list(closed) == []


def test_recursion_over_cyclic_or_deep_data_raises_recursion_error():
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        bc.depth(cyclic)
    deep = []
    for _ in range(200000):
        deep = [deep]
    with pytest.raises(RecursionError):
        bc.depth(deep)
    assert bc.depth([[[]], []]) == 3


def test_reimport_runs_the_module_body_again(reimport):
    first = bc.Box
    again = reimport("vandra._bindcheck")
    assert again is not bc and again.Box is not first
    assert again.Box(2).get() == 2
    assert sys.modules["vandra._bindcheck"] is again


# ---------------------------------------------------------------------------
# Memory safety of the binding layer
# ---------------------------------------------------------------------------

import gc
import importlib
import inspect
import pkgutil
import weakref
from collections import OrderedDict
from importlib.machinery import EXTENSION_SUFFIXES

import vandra


def _nested_lists(depth):
    deep = []
    for _ in range(depth):
        deep = [deep]
    return deep


def test_large_frames_meet_the_stack_budget_in_the_main_thread():
    # 8 KiB frames: the interpreter's count alone would allow far more
    # levels than the main thread's usual 8 MiB stack holds.
    with pytest.raises(RecursionError):
        bc.heavy_depth(_nested_lists(50000))
    assert bc.heavy_depth(_nested_lists(50)) == 50


@pytest.mark.parametrize("walker", [bc.depth, bc.heavy_depth], ids=["small-frames", "large-frames"])
def test_deep_data_in_a_small_stack_raises_recursion_error(walker, small_stack):
    deep = _nested_lists(20000)
    with pytest.raises(RecursionError):
        small_stack(lambda: walker(deep))
    # The thread's budget leaves ordinary depths alone.
    assert small_stack(lambda: walker(_nested_lists(10))) == walker(_nested_lists(10))


def _reentering(action):
    holder = {}

    def callback(i):
        if i == 1:
            action(holder["gen"])
        return i

    holder["gen"] = bc.calling_back(callback, 3)
    return holder["gen"]


@pytest.mark.parametrize("action", [next, lambda g: g.close(), list], ids=["next", "close", "list"])
def test_generator_reentered_from_its_own_step_raises(action):
    gen = _reentering(action)
    assert next(gen) == 0
    with pytest.raises(ValueError, match="^generator already executing$"):
        next(gen)
    # The failed step ended the iteration without freeing the running state.
    assert list(gen) == []


def test_generator_survives_losing_its_last_reference_inside_its_step():
    holder = {}

    def callback(i):
        holder.clear()  # the only outside reference to the generator
        return i

    holder["gen"] = bc.calling_back(callback, 2)
    it = holder["gen"]
    del holder["gen"]
    assert list(it) == [0, 1]


def test_generator_in_a_reference_cycle_is_collected():
    class Callback:
        def __call__(self, i):
            return i

    callback = Callback()
    callback.gen = bc.calling_back(callback, 2)
    alive = weakref.ref(callback)
    del callback
    gc.collect()
    assert alive() is None


def _extension_modules():
    """Every module of the package built from C++."""
    found = []
    for info in pkgutil.walk_packages(vandra.__path__, "vandra."):
        spec = importlib.util.find_spec(info.name)
        if spec and spec.origin and spec.origin.endswith(tuple(EXTENSION_SUFFIXES)):
            found.append(info.name)
    return sorted(found)


EXTENSION_MODULES = _extension_modules()


def _is_ours(obj):
    # Each extension module carries its own copy of the function type.
    return repr(type(obj)) == "<class 'vandra.function'>"


def _our_callables(module):
    for name, value in vars(module).items():
        if _is_ours(value):
            yield name, value
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for attr, member in vars(value).items():
                member = getattr(member, "__func__", member)
                member = getattr(member, "fget", member)
                if _is_ours(member):
                    yield f"{name}.{attr}", member


def test_every_extension_module_is_covered():
    assert {"vandra._bindcheck", "vandra.utils.dicts", "vandra.utils.shapecheck"} <= set(EXTENSION_MODULES)


@pytest.mark.parametrize("name", EXTENSION_MODULES)
def test_our_own_types_cannot_be_instantiated_from_python(name):
    module = importlib.import_module(name)
    for _, fn in _our_callables(module):
        with pytest.raises(TypeError):
            type(fn)()
    with pytest.raises(TypeError):
        type(bc.count(1))()


@pytest.mark.parametrize("name", EXTENSION_MODULES)
def test_every_function_has_a_signature(name):
    module = importlib.import_module(name)
    callables = list(_our_callables(module))
    assert callables
    for qualname, fn in callables:
        sig = inspect.signature(fn)
        names = [p.strip().split("=")[0].lstrip("*") for p in fn.__text_signature__[1:-1].split(", ")]
        assert list(sig.parameters) == [n for n in names if n not in ("", "/")], qualname


@pytest.mark.parametrize(
    "module, path, expected",
    [
        ("vandra.utils.strings", "wrap_split", "(str_to_wrap, sep='.', width=80)"),
        ("vandra.utils.dicts", "recursive_update", "(a, b, *, list_extend=False)"),
        ("vandra.utils.dicts", "create_extended_dict", "(source_dict, dest_dict={}, rename_keys=True)"),
        ("vandra.utils.locations", "LocSafeLoader.__init__", "(self, stream, *, locations=None, file_name=None)"),
        ("vandra.utils.shapecheck", "Schema.validate", "(self, data, top=True, locations=None, advanced_datatypes=True)"),
        ("vandra.utils.shapecheck", "ListOf.validate", "(self, data, top=False, locations=None, advanced_datatypes=True)"),
        ("vandra.utils.shapecheck", "And.__init__", "(self, *args, path=None)"),
        ("vandra._bindcheck", "echo_kwonly", "(a, /, b='default-b', *, k, m=None)"),
        ("vandra._bindcheck", "echo_body_default", "(a, b=Ellipsis)"),
    ],
)
def test_signatures_show_the_defaults(module, path, expected):
    obj = importlib.import_module(module)
    for part in path.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == expected


def test_signature_defaults_named_after_module_constants_resolve():
    from vandra.utils import dicts

    sig = inspect.signature(dicts.enforce_max_key_value_length)
    assert sig.parameters["max_key_length"].default == dicts.MAX_KEY_LENGTH
    assert sig.parameters["max_value_length"].default == dicts.MAX_VALUE_LENGTH


def test_bound_methods_and_help_show_parameters():
    assert str(inspect.signature(bc.Box(1).get)) == "()"
    assert str(inspect.signature(bc.Box)) == "(value=None)"
    assert "echo(a, b='default-b', *args, k=None, **kwargs)" in pydoc_text(bc.echo)


def pydoc_text(obj):
    import pydoc

    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: bc.echo_kwonly(1, k=2), (1, "default-b", 2, (), {})),
        (lambda: bc.echo_kwonly(1, "b", k=2, m=3), (1, "b", 2, (), {})),
        (lambda: list(bc.count(2)), [0, 1]),
        (lambda: bc.echo_body_default(1), (1, "default-b", None, (), {})),
    ],
)
def test_literal_defaults_are_bound_by_the_signature(call, expected):
    assert call() == expected


@pytest.mark.parametrize("name", EXTENSION_MODULES)
def test_reimported_module_is_freed_by_the_collector(name):
    parent_name, _, leaf = name.rpartition(".")
    parent = importlib.import_module(parent_name)
    original = importlib.import_module(name)
    sys.modules.pop(name)
    try:
        fresh = importlib.import_module(name)
    finally:
        sys.modules[name] = original
        setattr(parent, leaf, original)
    assert fresh is not original
    alive = weakref.ref(fresh)
    del fresh
    gc.collect()
    assert alive() is None, f"{name}: its state keeps the module alive"


def _nested_dicts(depth, leaf=1, factory=dict):
    deep = leaf
    for _ in range(depth):
        deep = factory(a=deep)
    return deep


def _deep_merge(depth):
    from vandra.utils import dicts

    return dicts.recursive_update(_nested_dicts(depth), _nested_dicts(depth, 2))


def _deep_fill(depth):
    from vandra.utils import dicts

    return dicts.recursive_setdefault(_nested_dicts(depth), _nested_dicts(depth, 2))


def _deep_limits(depth):
    from vandra.utils import dicts

    return dicts.enforce_max_key_value_length(_nested_dicts(depth))


def _deep_location_merge(depth):
    from vandra.utils import locations

    return locations.recursive_location_update(_nested_dicts(depth), _nested_dicts(depth, 2), {}, {})


def _deep_location_fill(depth):
    from vandra.utils import locations

    return locations.recursive_location_setdefault(_nested_dicts(depth), _nested_dicts(depth, 2), {}, {})


def _deep_location_copy(depth):
    from vandra.utils import locations

    return locations.location_deepcopy(_nested_dicts(depth))


def _deep_dump(depth):
    import yaml
    from vandra.utils.yaml import dumper

    return yaml.dump(_nested_dicts(depth, factory=OrderedDict), Dumper=dumper.OrderedSafeDumper)


def _deep_schema(depth):
    from vandra.utils.shapecheck import Schema

    return Schema(_nested_dicts(depth, int)).validate(_nested_dicts(depth))


DEEP_WALKERS = [_deep_merge, _deep_fill, _deep_limits, _deep_location_merge, _deep_location_fill,
                _deep_location_copy, _deep_dump, _deep_schema]


def _result_or_recursion_error(run):
    try:
        run()
    except RecursionError:
        pass


@pytest.mark.parametrize("walker", DEEP_WALKERS, ids=lambda w: w.__name__.lstrip("_"))
@pytest.mark.parametrize("depth", [300, 1000])
def test_deep_data_in_a_small_stack_never_crashes(walker, depth, small_stack):
    small_stack(lambda: _result_or_recursion_error(lambda: walker(depth)))


@pytest.mark.parametrize("walker", DEEP_WALKERS, ids=lambda w: w.__name__.lstrip("_"))
def test_deep_data_in_the_main_thread_raises_recursion_error(walker):
    with pytest.raises(RecursionError):
        walker(20000)
    walker(20)


# ---------------------------------------------------------------------------
# The shared mapping walk, provoked through the modules that use it
# ---------------------------------------------------------------------------


class ClearsOnCompare:
    """A key that empties the mapping being walked when it is compared."""

    def __init__(self, victim):
        self.victim = victim

    def __hash__(self):
        return 1

    def __eq__(self, other):
        self.victim.clear()
        return False


class OtherKey:
    def __hash__(self):
        return 1


def _merges():
    from vandra.utils import dicts, locations

    return [
        lambda a, b: dicts.recursive_update(a, b),
        lambda a, b: dicts.recursive_setdefault(a, b),
        lambda a, b: locations.recursive_location_update(a, b, {}, {}),
        lambda a, b: locations.recursive_location_setdefault(a, b, {}, {}),
    ]


@pytest.mark.parametrize("merge", range(4), ids=["update", "setdefault", "location_update", "location_setdefault"])
def test_walked_mapping_emptied_by_a_key_comparison(merge):
    walked = {}
    walked[ClearsOnCompare(walked)] = [object()]
    walked["after"] = 2
    target = {OtherKey(): 0}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        _merges()[merge](target, walked)
    gc.collect()


@pytest.mark.parametrize("merge", range(4), ids=["update", "setdefault", "location_update", "location_setdefault"])
def test_walked_mapping_emptied_by_the_target(merge):
    class Target(dict):
        def __setitem__(self, key, value):
            walked.clear()
            super().__setitem__(key, value)

        def setdefault(self, key, value):
            walked.clear()
            return super().setdefault(key, value)

    walked = {"a": [object()], "b": 2}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        _merges()[merge](Target(), walked)


class FreshGet(dict):
    """A location tree whose get() hands out a new dict at every call."""

    def get(self, key, default=None):
        return {0: "record", 1: "other"} if key in self else default


def test_extended_list_records_walked_from_a_temporary():
    from vandra.utils import locations

    data = {"l": [1, 2]}
    locs = {}
    new_locations = FreshGet({"%EXTEND_LIST{l}": None})
    locations.recursive_location_update(data, {"%EXTEND_LIST{l}": [3, 4]}, locs, new_locations, list_extend=True)
    assert data == {"l": [1, 2, 3, 4]}
    assert locs == {"l": {2: "record", 3: "other"}}


def _import_in_subinterpreter(name, config):
    """The error text of `import name` in a new sub-interpreter, or None."""
    script = f"import {name}"
    try:
        import _interpreters  # 3.13
    except ImportError:
        subs = pytest.importorskip("_xxsubinterpreters")
        if config == "isolated":
            pytest.skip("this interpreter makes sub-interpreters with the legacy settings only")
        interp = subs.create()
        try:
            subs.run_string(interp, script)
        except subs.RunFailedError as e:
            return str(e)
        finally:
            subs.destroy(interp)
        return None
    interp = _interpreters.create(config)
    try:
        failure = _interpreters.exec(interp, script)
    finally:
        _interpreters.destroy(interp)
    return None if failure is None else failure.formatted


@pytest.mark.parametrize("config", ["legacy", "isolated"])
@pytest.mark.parametrize("name", EXTENSION_MODULES)
def test_a_second_interpreter_gets_import_error_not_shared_types(name, config):
    failure = _import_in_subinterpreter(name, config)
    assert failure is not None, f"{name} imported in a {config} sub-interpreter"
    assert "ImportError" in failure and "does not support loading in subinterpreters" in failure
