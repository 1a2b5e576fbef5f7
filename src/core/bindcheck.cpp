// vandra._bindcheck: a small module that exercises each facility of the
// binding layer, so the layer is tested on its own and not only through
// whichever module happens to use a facility.
#include "core/core.hpp"

namespace vandra {
namespace {

struct State : ModuleState {
    HeldStr name_value = intern("value");
};

// Returns what the call bound: (positional params..., varargs, varkw).
py::object echo(Args& a) {
    return py::make_tuple(a.get(0, py::none()), a.get(1, py::str("default-b")), a.get(2, py::none()),
                          a.varargs(), a.varkw());
}

py::object do_raise_from(Args& a) { raise_from(a[0], a[1]); }
py::object do_raise_with_context(Args& a) { raise_with_context(a[0], a[1]); }
py::object do_raise_from_none(Args& a) { raise_from_none(a[0], a[1]); }

// Counts the nesting depth of lists, recursing once per level.
Py_ssize_t depth_of(py::handle obj) {
    RecursionGuard guard(" while measuring depth");
    if (!PyList_Check(obj.ptr())) return 0;
    Py_ssize_t best = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj.ptr()); ++i) {
        best = std::max(best, depth_of(PyList_GET_ITEM(obj.ptr(), i)));
    }
    return best + 1;
}

py::object depth(Args& a) { return py::int_(depth_of(a[0])); }

// As depth_of, with a frame as large as a heavy C++ walker's: the
// interpreter's count alone would let it run off the end of the stack.
Py_ssize_t heavy_depth_of(py::handle obj) {
    RecursionGuard guard(" while measuring depth");
    volatile char scratch[8192];
    scratch[0] = 0;
    scratch[sizeof(scratch) - 1] = scratch[0];
    if (!PyList_Check(obj.ptr()) || PyList_GET_SIZE(obj.ptr()) == 0) return scratch[sizeof(scratch) - 1];
    py::object first = borrow(PyList_GET_ITEM(obj.ptr(), 0));
    return heavy_depth_of(first) + 1;
}

py::object heavy_depth(Args& a) { return py::int_(heavy_depth_of(a[0])); }

// Yields callback(i) for i in 0..n-1: caller code runs inside each step.
class CallingBack final : public Producer {
public:
    CallingBack(py::object callback, Py_ssize_t n) : callback_(std::move(callback)), n_(n) {}
    py::object next() override {
        if (i_ >= n_) return py::object();
        py::object index = py::int_(i_++);
        return call(callback_, index);
    }

private:
    Held<> callback_;
    Py_ssize_t n_, i_ = 0;
};

py::object calling_back(Args& a) {
    return make_generator("calling_back", "calling_back",
                          std::make_unique<CallingBack>(borrow(a[0]), a[1].cast<Py_ssize_t>()));
}

// Yields 0..n-1 and fails with ValueError at `fail_at`, if given.
class Counter final : public Producer {
public:
    Counter(Py_ssize_t n, Py_ssize_t fail_at) : n_(n), fail_at_(fail_at) {}
    py::object next() override {
        if (i_ == fail_at_) raise(PyExc_ValueError, "failed at " + std::to_string(i_));
        if (i_ >= n_) return py::object();
        return py::int_(i_++);
    }

private:
    Py_ssize_t n_, fail_at_, i_ = 0;
};

py::object count(Args& a) {
    Py_ssize_t n = a[0].cast<Py_ssize_t>();
    Py_ssize_t fail_at = a.has(1) ? a[1].cast<Py_ssize_t>() : -1;
    return make_generator("count", "count", std::make_unique<Counter>(n, fail_at));
}

py::object box_init(Args& a) {
    a[0].attr("value") = a.get(1, py::none());
    return py::none();
}

// Reads the `value` attribute through the instance, so a subclass's
// property or override is seen.
py::object box_get(Args& a) { return a[0].attr(a.state<State>().name_value); }

py::object box_describe(Args& a) {
    py::object getter = a[0].attr("get");
    return py::str("Box({})").format(getter());
}

py::object box_make(Args& a) { return a[0](a[1]); }
py::object box_twice(Args& a) { return a[0] * py::int_(2); }
py::object box_doubled(Args& a) { return py::object(a[0].attr("value")) * py::int_(2); }

// Reads the module attribute `scale` at each call.
py::object scaled(Args& a) {
    py::object scale = steal(PyObject_GetAttrString(a.module(), "scale"));
    return a[0] * scale;
}

void exec_bindcheck(Module& m) {
    m.make_state<State>();
    m.def("echo", "a, b='default-b', *args, k=None, **kwargs", "Echo the bound arguments.", echo);
    m.def("echo_kwonly", "a, /, b='default-b', *, k, m=None", nullptr, echo);
    // The older spelling: a default the body supplies, shown as "...".
    m.def("echo_body_default", "a, b=", nullptr, echo);
    m.def("raise_from", "exc, cause", nullptr, do_raise_from);
    m.def("raise_with_context", "exc, context", nullptr, do_raise_with_context);
    m.def("raise_from_none", "exc, context", nullptr, do_raise_from_none);
    m.def("depth", "obj", nullptr, depth);
    m.def("heavy_depth", "obj", nullptr, heavy_depth);
    m.def("count", "n, fail_at=-1", nullptr, count);
    m.def("calling_back", "callback, n", nullptr, calling_back);
    m.attr("scale", py::int_(3));
    m.def("scaled", "x", nullptr, scaled);
    m.attr("Box", ClassBuilder(m, "Box", py::tuple(), "A box holding one value.")
                      .attr("kind", py::str("box"))
                      .method("__init__", "self, value=None", nullptr, box_init)
                      .method("get", "self", "Return the value.", box_get)
                      .method("describe", "self", nullptr, box_describe)
                      .classmethod("make", "cls, value", nullptr, box_make)
                      .staticmethod("twice", "x", nullptr, box_twice)
                      .property("doubled", "The value, twice.", box_doubled)
                      .build());
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(_bindcheck, vandra::exec_bindcheck)
