// vandra.utils.locations: location records (file, line, column) of loaded
// YAML data, the loader that records them beside the data, and the merges
// that keep data and location trees in step.
#include "core/core.hpp"

namespace vandra {
namespace {

struct State : ModuleState {
    py::object location;          // the Location class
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
    py::str name_location = intern("_location");
    py::str name_parent = intern("_parent");
    py::str name_loader_file = intern("_file");
    py::str name_loader_locations = intern("_locations");
    py::str name_start_mark = intern("start_mark");
    py::str name_value = intern("value");
    py::str name_init = intern("__init__");
    py::str name_construct_object = intern("construct_object");
    py::str name_construct_document = intern("construct_document");
    py::object kwnames_deep = py::make_tuple(intern("deep"));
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
    return PyDict_CheckExact(obj.ptr()) || Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(st.location.ptr());
}

// A new record, as Location() makes it, without the trip through the
// class call and __init__: it is made once per YAML node.
py::object new_location(const State& st) {
    auto* type = reinterpret_cast<PyTypeObject*>(st.location.ptr());
    py::object rec = steal(type->tp_new(type, st.empty_tuple.ptr(), nullptr));
    set_attr(rec, st.name_file, st.empty_str);
    set_attr(rec, st.name_line, st.minus_one);
    set_attr(rec, st.name_column, st.minus_one);
    return rec;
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
    if (is_instance(d, st.location)) {
        copy = new_location(st);
        set_attr(copy, st.name_file, attr(d, st.name_file));
        set_attr(copy, st.name_line, attr(d, st.name_line));
        set_attr(copy, st.name_column, attr(d, st.name_column));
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
py::object next_in_mro(const State& st, py::handle self, py::handle name) {
    PyObject* mro = Py_TYPE(self.ptr())->tp_mro;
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

// Calls the base class's method on self with the given arguments (the
// last `kwnames` of them by keyword).
py::object call_super(const State& st, py::handle self, py::handle name, PyObject** args, size_t nargs,
                      PyObject* kwnames) {
    py::object func = next_in_mro(st, self, name);
    if (PyFunction_Check(func.ptr())) {
        // args[-1] is writable scratch space, as PY_VECTORCALL_ARGUMENTS_OFFSET allows.
        args[0] = self.ptr();
        return steal(PyObject_Vectorcall(func.ptr(), args, nargs + 1, kwnames));
    }
    descrgetfunc get = Py_TYPE(func.ptr())->tp_descr_get;
    py::object bound = get ? steal(get(func.ptr(), self.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))))
                           : func;
    return steal(PyObject_Vectorcall(bound.ptr(), args + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

py::object loader_init(Args& a) {
    const State& st = a.state<State>();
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
    PyObject* args[] = {nullptr, nullptr, stream.ptr()};
    call_super(st, self, st.name_init, args + 1, 1, nullptr);
    return py::none();
}

py::object loader_construct_document(Args& a) {
    const State& st = a.state<State>();
    py::handle self = a[0], node = a[1];
    py::object locations = attr(self, st.name_loader_locations);
    if (!locations.is_none()) set_attr(node, st.name_parent, locations);
    PyObject* args[] = {nullptr, nullptr, node.ptr()};
    return call_super(st, self, st.name_construct_document, args + 1, 1, nullptr);
}

// Positions a node's own record, and links the children of a mapping or
// sequence to the records their own records go into, before the base
// loader constructs them.
void record_node(const State& st, py::handle self, py::handle node) {
    py::object record = getattr_opt(node, st.name_location);
    if (!record) {
        record = new_location(st);
        set_attr(node, st.name_location, record);
    }
    py::object file = attr(self, st.name_loader_file);
    py::object mark = attr(node, st.name_start_mark);
    set_attr(record, st.name_file, file);
    set_attr(record, st.name_line, attr(mark, st.name_line));
    set_attr(record, st.name_column, attr(mark, st.name_column));

    const bool is_mapping = is_instance(node, st.mapping_node);
    if (!is_mapping && !is_instance(node, st.sequence_node)) return;

    // A node that was never linked (content that the base loader reaches
    // only through a merge key) records nothing, and neither do its
    // children; it must not stop the load.
    py::object parent = getattr_opt(node, st.name_parent);
    py::object children = attr(node, st.name_value);
    py::object seq = steal(PySequence_Fast(children.ptr(), "node value must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());

    if (is_mapping) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object pair = steal(PySequence_Fast(items[i], "mapping node pairs must be sequences"));
            if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2) {
                raise(PyExc_ValueError, "mapping node pairs must hold a key and a value");
            }
            py::handle key_node = PySequence_Fast_GET_ITEM(pair.ptr(), 0);
            py::handle value_node = PySequence_Fast_GET_ITEM(pair.ptr(), 1);
            py::object key_record = getattr_opt(key_node, st.name_location);
            if (!key_record) {
                key_record = new_location(st);
                set_attr(key_node, st.name_location, key_record);
            }
            if (parent) set_attr(key_node, st.name_parent, parent);
            set_attr(value_node, st.name_parent, key_record);
        }
        return;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle element = items[i];
        py::object element_mark = attr(element, st.name_start_mark);
        py::object element_record = new_location(st);
        set_attr(element_record, st.name_file, file);
        set_attr(element_record, st.name_line, attr(element_mark, st.name_line));
        set_attr(element_record, st.name_column, attr(element_mark, st.name_column));
        if (parent) set_item(parent, py::int_(i), element_record);
        set_attr(element, st.name_parent, element_record);
    }
}

py::object loader_construct_object(Args& a) {
    const State& st = a.state<State>();
    py::handle self = a[0], node = a[1];
    py::handle deep = a.get(2, Py_False);
    if (!attr(self, st.name_loader_locations).is_none()) record_node(st, self, node);

    PyObject* args[] = {nullptr, nullptr, node.ptr(), deep.ptr()};
    py::object data = call_super(st, self, st.name_construct_object, args + 1, 1, st.kwnames_deep.ptr());

    if (!attr(self, st.name_loader_locations).is_none() && is_instance(node, st.scalar_node)) {
        py::object parent = getattr_opt(node, st.name_parent);
        if (parent) set_item(parent, data, attr(node, st.name_location));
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

    st.location = ClassBuilder(m, "Location", py::make_tuple(dict_type), nullptr)
                      .method("__init__", "self, /, *args, **kwargs", nullptr, location_init)
                      .method("__str__", "self", nullptr, location_str)
                      .method("extract", "self", nullptr, location_extract)
                      .build();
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
