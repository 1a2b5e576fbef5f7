// Classes with Python bases, made the way a `class` statement makes them.
#pragma once

#include "core/module.hpp"

namespace vandra {

// Collects a class body in order and makes the class the way a `class`
// statement does: a call of the most derived metaclass of the bases with
// the name, the bases and the namespace.
class ClassBuilder {
public:
    ClassBuilder(const Module& module, const char* name, py::tuple bases, const char* doc,
                 const char* qualname = nullptr);

    ClassBuilder& attr(const char* name, py::handle value);
    ClassBuilder& method(const char* name, const char* spec, const char* doc, Impl impl);
    ClassBuilder& classmethod(const char* name, const char* spec, const char* doc, Impl impl);
    ClassBuilder& staticmethod(const char* name, const char* spec, const char* doc, Impl impl);
    ClassBuilder& property(const char* name, const char* doc, Impl getter,
                           Impl setter = nullptr);

    const std::string& qualname() const { return qualname_; }
    py::object build();

private:
    py::object function(const char* name, const char* spec, const char* doc, Impl impl);

    const Module& module_;
    std::string name_;
    std::string qualname_;
    py::tuple bases_;
    py::dict namespace_;
};

// The metaclass a class statement would pick for these bases.
py::object most_derived_metaclass(py::tuple bases);

}  // namespace vandra
