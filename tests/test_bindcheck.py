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
