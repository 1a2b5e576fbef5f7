// vandra.utils.locations: location records (file, line, column) of loaded
// YAML data, the loader that records them beside the data, and the merges
// that keep data and location trees in step.
#include "core/core.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // PyMember_GetOne and PyMember_SetOne before 3.12
#endif

namespace vandra {
namespace {

struct SuperCache {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    py::object func;
};

struct State : ModuleState {
    py::object location;          // the Location class
    PyTypeObject* location_type = nullptr;
    // Location's slots, written and read directly for records of exactly
    // that class.
    PyMemberDef* slot_file = nullptr;
    PyMemberDef* slot_line = nullptr;
    PyMemberDef* slot_column = nullptr;
    py::object loader;            // the LocSafeLoader class, where super() lookups start
    py::object basename;          // os.path.basename
    py::object mutable_mapping;   // collections.abc.MutableMapping
    py::object mapping_node, sequence_node, scalar_node;
    py::object empty_str = py::str("");
    py::object minus_one = py::int_(-1);
    py::object empty_tuple = py::tuple();
    py::str name_file = intern("file");
    py::str name_line = intern("line");
    py::str name_column = intern("column");
    py::str name_items = intern("items");
    py::str name_name = intern("name");
    py::str name_links = intern("_location_links");
    py::str name_loader_file = intern("_file");
    py::str name_loader_locations = intern("_locations");
    py::str name_start_mark = intern("start_mark");
    py::str name_value = intern("value");
    py::str name_init = intern("__init__");
    py::str name_construct_object = intern("construct_object");
    py::str name_construct_document = intern("construct_document");
    py::object kwnames_deep = py::make_tuple(intern("deep"));
    SuperCache init_cache, document_cache, object_cache;
};

py::object attr(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

void set_attr(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw_error();
}

void set_item(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw_error();
}

// dict subclasses that keep dict's own iteration may be walked with
// PyDict_Next; anything else goes through its items().
bool plain_dict_items(const State& st, py::handle obj) {
    return PyDict_CheckExact(obj.ptr()) || Py_TYPE(obj.ptr()) == st.location_type;
}

void set_slot(py::handle obj, PyMemberDef* slot, py::handle value) {
    if (PyMember_SetOne(reinterpret_cast<char*>(obj.ptr()), slot, value.ptr()) < 0) throw_error();
}

py::object get_slot(py::handle obj, PyMemberDef* slot) {
    return steal(PyMember_GetOne(reinterpret_cast<const char*>(obj.ptr()), slot));
}

void set_position(const State& st, py::handle record, py::handle file, py::handle line, py::handle column) {
    if (Py_TYPE(record.ptr()) == st.location_type) {
        set_slot(record, st.slot_file, file);
        set_slot(record, st.slot_line, line);
        set_slot(record, st.slot_column, column);
    } else {
        set_attr(record, st.name_file, file);
        set_attr(record, st.name_line, line);
        set_attr(record, st.name_column, column);
    }
}

// A new record, as Location() makes it and then positioned, without the
// trip through the class call and __init__: one is made per YAML node.
py::object new_location(const State& st, py::handle file, py::handle line, py::handle column) {
    py::object record = steal(st.location_type->tp_new(st.location_type, st.empty_tuple.ptr(), nullptr));
    set_position(st, record, file, line, column);
    return record;
}

py::object new_location(const State& st) { return new_location(st, st.empty_str, st.minus_one, st.minus_one); }

PyMemberDef* slot_of(py::handle cls, const char* name) {
    py::object descr = steal(PyObject_GetAttrString(cls.ptr(), name));
    if (!PyObject_TypeCheck(descr.ptr(), &PyMemberDescr_Type)) raise(PyExc_SystemError, "Location lost its slots");
    return reinterpret_cast<PyMemberDescrObject*>(descr.ptr())->d_member;
}

// ---------------------------------------------------------------------------
// Location
// ---------------------------------------------------------------------------

py::object location_init(Args& a) {
    const State& st = a.state<State>();
    py::handle self = a[0];
    PyObject* kwargs = PyDict_GET_SIZE(a.varkw().ptr()) ? a.varkw().ptr() : nullptr;
    if (PyDict_Type.tp_init(self.ptr(), a.varargs().ptr(), kwargs) < 0) throw_error();
    set_attr(self, st.name_file, st.empty_str);
    set_attr(self, st.name_line, st.minus_one);
    set_attr(self, st.name_column, st.minus_one);
    return py::none();
}

py::object location_str(Args& a) {
    const State& st = a.state<State>();
    py::handle self = a[0];
    py::object base = steal(PyObject_CallOneArg(st.basename.ptr(), attr(self, st.name_file).ptr()));
    py::object one = py::int_(1);
    py::object line = steal(PyNumber_Add(attr(self, st.name_line).ptr(), one.ptr()));
    py::object column = steal(PyNumber_Add(attr(self, st.name_column).ptr(), one.ptr()));
    return steal(PyUnicode_FromFormat("%S line:%S column:%S", base.ptr(), line.ptr(), column.ptr()));
}

py::object location_extract(Args& a) {
    const State& st = a.state<State>();
    py::handle self = a[0];
    py::dict out;
    out[st.name_file] = attr(self, st.name_file);
    out[st.name_line] = attr(self, st.name_line);
    out[st.name_column] = attr(self, st.name_column);
    return out;
}

// ---------------------------------------------------------------------------
// location_deepcopy
// ---------------------------------------------------------------------------

// Values that are certainly neither records nor mutable mappings: the
// leaves of most trees, answered without the abstract-class check.
bool plain_leaf(PyObject* obj) {
    return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || obj == Py_None || PyList_CheckExact(obj) ||
           PyFloat_CheckExact(obj) || PyBool_Check(obj) || PyTuple_CheckExact(obj) || PyBytes_CheckExact(obj);
}

py::object deepcopy(const State& st, py::handle d) {
    PyObject* obj = d.ptr();
    py::object copy;
    if (plain_leaf(obj)) return py::reinterpret_borrow<py::object>(d);
    if (Py_TYPE(obj) == st.location_type) {
        copy = new_location(st, get_slot(d, st.slot_file), get_slot(d, st.slot_line), get_slot(d, st.slot_column));
    } else if (is_instance(d, st.location)) {
        copy = new_location(st, attr(d, st.name_file), attr(d, st.name_line), attr(d, st.name_column));
    } else if (PyDict_CheckExact(obj) || is_instance(d, st.mutable_mapping)) {
        copy = py::dict();
    } else {
        return py::reinterpret_borrow<py::object>(d);
    }

    RecursionGuard guard(" in location_deepcopy");
    if (plain_dict_items(st, d)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            py::object k = py::reinterpret_borrow<py::object>(key);
            py::object v = py::reinterpret_borrow<py::object>(value);
            if (PyDict_SetItem(copy.ptr(), k.ptr(), deepcopy(st, v).ptr()) < 0) throw_error();
        }
    } else {
        py::object items = steal(PyObject_CallMethodNoArgs(obj, st.name_items.ptr()));
        py::object it = steal(PyObject_GetIter(items.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object pair = py::reinterpret_steal<py::object>(raw);
            py::object fast = steal(PySequence_Fast(pair.ptr(), "items() must give pairs"));
            if (PySequence_Fast_GET_SIZE(fast.ptr()) != 2) {
                raise(PyExc_ValueError, "items() must give pairs");
            }
            py::handle k = PySequence_Fast_GET_ITEM(fast.ptr(), 0);
            py::handle v = PySequence_Fast_GET_ITEM(fast.ptr(), 1);
            if (PyDict_SetItem(copy.ptr(), k.ptr(), deepcopy(st, v).ptr()) < 0) throw_error();
        }
        if (PyErr_Occurred()) throw_error();
    }
    return copy;
}

py::object location_deepcopy(Args& a) { return deepcopy(a.state<State>(), a[0]); }

// ---------------------------------------------------------------------------
// LocSafeLoader
// ---------------------------------------------------------------------------

// What super(LocSafeLoader, self).<name> finds, unbound: the first
// definition after LocSafeLoader in the instance's class order.
py::object next_in_mro(const State& st, PyTypeObject* type, py::handle name) {
    PyObject* mro = type->tp_mro;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != st.loader.ptr()) ++i;
    for (++i; i < n; ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict) continue;
        PyObject* found = PyDict_GetItemWithError(dict, name.ptr());
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw_error();
    }
    PyErr_Format(PyExc_AttributeError, "'super' object has no attribute '%U'", name.ptr());
    throw_error();
}

// The base method that construct_object calls once per node, remembered
// for the last class it was looked up on.  The class's version tag
// changes whenever the class or any of its bases is changed, so a stale
// entry is never used.
py::object base_method(const State& st, SuperCache& cache, PyTypeObject* type, py::handle name) {
    if (cache.type == type && cache.version != 0 && type->tp_version_tag == cache.version) return cache.func;
    py::object func = next_in_mro(st, type, name);
    cache.type = type;
    cache.version = type->tp_version_tag;
    cache.func = func;
    return func;
}

// Calls the base class's method on self with the given arguments (the
// last `kwnames` of them by keyword).  args[-1] must be writable scratch
// space, as PY_VECTORCALL_ARGUMENTS_OFFSET allows.
py::object call_super(const State& st, SuperCache& cache, py::handle self, py::handle name, PyObject** args,
                      size_t nargs, PyObject* kwnames) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    py::object func = base_method(st, cache, type, name);
    if (PyFunction_Check(func.ptr())) {
        args[-1] = self.ptr();
        return steal(PyObject_Vectorcall(func.ptr(), args - 1, nargs + 1, kwnames));
    }
    descrgetfunc get = Py_TYPE(func.ptr())->tp_descr_get;
    py::object bound = get ? steal(get(func.ptr(), self.ptr(), reinterpret_cast<PyObject*>(type))) : func;
    return steal(PyObject_Vectorcall(bound.ptr(), args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

py::object loader_init(Args& a) {
    State& st = a.state<State>();
    py::handle self = a[0], stream = a[1];
    py::handle locations = a.get(2, Py_None);
    py::handle file_name = a.get(3, Py_None);
    int named = PyObject_IsTrue(file_name.ptr());
    if (named < 0) throw_error();
    py::object file;
    if (named) {
        file = py::reinterpret_borrow<py::object>(file_name);
    } else {
        file = getattr_opt(stream, st.name_name);
        if (!file) file = st.empty_str;
    }
    set_attr(self, st.name_loader_file, file);
    set_attr(self, st.name_loader_locations, locations);
    PyObject* args[] = {nullptr, stream.ptr()};
    call_super(st, st.init_cache, self, st.name_init, args + 1, 1, nullptr);
    return py::none();
}

// The links the recording keeps per node object while a document is
// constructed: the node's own record, and the record (or the container)
// that the node's records go into.  They are kept beside the loader rather
// than as attributes of the nodes: PyYAML makes so many nodes that their
// attribute layout is frozen, and two new attributes would give every node
// an instance dict of its own, which costs more than all the rest of the
// recording together.
struct Links {
    py::object records;  // node -> its Location
    py::object parents;  // node -> where its records go
};

Links links_of(const State& st, py::handle self) {
    py::object links = getattr_opt(self, st.name_links);
    if (!links || !PyTuple_CheckExact(links.ptr()) || PyTuple_GET_SIZE(links.ptr()) != 2) {
        links = py::make_tuple(py::dict(), py::dict());
        set_attr(self, st.name_links, links);
    }
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(links.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(links.ptr(), 1))};
}

py::object lookup(py::handle table, py::handle node) {
    PyObject* found = PyDict_GetItemWithError(table.ptr(), node.ptr());
    if (!found && PyErr_Occurred()) throw_error();
    return py::reinterpret_borrow<py::object>(found);
}

void store(py::handle table, py::handle node, py::handle value) {
    if (PyDict_SetItem(table.ptr(), node.ptr(), value.ptr()) < 0) throw_error();
}

// Drops the links when a document is done (or failed), as the nodes they
// hold are of no further use; the records themselves stay in the tree.
void drop_links(const State& st, py::handle self) {
    if (PyObject_DelAttr(self.ptr(), st.name_links.ptr()) < 0) PyErr_Clear();
}

py::object loader_construct_document(Args& a) {
    State& st = a.state<State>();
    py::handle self = a[0], node = a[1];
    py::object locations = attr(self, st.name_loader_locations);
    if (!locations.is_none()) store(links_of(st, self).parents, node, locations);
    PyObject* args[] = {nullptr, node.ptr()};
    py::object data;
    try {
        data = call_super(st, st.document_cache, self, st.name_construct_document, args + 1, 1, nullptr);
    } catch (...) {
        drop_links(st, self);  // the error travels in the exception, none is pending
        throw;
    }
    drop_links(st, self);
    return data;
}

enum class NodeKind { scalar, mapping, sequence, other };

NodeKind kind_of(const State& st, py::handle node) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(node.ptr()));
    if (type == st.scalar_node.ptr()) return NodeKind::scalar;
    if (type == st.mapping_node.ptr()) return NodeKind::mapping;
    if (type == st.sequence_node.ptr()) return NodeKind::sequence;
    if (is_instance(node, st.mapping_node)) return NodeKind::mapping;
    if (is_instance(node, st.sequence_node)) return NodeKind::sequence;
    if (is_instance(node, st.scalar_node)) return NodeKind::scalar;
    return NodeKind::other;
}

// Positions a node's own record, and links the children of a mapping or
// sequence to the records their own records go into, before the base
// loader constructs them.
void record_node(const State& st, const Links& links, py::handle self, py::handle node, NodeKind kind) {
    py::object file = attr(self, st.name_loader_file);
    py::object mark = attr(node, st.name_start_mark);
    py::object line = attr(mark, st.name_line);
    py::object column = attr(mark, st.name_column);
    py::object record = lookup(links.records, node);
    if (record) {
        set_position(st, record, file, line, column);
    } else {
        store(links.records, node, new_location(st, file, line, column));
    }
    if (kind != NodeKind::mapping && kind != NodeKind::sequence) return;

    // A node that was never linked (content that the base loader reaches
    // only through a merge key) records nothing, and neither do its
    // children; it must not stop the load.
    py::object parent = lookup(links.parents, node);
    py::object children = attr(node, st.name_value);
    py::object seq = steal(PySequence_Fast(children.ptr(), "node value must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());

    if (kind == NodeKind::mapping) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object pair = steal(PySequence_Fast(items[i], "mapping node pairs must be sequences"));
            if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2) {
                raise(PyExc_ValueError, "mapping node pairs must hold a key and a value");
            }
            py::handle key_node = PySequence_Fast_GET_ITEM(pair.ptr(), 0);
            py::handle value_node = PySequence_Fast_GET_ITEM(pair.ptr(), 1);
            py::object key_record = lookup(links.records, key_node);
            if (!key_record) {
                key_record = new_location(st);
                store(links.records, key_node, key_record);
            }
            if (parent) store(links.parents, key_node, parent);
            store(links.parents, value_node, key_record);
        }
        return;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle element = items[i];
        py::object element_mark = attr(element, st.name_start_mark);
        py::object element_record = new_location(st, file, attr(element_mark, st.name_line),
                                                  attr(element_mark, st.name_column));
        if (parent) set_item(parent, steal(PyLong_FromSsize_t(i)), element_record);
        store(links.parents, element, element_record);
    }
}

py::object loader_construct_object(Args& a) {
    State& st = a.state<State>();
    py::handle self = a[0], node = a[1];
    py::handle deep = a.get(2, Py_False);
    const NodeKind kind = kind_of(st, node);
    Links links;
    if (!attr(self, st.name_loader_locations).is_none()) {
        links = links_of(st, self);
        record_node(st, links, self, node, kind);
    }

    PyObject* args[] = {nullptr, node.ptr(), deep.ptr()};
    py::object data = call_super(st, st.object_cache, self, st.name_construct_object, args + 1, 1, st.kwnames_deep.ptr());

    if (kind == NodeKind::scalar && !attr(self, st.name_loader_locations).is_none()) {
        if (!links.records) links = links_of(st, self);
        py::object parent = lookup(links.parents, node);
        py::object record = lookup(links.records, node);
        if (parent && record) set_item(parent, data, record);
    }
    return data;
}

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

void exec_locations(Module& m) {
    State& st = m.make_state<State>();
    py::object yaml = import("yaml");
    st.basename = import_from("os.path", "basename");
    st.mutable_mapping = import_from("collections.abc", "MutableMapping");
    st.mapping_node = yaml.attr("MappingNode");
    st.sequence_node = yaml.attr("SequenceNode");
    st.scalar_node = yaml.attr("ScalarNode");
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));

    // Slots keep a record, made once per YAML node, to one object; the
    // instance dict and weak references stay available as for any class.
    py::object slots = py::make_tuple("file", "line", "column", "__dict__", "__weakref__");
    st.location = ClassBuilder(m, "Location", py::make_tuple(dict_type), nullptr)
                      .attr("__slots__", slots)
                      .method("__init__", "self, /, *args, **kwargs", nullptr, location_init)
                      .method("__str__", "self", nullptr, location_str)
                      .method("extract", "self", nullptr, location_extract)
                      .build();
    st.location_type = reinterpret_cast<PyTypeObject*>(st.location.ptr());
    st.slot_file = slot_of(st.location, "file");
    st.slot_line = slot_of(st.location, "line");
    st.slot_column = slot_of(st.location, "column");
    m.attr("Location", st.location);
    m.def("location_deepcopy", "d", nullptr, location_deepcopy);

    st.loader = ClassBuilder(m, "LocSafeLoader", py::make_tuple(yaml.attr("SafeLoader")), nullptr)
                    .method("__init__", "self, stream, *, locations=, file_name=", nullptr, loader_init)
                    .method("construct_document", "self, node", nullptr, loader_construct_document)
                    .method("construct_object", "self, node, deep=", nullptr, loader_construct_object)
                    .build();
    m.attr("LocSafeLoader", st.loader);
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(locations, vandra::exec_locations)
