/*
 * Builds Python classes by filling a namespace dict and then calling a metaclass with the name,
 * the bases and that dict. The constructor enters the module and qualified names, the chained
 * member calls wrap C++ bodies and add them, and build makes the class. The builder holds a
 * reference to the module, which must therefore outlive it.
 */
#include "core/classes.hpp"

namespace vandra {

py::object most_derived_metaclass(py::tuple bases) {
    PyObject* winner = reinterpret_cast<PyObject*>(&PyType_Type);
    for (py::handle base : bases) {
        PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()));
        // Keeps the winner when it is or derives from this base's metaclass. With metaclasses
        // type, M and type the winner moves from type to M and stays there; two unrelated ones
        // raise. No bases gives type.
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(winner), reinterpret_cast<PyTypeObject*>(meta)))
            continue;
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(meta), reinterpret_cast<PyTypeObject*>(winner))) {
            winner = meta;
            continue;
        }
        raise(PyExc_TypeError,
            "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of "
            "the metaclasses of all its bases");
    }
    return py::reinterpret_borrow<py::object>(winner);
}

ClassBuilder::ClassBuilder(const Module& module, const char* name, py::tuple bases, const char* doc,
                           const char* qualname)
    : module_(module), name_(name), qualname_(qualname ? qualname : name), bases_(std::move(bases)) {
    namespace_["__module__"] = py::str(module.name());
    namespace_["__qualname__"] = py::str(qualname_);
    if (doc) namespace_["__doc__"] = py::str(doc);
}

py::object ClassBuilder::function(const char* name, const char* spec, const char* doc, Impl impl) {
    // A method get on a class qualified as Box becomes Box.get.
    std::string qual = qualname_ + "." + name;
    return module_.function(name, qual.c_str(), spec, doc, impl);
}

ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
    // A second entry under the same name replaces the first.
    namespace_[py::str(name)] = value;
    return *this;
}

ClassBuilder& ClassBuilder::method(const char* name, const char* spec, const char* doc, Impl impl) {
    return attr(name, function(name, spec, doc, impl));
}

ClassBuilder& ClassBuilder::classmethod(const char* name, const char* spec, const char* doc, Impl impl) {
    return attr(name, steal(PyClassMethod_New(function(name, spec, doc, impl).ptr())));
}

ClassBuilder& ClassBuilder::staticmethod(const char* name, const char* spec, const char* doc, Impl impl) {
    return attr(name, steal(PyStaticMethod_New(function(name, spec, doc, impl).ptr())));
}

ClassBuilder& ClassBuilder::property(const char* name, const char* doc, Impl getter, Impl setter) {
    py::object fget = function(name, "self", doc, getter);
    // Without a setter fset is None, which makes the property read-only.
    py::object fset = setter ? function(name, "self, value", nullptr, setter) : py::none();
    py::object prop = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
        fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
    return attr(name, prop);
}

py::object ClassBuilder::build() {
    py::object meta = most_derived_metaclass(bases_);
    // type copies the namespace, so entries added to the builder after this do not reach the
    // class.
    return meta(py::str(name_), bases_, namespace_);
}

}  // namespace vandra
