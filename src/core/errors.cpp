/*
 * Moves errors between the interpreter's pending-error slot and C++ exceptions. The raise helpers
 * make an error pending and leave through throw_error(), which turns it into
 * py::error_already_set; set_error_from_current_exception() goes the other way inside a catch
 * block. The pending and handled errors belong to the current thread state, so these functions
 * need the GIL.
 */
#include "core/errors.hpp"

#include <new>
#include <stdexcept>

namespace vandra {

void throw_error() {
    // error_already_set captures the pending error when constructed, so one must exist by then.
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    throw py::error_already_set();
}

py::object take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return py::object();
    // A fetched value may still be null or a bare argument; normalizing makes it an instance,
    // which the traceback call needs.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return py::reinterpret_steal<py::object>(value);
#endif
}

namespace {

void set_raised(py::handle exc) {
#if PY_VERSION_HEX >= 0x030C0000
    // This call steals a reference, while the caller keeps its own.
    PyErr_SetRaisedException(exc.inc_ref().ptr());
#else
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
#endif
}

py::object as_exception(py::handle exc) {
    // `raise SomeClass` makes an instance, as the interpreter does.
    if (PyExceptionClass_Check(exc.ptr())) return steal(PyObject_CallNoArgs(exc.ptr()));
    if (!PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw_error();
    }
    return py::reinterpret_borrow<py::object>(exc);
}

}  // namespace

void restore_error(py::handle exc) {
    // take_error() gives null when nothing was pending, so there is nothing to put back.
    if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.inc_ref().ptr());
#else
    // PyErr_Restore steals all three references; the traceback getter already returns a new one,
    // so only type and value are counted up.
    PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr(), PyException_GetTraceback(exc.ptr()));
    Py_INCREF(Py_TYPE(exc.ptr()));
    Py_INCREF(exc.ptr());
#endif
}

void raise(py::handle exc) {
    set_raised(as_exception(exc));
    throw_error();
}

void raise(py::handle exc_type, const std::string& message) {
    PyErr_SetString(exc_type.ptr(), message.c_str());
    throw_error();
}

void raise_with_context(py::handle exc, py::handle context) {
    py::object e = as_exception(exc);
    // The identity test keeps an exception from becoming its own context, which would make the
    // chain a loop.
    if (context && context.ptr() != e.ptr()) PyException_SetContext(e.ptr(), context.inc_ref().ptr());
    set_raised(e);
    throw_error();
}

void raise_from(py::handle exc, py::handle cause) {
    py::object e = as_exception(exc);
    if (cause && !cause.is_none() && cause.ptr() != e.ptr()) {
        PyException_SetContext(e.ptr(), cause.inc_ref().ptr());
    }
    // PyException_SetCause also sets __suppress_context__, as `from` does.
    PyException_SetCause(e.ptr(), cause ? cause.inc_ref().ptr() : py::none().release().ptr());
    set_raised(e);
    throw_error();
}

void raise_from_none(py::handle exc, py::handle context) {
    py::object e = as_exception(exc);
    if (context && context.ptr() != e.ptr()) PyException_SetContext(e.ptr(), context.inc_ref().ptr());
    // A null cause reads as None and, as `from None` does, suppresses the
    // context's display.
    PyException_SetCause(e.ptr(), nullptr);
    set_raised(e);
    throw_error();
}

void set_error_from_current_exception() noexcept {
    try {
        // Rethrowing needs an exception in flight, otherwise the program terminates. The specific
        // handlers precede std::exception, their base, which would otherwise turn a ValueError
        // into SystemError.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

Handling::Handling(py::handle exc) {
#if PY_VERSION_HEX >= 0x030B0000
    saved_ = PyErr_GetHandledException();
    PyErr_SetHandledException(exc.ptr());
#else
    (void)exc;
#endif
}

Handling::~Handling() {
#if PY_VERSION_HEX >= 0x030B0000
    // Setting does not steal the reference, so the one obtained in the constructor is still
    // released here.
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
#endif
}

}  // namespace vandra
