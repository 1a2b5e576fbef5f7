// Mapping helpers shared by the modules that walk and merge nested
// mappings: one place keeps the ownership rules of a walk that calls into
// caller code between items.
#pragma once

#include "core/calls.hpp"
#include "core/holder.hpp"
#include "core/iteration.hpp"
#include "core/names.hpp"
#include "core/unpacking.hpp"

#include <optional>

namespace vandra {

// The names and the key markup the helpers need, kept in a module's state
// (its Held members are seen by the collector there).
class Mappings {
public:
    Mappings();

    // One more exact type whose get, setdefault, items and item access are
    // dict's own (a dict subtype that overrides none of them).
    PyTypeObject* dict_alike = nullptr;
    // The compiled %EXTEND_LIST{...} pattern; its literal prefix lets keys
    // without it skip the regex engine.
    void set_list_extend(py::object pattern, const char* prefix);

    bool is_plain(py::handle mapping) const {
        return PyDict_CheckExact(mapping.ptr()) || Py_TYPE(mapping.ptr()) == dict_alike;
    }

    // mapping.get(key, dflt); a null dflt stands for None.
    py::object get(py::handle mapping, py::handle key, py::handle dflt) const;
    // mapping.setdefault(key, dflt)
    py::object setdefault(py::handle mapping, py::handle key, py::handle dflt) const;
    // The target name of a %EXTEND_LIST{name} key, or a null object.
    py::object list_extend_target(py::handle key) const;

    HeldStr name_get = intern("get");
    HeldStr name_setdefault = intern("setdefault");
    HeldStr name_items = intern("items");
    HeldStr name_match = intern("match");
    HeldStr name_groups = intern("groups");
    Held<> list_extend_pattern;
    HeldStr list_extend_prefix;
};

// mapping[key] = value
void set_item(py::handle mapping, py::handle key, py::handle value);

// The pairs of mapping.items(), one at a time, each owned by the caller: the
// walk holds the mapping, and a plain dict is walked in place with the
// interpreter's error when it changes size between two steps.
class ItemWalk {
public:
    ItemWalk(const Mappings& maps, py::handle mapping);
    bool next(py::object& key, py::object& value);

private:
    std::optional<DictWalk> plain_;
    py::object iter_;
};

// for k, v in mapping.items(): body(k, v)
template <class F>
void for_each_item(const Mappings& maps, py::handle mapping, F&& body) {
    ItemWalk walk(maps, mapping);
    py::object key, value;
    while (walk.next(key, value)) body(key, value);
}

}  // namespace vandra
