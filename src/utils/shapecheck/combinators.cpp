// vandra.utils.shapecheck: And, Or, Use, PathAwareUse and ListOf.
#include "utils/shapecheck/shapecheck.hpp"

#include <vector>

namespace vandra::shapecheck {

namespace {

// The schemas of a combinator, as a tuple held for this call: validators may
// change or empty the object's own sequence.
py::object schemas_of(const State& st, py::handle self) {
    py::object schemas = get_attr(self, st.n_schemas);
    return steal(PySequence_Tuple(schemas.ptr()));
}

py::object join(py::handle sep, py::handle pieces) {
    return steal(PyUnicode_Join(sep.ptr(), pieces.ptr()));
}

// path + [item]: the key path of a scalar's own record.
py::object path_plus(py::handle path, py::handle item) {
    py::object tail = steal(PyList_New(1));
    list_fill(tail, 0, item);
    return steal(PyNumber_Add(path.ptr(), tail.ptr()));
}

// Runs `body`; a Python error it raises gets `handled` as its context when
// it has none, as an error raised inside an `except` block does.
template <class F>
auto while_handling(py::handle handled, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        py::object err = e.value();
        if (err && err.ptr() != handled.ptr()) {
            py::object ctx = py::reinterpret_steal<py::object>(PyException_GetContext(err.ptr()));
            // The error takes a reference of its own to its context.
            if (!ctx) PyException_SetContext(err.ptr(), borrow(handled).release().ptr());
        }
        throw;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// And, Or
// ---------------------------------------------------------------------------

py::object and_validate_obj(Ctx& c, py::handle self, py::handle data, bool top) {
    const State& st = c.st;
    RecursionGuard guard(" while validating data against And");
    py::object schemas = schemas_of(st, self);
    // Every wrapping object holds a copy of the combinator's path taken
    // before the first validates; none of them changes it, so one copy
    // serves them all.
    PathRef own = PathRef::given(get_attr(self, st.n_path));
    py::object own_path = borrow(own.get(st));
    PathRef path = PathRef::copy_of(own);
    path.share();
    py::object current = borrow(data);
    const Py_ssize_t n = PyTuple_GET_SIZE(schemas.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object s = tuple_item(schemas, i);
        current = validate_wrapped(c, s, path, current, top);
        if (!current) return {};
    }
    return current;
}

py::object or_validate_obj(Ctx& c, py::handle self, py::handle data, bool top) {
    const State& st = c.st;
    RecursionGuard guard(" while validating data against Or");
    py::object schemas = schemas_of(st, self);
    py::object own_path = get_attr(self, st.n_path);
    PathRef own = PathRef::given(own_path);
    PathRef path = PathRef::copy_of(own);
    path.share();

    SmallVec<OrFailure, 8> failures;
    const Py_ssize_t n = PyTuple_GET_SIZE(schemas.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        OrFailure f;
        f.schema = tuple_item(schemas, i);
        f.soft.keep = true;
        f.soft.lasting = &path;
        Ctx alt{c.st, c.locations, c.advanced, &f.soft};
        try {
            py::object r = validate_wrapped(alt, f.schema, path, data, top);
            if (r) return r;
        } catch (py::error_already_set& e) {
            if (!e.matches(st.SchemaError)) throw;
            f.error = e.value();
        }
        failures.push_back(std::move(f));
    }
    raise_or_failures(c, own_path, path, failures.data(), failures.size(), data);
}

void raise_or_failures(Ctx& c, py::handle own_path, PathRef& path, OrFailure* failures, size_t count,
                       py::handle data) {
    const State& st = c.st;
    py::list messages, records;
    py::object schema_word = intern("Schema");
    py::object data_text = steal(PyObject_Str(data.ptr()));
    for (size_t i = 0; i < count; ++i) {
        OrFailure& f = failures[i];
        py::object err = f.error ? f.error : f.soft.make_error(st, c.locations);
        py::list pieces;
        pieces.append(wrapper_text(st, schema_word, path.get(st), type_of(f.schema), f.schema));
        pieces.append(py::str(" does not match "));
        pieces.append(data_text);
        py::object keys = path_plus(own_path, data);
        // A datum that cannot be a key of the tree (a list, a mapping) has
        // no record; that is no reason to lose the schema error.
        py::object record = lookup_record(st, c.locations, keys, true, true, err);
        if (record) {
            pieces.append(steal(PyUnicode_FromFormat("(%S)", record.ptr())));
            records.append(record);
        }
        pieces.append(steal(PyUnicode_FromFormat("\n%S", err.ptr())));
        messages.append(join(st.text_empty, pieces));
    }
    py::object message = join(py::str("\nAND\n"), messages);
    raise(located_error(st, st.SchemaError, py::make_tuple(message), records));
}

// ---------------------------------------------------------------------------
// Use, PathAwareUse
// ---------------------------------------------------------------------------

py::object use_validate_obj(Ctx& c, py::handle self, py::handle data, bool path_aware) {
    py::object fn = get_attr(self, c.st.n_schema);
    py::object path = path_aware ? get_attr(self, c.st.n_path) : py::object();
    return use_apply(c, self, fn, path, data);
}

py::object use_apply(Ctx& c, py::handle self, py::handle fn, py::handle path, py::handle data) {
    const State& st = c.st;
    PyObject* result;
    if (path) {
        PyObject* argv[] = {data.ptr(), path.ptr()};
        result = PyObject_Vectorcall(fn.ptr(), argv, 2, nullptr);
    } else {
        result = PyObject_CallOneArg(fn.ptr(), data.ptr());
    }
    if (result) return steal(result);
    if (PyErr_ExceptionMatches(st.SchemaError.ptr()) || !PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    py::object cause = take_error();

    py::list records;
    py::object message = while_handling(cause, [&] {
        py::object name = get_attr(fn, st.n_name);
        return steal(PyUnicode_FromFormat("%S(%R) raised %R", name.ptr(), data.ptr(), cause.ptr()));
    });
    py::object keys = while_handling(cause, [&] {
        py::object path = get_attr(self, st.n_path);
        return path_plus(path, data);
    });
    // A datum that cannot be a key of the tree (a list, a mapping) has no
    // record, for PathAwareUse as for Use.
    py::object record = lookup_record(st, c.locations, keys, true, true, cause);
    if (record) {
        message = steal(PyUnicode_FromFormat("%S\n  %U", record.ptr(), message.ptr()));
        records.append(record);
    }
    raise_from(located_error(st, st.SchemaError, py::make_tuple(message), records), cause);
}

// ---------------------------------------------------------------------------
// ListOf
// ---------------------------------------------------------------------------

namespace {

void set_last(py::handle path, Py_ssize_t index) {
    py::object i = steal(PyLong_FromSsize_t(index));
    if (PyList_CheckExact(path.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(path.ptr());
        if (n > 0) {
            PyList_SetItem(path.ptr(), n - 1, i.release().ptr());
            return;
        }
    }
    py::object last = steal(PyLong_FromLong(-1));
    if (PyObject_SetItem(path.ptr(), last.ptr(), i.ptr()) < 0) throw_error();
}

// Removes the index slot again, so that a list schema validated directly
// more than once starts from the same path each time.
void drop_last(const State& st, py::handle path) noexcept {
    if (PyList_CheckExact(path.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(path.ptr());
        if (n > 0) PyList_SetSlice(path.ptr(), n - 1, n, nullptr);
        return;
    }
    // The error being raised, if any, stays the one raised.
    py::object saved = take_error();
    {
        py::object popped = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(path.ptr(), st.n_pop.ptr()));
        if (!popped) PyErr_Clear();
    }
    restore_error(saved);
}

py::object validate_elements(Ctx& c, const ElementCheck& check, py::handle path, py::handle data) {
    const State& st = c.st;
    py::list valid;
    // Made at the first failure: most lists have none.
    py::object errors, records;
    // Element errors are all reported, so each is raised in full.
    Ctx element_ctx{c.st, c.locations, c.advanced, nullptr};
    PathRef own = PathRef::given(path);

    auto one = [&](Py_ssize_t i, py::handle element) {
        set_last(path, i);
        PathRef element_path = PathRef::copy_of(own);
        try {
            valid.append(check(element_ctx, element_path, element));
        } catch (py::error_already_set& e) {
            if (!e.matches(st.SchemaError)) throw;
            py::object err = e.value();
            if (!errors) {
                errors = steal(PyList_New(0));
                records = steal(PyList_New(0));
            }
            if (PyList_Append(errors.ptr(), err.ptr()) < 0) throw_error();
            py::object record = lookup_record(st, c.locations, path, false, false, err);
            if (record && is_instance(record, st.Location) && PyList_Append(records.ptr(), record.ptr()) < 0) {
                throw_error();
            }
        }
    };

    if (PyList_CheckExact(data.ptr())) {
        for_each_in_list(data, [&](const py::object& element, Py_ssize_t i) { one(i, element); });
    } else {
        py::object iter = steal(PyObject_GetIter(data.ptr()));
        Py_ssize_t i = 0;
        while (PyObject* item = PyIter_Next(iter.ptr())) {
            py::object element = steal(item);
            one(i++, element);
        }
        if (PyErr_Occurred()) throw_error();
    }

    if (errors) {
        py::list texts;
        for_each_in_list(errors, [&](const py::object& err) { texts.append(text_of(err)); });
        py::object message = steal(PyUnicode_FromFormat(
            "Bad elements in list:\n%U", join(py::str("\n"), texts).ptr()));
        raise(located_error(st, st.SchemaError, py::make_tuple(message), records));
    }
    return valid;
}

}  // namespace

py::object list_of_validate_obj(Ctx& c, py::handle self, py::handle data, bool top) {
    const State& st = c.st;
    RecursionGuard guard(" while validating a list");
    if (!PyList_Check(data.ptr())) {
        PathRef own = PathRef::attr_of(self);
        return mismatch(c, st.SchemaTypeError, own, st.text_list, data);
    }
    py::object schema = get_attr(self, st.n_schema);
    py::object path = get_attr(self, st.n_path);
    struct Wrapped : ElementCheck {
        py::handle schema;
        bool top;
        py::object operator()(Ctx& c, PathRef& path, py::handle element) const override {
            return validate_wrapped(c, schema, path, element, top);
        }
    } check;
    check.schema = schema;
    check.top = top;
    return list_of_apply(c, path, check, data);
}

py::object list_of_apply(Ctx& c, py::handle path, const ElementCheck& check, py::handle data) {
    const State& st = c.st;
    if (PyList_CheckExact(path.ptr())) {
        if (PyList_Append(path.ptr(), Py_None) < 0) throw_error();
    } else {
        call_method(path, st.n_append, py::none());
    }
    try {
        py::object result = validate_elements(c, check, path, data);
        drop_last(st, path);
        return result;
    } catch (...) {
        drop_last(st, path);
        throw;
    }
}

}  // namespace vandra::shapecheck
