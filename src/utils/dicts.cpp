// vandra.utils.dicts: merging of nested mappings, key and value length
// limits, unique key names and dictionaries loaded from command-line text.
#include "core/core.hpp"
#include "core/iteration.hpp"
#include "core/mappings.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace vandra {
namespace {

// The key markup that asks a merge to extend a list.  Every key it accepts
// starts with the literal prefix, so keys without it skip the regex engine.
constexpr const char* kListExtendPattern = "^%EXTEND_LIST{ *(.+?) *}$";
// Must stay the literal opening of kListExtendPattern. If the two drift apart, keys that the
// pattern would match are ruled out before the regex sees them.
constexpr const char* kListExtendPrefix = "%EXTEND_LIST{";

// isinstance(obj, Mapping) and isinstance(obj, MutableSequence) for every
// value of a merge.  The ABC checks go through Python code, far too slow per
// leaf, so the answers for the built-in types met in data are remembered
// until abc's cache token says that some class was registered with an ABC
// since (a built-in type registered later is still seen).
class AbcKinds {
public:
    // Has to run before the first query, since both tests and refresh() call through these
    // objects. exec_dicts does it before it defines the Python functions.
    void init(py::object mapping, py::object mutable_sequence, py::object cache_token) {
        mapping_ = std::move(mapping);
        mutable_sequence_ = std::move(mutable_sequence);
        cache_token_ = std::move(cache_token);
    }

    // Once per public entry point.
    void refresh() {
        // The token is a number that changes when a class is registered with an ABC, so comparing
        // it with the last one seen is enough to tell whether the remembered answers still hold.
        py::object token = steal(PyObject_CallNoArgs(cache_token_.ptr()));
        long long value = PyLong_AsLongLong(token.ptr());
        // -1 doubles as the error return of the conversion, so the error indicator decides which
        // it was.
        if (value == -1 && PyErr_Occurred()) throw_error();
        if (value != token_) {
            token_ = value;
            // Both tables are dropped together because the token does not say which ABC gained a
            // class. The answers come back one by one as test() needs them.
            mapping_known_.fill(kUnknown);
            sequence_known_.fill(kUnknown);
        }
    }

    bool is_mapping(py::handle obj) { return test(obj, mapping_, mapping_known_); }
    bool is_mutable_sequence(py::handle obj) { return test(obj, mutable_sequence_, sequence_known_); }

private:
    // Has to differ from 0 and 1, the two answers isinstance can give.
    static constexpr std::int8_t kUnknown = -1;
    // Must equal the number of entries in types_, because an index there is also the index of the
    // answer in both tables.
    static constexpr size_t kCached = 9;
    using Answers = std::array<std::int8_t, kCached>;

    // Compares exact types, so True finds the bool entry and not the int one, and an instance of a
    // dict subclass matches nothing here and takes the full isinstance check.
    bool test(py::handle obj, const py::object& abc, Answers& answers) {
        for (size_t i = 0; i < kCached; ++i) {
            if (types_[i] != Py_TYPE(obj.ptr())) continue;
            // The first object of a type pays for the slow check. Its answer serves later objects
            // of the same type until refresh() clears the table.
            if (answers[i] == kUnknown) answers[i] = static_cast<std::int8_t>(is_instance(obj, abc));
            return answers[i] != 0;
        }
        return is_instance(obj, abc);
    }

    Held<> mapping_, mutable_sequence_, cache_token_;
    // Starts at a value the real token does not take, so the first refresh() sees a change and
    // fills both tables with kUnknown.
    long long token_ = -1;
    // Static types only: they never go away, so their addresses are keys.
    const std::array<PyTypeObject*, kCached> types_{
        &PyDict_Type,  &PyList_Type,  &PyUnicode_Type, &PyLong_Type,        &PyFloat_Type,
        &PyBool_Type,  &PyTuple_Type, &PyBytes_Type,   Py_TYPE(Py_None)};
    // Zero-filled at first, which test() would read as "not a mapping" even for a dict. That is
    // why an entry point calls refresh() before it asks about kinds.
    Answers mapping_known_{};
    Answers sequence_known_{};
};

// Holds what the functions need between calls. The names are interned once here, so attribute and
// global lookups build no strings while data is being processed.
struct State : ModuleState {
    AbcKinds kinds;
    Mappings maps;
    Held<> logger;
    Held<> max_key_length;
    Held<> max_value_length;
    // Shared by the calls that give no dest_dict. It stays empty because create_extended_dict
    // copies its destination before writing.
    Held<> empty_dest = py::dict();  // create_extended_dict's dest_dict default
    Held<> unquote;                  // urllib.parse.unquote

    HeldStr name_extend = intern("extend");
    HeldStr name_append = intern("append");
    HeldStr name_debug = intern("debug");
    HeldStr name_split = intern("split");
    HeldStr name_loads = intern("loads");
    HeldStr name_path = intern("path");
    HeldStr name_isfile = intern("isfile");
    HeldStr name_safe_load = intern("safe_load");
    HeldStr name_read = intern("read");
    HeldStr name_close = intern("close");

    // Names looked up in the module at each call.
    HeldStr g_generate_unique_key_name = intern("generate_unique_key_name");
    // Looked up even for the function's own recursion in check_dict, so rebinding the name in the
    // Python module also changes how nested mappings are checked.
    HeldStr g_enforce_max_key_value_length = intern("enforce_max_key_value_length");
    HeldStr g_decode_cli_string = intern("decode_cli_string");
    HeldStr g_json = intern("json");
    HeldStr g_shlex = intern("shlex");
    HeldStr g_literal_eval = intern("literal_eval");
    HeldStr g_create_extended_dict = intern("create_extended_dict");
    HeldStr g_load_dict_from_json_string = intern("load_dict_from_json_string");
    HeldStr g_os = intern("os");
    HeldStr g_yaml = intern("yaml");
    HeldStr g_logger = intern("logger");
    HeldStr g_open = intern("open");

    // Keyword names for the vectorcall in check_dict. The order here must match the order of the
    // bounds in that argument array.
    Held<> limit_kwnames = py::make_tuple(intern("max_key_length"), intern("max_value_length"));
    Held<> equals_sign = intern("=");
    Held<> comma = intern(",");
    Held<> read_mode = intern("r");
};

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

void log_debug(const State& st, py::handle logger, py::handle message) {
    call_method(logger, st.name_debug, message);
}

// ---------------------------------------------------------------------------
// Merging
// ---------------------------------------------------------------------------

py::object update(State& st, py::handle a, py::handle b, py::handle list_extend) {
    // Also settles conflicts of kind: merging {"x": {"y": 2}} into {"x": 1} comes here with 1 and
    // {"y": 2}, and the mapping replaces the number.
    if (!st.kinds.is_mapping(a) || !st.kinds.is_mapping(b)) return borrow(b.ptr());
    RecursionGuard recursion(" while merging nested mappings");
    for_each_item(st.maps, b, [&](py::handle k, py::handle v) {
        if (st.kinds.is_mapping(v)) {
            py::object into;
            // The short path needs both sides to be exact dicts: a subclass of dict may define its
            // own lookup, and a nested value of another type needs a container of that type.
            if (PyDict_CheckExact(v.ptr()) && PyDict_CheckExact(a.ptr())) {
                // The empty dict is only needed when `a` lacks the key.
                into = dict_lookup(a, k);
                if (!into) into = steal(PyDict_New());
            } else {
                // A key new to a gets an empty mapping of v's own type, so an OrderedDict in b
                // arrives as an OrderedDict. The type must be callable without arguments, even
                // when a already has the key, as the default is built first.
                py::object fresh = steal(PyObject_CallNoArgs(type_of(v).ptr()));
                into = st.maps.get(a, k, fresh);
            }
            // The write is needed even when the merge worked in place: into may be a new mapping
            // that a does not hold yet, or the result may be v itself. Filling a new mapping also
            // keeps a from sharing v with b.
            set_item(a, k, update(st, into, v, list_extend));
            return;
        }
        // The truth of list_extend is asked after the kind test, so scalar values do not pay for
        // it. Keys that are not strings cannot carry the markup and fall through to the plain
        // assignment.
        if (st.kinds.is_mutable_sequence(v) && truth(list_extend) && PyUnicode_Check(k.ptr())) {
            py::object name = st.maps.list_extend_target(k);
            // No name means the key is an ordinary one, and its list replaces whatever a had under
            // that key.
            if (!name) {
                set_item(a, k, v);
                return;
            }
            // With a = {"xs": [1]}, the key "%EXTEND_LIST{ xs }" and the value [2] give {"xs": [1,
            // 2]}. When a has no "xs", a new list is stored and then extended, so a does not end
            // up sharing the list of b.
            py::object existing = st.maps.setdefault(a, name, steal(PyList_New(0)));
            if (st.kinds.is_mutable_sequence(existing)) {
                py::object target = steal(PyObject_GetItem(a.ptr(), name.ptr()));
                call_method(target, st.name_extend, v);
            } else {
                // Something that is not a list cannot be extended, so the new list takes its place
                // under the bare name, without the markup.
                set_item(a, name, v);
            }
            return;
        }
        set_item(a, k, v);
    });
    return borrow(a.ptr());
}

py::object recursive_update(Args& args) {
    State& st = args.state<State>();
    // Done here and not in update(), which calls itself for nested mappings and would otherwise
    // fetch the token at each level.
    st.kinds.refresh();
    return update(st, args[0], args[1], args.get(2, Py_False));
}

// The counterpart of update() in which a wins: values already in a stay and b supplies what is
// absent. For example, a = {"x": 1} and b = {"x": {"y": 2}, "z": 3} give {"x": 1, "z": 3}.
py::object fill_missing(State& st, py::handle a, py::handle b) {
    RecursionGuard recursion(" while filling nested mappings");
    const bool plain = PyDict_CheckExact(a.ptr());
    for_each_item(st.maps, b, [&](py::handle k, py::handle v) {
        if (st.kinds.is_mapping(v)) {
            // The empty dict stands in for a missing key, so a missing key and an existing mapping
            // take the same recursive path. The nested mapping of b is thereby copied level by
            // level, not shared.
            py::object existing = st.maps.get(a, k, steal(PyDict_New()));
            if (st.kinds.is_mapping(existing)) {
                // A plain dict answers the second lookup as it did the first.
                py::object into = plain ? existing : st.maps.get(a, k, steal(PyDict_New()));
                set_item(a, k, fill_missing(st, into, v));
                return;
            }
        }
        // Reached for plain values and also for a mapping in b that meets a non-mapping in a. In
        // the second case the key exists, so setdefault leaves a's value alone.
        st.maps.setdefault(a, k, v);
    });
    return borrow(a.ptr());
}

py::object recursive_setdefault(Args& args) {
    State& st = args.state<State>();
    st.kinds.refresh();
    return fill_missing(st, args[0], args[1]);
}

// Converts from the outside in: type_ is called on the whole mapping first, then on the nested
// mappings found in its result. type_ must accept a mapping as its one argument.
py::object cast(State& st, py::handle d, py::handle type_) {
    RecursionGuard recursion(" while casting nested mappings");
    py::object result = steal(PyObject_CallOneArg(type_.ptr(), d.ptr()));
    for_each_item(st.maps, result, [&](py::handle k, py::handle v) {
        if (!st.kinds.is_mapping(v)) return;
        py::object nested = st.maps.get(result, k, steal(PyDict_New()));
        // Replaces a value under a key that is already present, so a dict result does not change
        // size while it is being walked.
        set_item(result, k, cast(st, nested, type_));
    });
    return result;
}

py::object recursive_cast(Args& args) {
    State& st = args.state<State>();
    st.kinds.refresh();
    return cast(st, args[0], args[1]);
}

// Walks the path and creates missing levels as dicts, then writes under the last key and returns
// val. With d = {}, keys = ["a", "b"] and val = 1, d becomes {"a": {"b": 1}}.
py::object set_dict_by_key_path(Args& args) {
    const State& st = args.state<State>();
    py::handle keys = args[1], val = args[2];
    // An empty path names no place to write, so d is left untouched and the result is None, not
    // val.
    if (!truth(keys)) return py::none();
    py::object level = borrow(args[0].ptr());
    py::object all_but_last = steal(PySlice_New(nullptr, py::int_(-1).ptr(), nullptr));
    // The equivalent of keys[:-1], so keys has to be a sequence that supports slicing; an iterator
    // will not do.
    py::object leading = steal(PyObject_GetItem(keys.ptr(), all_but_last.ptr()));
    py::object it = steal(PyObject_GetIter(leading.ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object key = steal(next);
        // setdefault both creates a missing level and steps into it. Levels made here remain in d
        // if a later step raises.
        level = st.maps.setdefault(level, key, steal(PyDict_New()));
    }
    // PyIter_Next returns null at the end and on failure alike, so the indicator must be checked
    // before the walk counts as complete.
    if (PyErr_Occurred()) throw_error();
    py::object last = steal(PyObject_GetItem(keys.ptr(), py::int_(-1).ptr()));

    if (!args.truth(3)) {
        set_item(level, last, val);
        return borrow(val.ptr());
    }
    py::object existing = st.maps.get(level, last, Py_None);
    // A missing key and a stored None are treated the same: both start a new list holding just
    // val.
    if (existing.is_none()) {
        py::object fresh = steal(PyList_New(0));
        if (PyList_Append(fresh.ptr(), val.ptr()) < 0) throw_error();
        set_item(level, last, fresh);
    } else if (PyList_CheckExact(existing.ptr())) {
        if (PyList_Append(existing.ptr(), val.ptr()) < 0) throw_error();
    } else if (PyList_Check(existing.ptr())) {
        // A list subclass may define its own append, which PyList_Append would bypass.
        call_method(existing, st.name_append, val);
    } else {
        // Raised before anything is written under the last key, so the existing value survives.
        py::object message = format("expected list for element given by key {}. Got {}", keys,
                                    type_of(existing));
        raise(steal(PyObject_CallOneArg(PyExc_ValueError, message.ptr())));
    }
    return borrow(val.ptr());
}

// ---------------------------------------------------------------------------
// Unique key names
// ---------------------------------------------------------------------------

// `left == right` or `left != right` as Python code compares: no identity
// shortcut, the result's own truth.
bool compare(py::handle left, py::handle right, int op) {
    return truth(steal(PyObject_RichCompare(left.ptr(), right.ptr(), op)));
}

// The direct dict call is kept to exact dicts. Subclasses and other containers go through the
// general protocol, so a __contains__ of their own is respected.
bool contains(py::handle container, py::handle key) {
    int r = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key.ptr())
                                               : PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

py::object get_item(py::handle container, py::handle key) {
    if (PyDict_CheckExact(container.ptr())) {
        py::object found = dict_lookup(container, key);
        if (found) return found;
        // dict_lookup reports a missing key by an empty result without an exception, so the
        // KeyError of a Python subscript has to be raised here.
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw_error();
    }
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

// Tries key_1, key_2 and so on, and returns the first name not in the dictionary. None means that
// no new name is needed. With {"a": 1, "a_1": 2}, key "a" and value 3 give "a_2", while value 2
// gives None because "a_1" already holds it.
py::object generate_unique_key_name(Args& args) {
    const State& st = args.state<State>();
    py::handle value = args[1], dictionary = args[2];
    py::object key_text = text_of(args[0]);
    for (Py_ssize_t n = 1; n < PY_SSIZE_T_MAX; ++n) {
        py::object candidate = steal(PyUnicode_FromFormat("%U_%zd", key_text.ptr(), n));
        if (!contains(dictionary, candidate)) {
            log_debug(st, st.logger,
                      steal(PyUnicode_FromFormat("Renaming repeated key from %U to %U", key_text.ptr(),
                                                 candidate.ptr())));
            return candidate;
        }
        // With allow_match set, an equal value does not end the search, so the result is a free
        // name even if the pair is already stored under an earlier number.
        if (compare(get_item(dictionary, candidate), value, Py_EQ) && !args.truth(3)) return py::none();
    }
    return py::none();
}

// Adds source to a copy of the destination without losing values: when a key is there with a
// different value, the first keeps the name and the newcomer is renamed. Source {"a": 2} and
// destination {"a": 1} give {"a": 1, "a_1": 2}.
py::object create_extended_dict(Args& args) {
    const State& st = args.state<State>();
    py::handle source = args[0];
    // Copies the destination into a new dict. The caller's mapping is not written to, and the
    // shared default can be used again by the next call.
    py::object unique =
        steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), args.get(1, st.empty_dest).ptr()));
    py::handle rename_keys = args.get(2, Py_True);
    for_each_item(st.maps, source, [&](py::handle key, py::handle value) {
        py::object stored = dict_lookup(unique, key);
        // A missing key and an equal stored value both skip this branch, so repeating the same
        // pair does not produce a renamed key.
        if (stored && compare(stored, value, Py_NE)) {
            py::object namer = module_global(args.module(), st.g_generate_unique_key_name);
            py::object alt_key = call(namer, key, value, unique);
            // With rename_keys off, the conflicting value is dropped and the stored one stays. The
            // name is still asked for first, so its debug message appears in that case too.
            if (!alt_key.is_none() && truth(rename_keys)) set_item(unique, alt_key, value);
            return;
        }
        set_item(unique, key, value);
    });
    return unique;
}

// ---------------------------------------------------------------------------
// Length limits
// ---------------------------------------------------------------------------

// The bounds of one enforce_max_key_value_length call, handed down to every
// nested mapping it checks.
struct Limits {
    // The members are borrowed: they refer to the module's state and to the arguments of the
    // running call, so a Limits object must not outlive that call.
    State& st;
    PyObject* module;
    py::handle max_key_length;
    py::handle max_value_length;
};

// `length > bound`; a bound of another type compares as Python code would.
bool exceeds(Py_ssize_t length, py::handle bound) {
    if (PyLong_CheckExact(bound.ptr())) {
        // A bound too large for 64 bits sets overflow to 1 and no length exceeds it; one too far
        // below zero sets -1 and every length does. In range, a length of 41 exceeds 40 but a
        // length of 40 does not.
        int overflow = 0;
        long long native = PyLong_AsLongLongAndOverflow(bound.ptr(), &overflow);
        if (native == -1 && PyErr_Occurred()) throw_error();
        return overflow ? overflow < 0 : length > native;
    }
    // Lets a float infinity act as "no limit", while a bound that cannot be ordered against an int
    // raises its usual TypeError.
    return truth(steal(PyObject_RichCompare(py::int_(length).ptr(), bound.ptr(), Py_GT)));
}

// Raises if the text form of item is longer than its bound. The length counts code points, not
// encoded bytes, and a non-string item is measured by its text.
void check_length(const Limits& limits, py::handle item, bool is_key) {
    py::object text = text_of(item);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    py::handle bound = is_key ? limits.max_key_length : limits.max_value_length;
    if (!exceeds(length, bound)) return;
    const char* kind = is_key ? "key" : "value";
    const char* title = is_key ? "Key" : "Value";
    // A bound may be of any type, so it is formatted into a string first; %U accepts nothing else.
    py::object bound_text = steal(PyObject_Format(bound.ptr(), nullptr));
    py::object message = steal(PyUnicode_FromFormat(
        "\nThe following %s has a length that is too long.\n%s:\n %U\nMaximum length for %ss is %U "
        "characters long (yours is %zd)",
        kind, title, text.ptr(), kind, bound_text.ptr(), length));
    raise(steal(PyObject_CallOneArg(PyExc_Exception, message.ptr())));
}

void check_dict(const Limits& limits, py::handle mapping) {
    State& st = limits.st;
    for_each_item(st.maps, mapping, [&](py::handle key, py::handle value) {
        check_length(limits, key, true);
        if (st.kinds.is_mapping(value)) {
            py::object enforce = module_global(limits.module, st.g_enforce_max_key_value_length);
            // The empty first slot belongs to PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the
            // callee borrow the place before the arguments. The one positional argument is
            // followed by the two bounds, named by limit_kwnames.
            PyObject* argv[] = {nullptr, value.ptr(), limits.max_key_length.ptr(), limits.max_value_length.ptr()};
            steal(PyObject_Vectorcall(enforce.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      st.limit_kwnames.ptr()));
        } else if (st.kinds.is_mutable_sequence(value)) {
            // Elements of a list are measured one at a time against the value bound, not the list
            // as a whole. A mapping inside the list is measured by its text and not descended
            // into.
            py::object it = steal(PyObject_GetIter(value.ptr()));
            while (PyObject* next = PyIter_Next(it.ptr())) check_length(limits, steal(next), false);
            if (PyErr_Occurred()) throw_error();
        } else {
            check_length(limits, value, false);
        }
    });
}

// Accepts a mapping or a list of mappings and returns None if all lengths fit. The first item that
// is too long raises and ends the check.
py::object enforce_max_key_value_length(Args& args) {
    State& st = args.state<State>();
    st.kinds.refresh();
    RecursionGuard recursion(" while checking key and value lengths");
    py::handle data = args[0];
    // The defaults come from the state filled at import, so rebinding MAX_KEY_LENGTH in the Python
    // module does not change them.
    Limits limits{st, args.module(), args.get(1, st.max_key_length), args.get(2, st.max_value_length)};
    if (st.kinds.is_mapping(data)) {
        check_dict(limits, data);
    } else if (st.kinds.is_mutable_sequence(data)) {
        // Elements go straight to check_dict, which expects to iterate over keys and values.
        py::object it = steal(PyObject_GetIter(data.ptr()));
        while (PyObject* next = PyIter_Next(it.ptr())) check_dict(limits, steal(next));
        if (PyErr_Occurred()) throw_error();
    } else {
        py::object type_text = text_of(type_of(data));
        log_debug(st, st.logger,
                  steal(PyUnicode_FromFormat("Not a dictionary or list, got %U, skipping length enforcement check",
                                             type_text.ptr())));
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Loaders for command-line text
// ---------------------------------------------------------------------------

py::object load_dict_from_json_string(Args& args) {
    const State& st = args.state<State>();
    PyObject* module = args.module();
    py::object text = call(module_global(module, st.g_decode_cli_string), args[0]);
    py::object loaded = call_method(module_global(module, st.g_json), st.name_loads, text);
    // Valid JSON need not be an object: the text [1] parses without error but is turned away here
    // with a ValueError. Errors of the parser itself pass through unchanged.
    if (!PyDict_Check(loaded.ptr())) {
        py::object type_text = text_of(type_of(loaded));
        py::object data_text = text_of(loaded);
        py::object message = steal(PyUnicode_FromFormat(
            "The meta JSON data did not load into a dictionary. \nExpected <class 'dict'>, received "
            "%U.\n\nLoaded JSON Data:\n%U",
            type_text.ptr(), data_text.ptr()));
        raise(steal(PyObject_CallOneArg(PyExc_ValueError, message.ptr())));
    }
    return loaded;
}

// The decoded form of a key=value text.  Letters that happen to form
// URL-safe base64 (`key=`, say) decode to bytes that are no text: such a
// text meant itself, so it is taken as unquoted, not decoded.
py::object kv_text(const State& st, PyObject* module, py::handle loadable) {
    py::object decoded = call(module_global(module, st.g_decode_cli_string), loadable);
    if (!PyBytes_Check(decoded.ptr())) return decoded;
    // The null error mode means strict decoding, so invalid UTF-8 fails here and does not slip
    // through as replacement characters.
    PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(decoded.ptr()), PyBytes_GET_SIZE(decoded.ptr()), nullptr);
    if (text) return steal(text);
    // Other failures, such as running out of memory, say nothing about the text and must reach the
    // caller.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw_error();
    PyErr_Clear();
    return call(st.unquote, loadable);
}

// Splits the text as a shell would, so a quoted value may contain spaces, and stores each word as
// a pair. If a key occurs twice, the last one wins.
py::object load_dict_from_kv_string(Args& args) {
    const State& st = args.state<State>();
    PyObject* module = args.module();
    py::object kv_dict = steal(PyDict_New());
    py::object text = kv_text(st, module, args[0]);
    py::object words = call_method(module_global(module, st.g_shlex), st.name_split, text);
    py::handle process_values = args.get(1, Py_False);
    py::object it = steal(PyObject_GetIter(words.ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object word = steal(next);
        // One split at most, so "a=b=c" becomes "a" and "b=c". A word without the sign gives a
        // single half, not the pair that unpacking needs.
        py::object halves = PyUnicode_CheckExact(word.ptr())
                                ? steal(PyUnicode_Split(word.ptr(), st.equals_sign.ptr(), 1))
                                : call_method(word, st.name_split, st.equals_sign, py::int_(1));
        auto [key, value] = unpack_pair(halves);
        if (truth(process_values)) {
            int has_comma = PySequence_Contains(value.ptr(), st.comma.ptr());
            if (has_comma < 0) throw_error();
            // "a=1,2" gives the list ["1", "2"], whose items stay strings. A value with no comma
            // stays a plain string and does not become a list of one.
            if (has_comma) {
                value = PyUnicode_CheckExact(value.ptr()) ? steal(PyUnicode_Split(value.ptr(), st.comma.ptr(), -1))
                                                          : call_method(value, st.name_split, st.comma);
            }
        }
        set_item(kv_dict, key, value);
    }
    if (PyErr_Occurred()) throw_error();
    return kv_dict;
}

// Treats loadable as a path if such a file exists and as the YAML text itself otherwise.
py::object read_yaml(const State& st, PyObject* module, py::handle loadable) {
    py::object os = module_global(module, st.g_os);
    py::object is_file = call_method(steal(PyObject_GetAttr(os.ptr(), st.name_path.ptr())), st.name_isfile, loadable);
    py::object content = borrow(loadable.ptr());
    if (truth(is_file)) {
        py::object stream = call(module_global(module, st.g_open), loadable, st.read_mode);
        try {
            content = call_method(stream, st.name_read);
        } catch (py::error_already_set&) {
            // Closing must not replace the error that ended the read.
            py::object closed = py::reinterpret_steal<py::object>(
                PyObject_CallMethodNoArgs(stream.ptr(), st.name_close.ptr()));
            if (!closed) PyErr_Clear();
            throw;
        }
        // Outside the try block, so an error from this close is reported and does not lead to a
        // second close. The file is closed before parsing begins.
        call_method(stream, st.name_close);
    }
    return call_method(module_global(module, st.g_yaml), st.name_safe_load, content);
}

py::object load_dict_from_yaml(Args& args) {
    const State& st = args.state<State>();
    PyObject* module = args.module();
    try {
        return read_yaml(st, module, args[0]);
    } catch (py::error_already_set& e) {
        // Lets KeyboardInterrupt and SystemExit through, as they do not derive from Exception.
        // File errors and YAML syntax errors both end in the log message and None.
        if (!e.matches(PyExc_Exception)) throw;
    }
    log_debug(st, module_global(module, st.g_logger), py::str("Unable to load the yaml file"));
    return py::none();
}

// The argument is the text of a Python list whose elements are JSON texts. Elements {"a": 1} and
// {"a": 2} load as {"a": 1, "a_1": 2}, or as {"a": 1} with unique_keys off.
py::object load_dict_from_list(Args& args) {
    const State& st = args.state<State>();
    PyObject* module = args.module();
    py::object loaded = steal(PyDict_New());
    py::object elements = call(module_global(module, st.g_literal_eval), args[0]);
    py::handle unique_keys = args.get(1, Py_True);
    py::object it = steal(PyObject_GetIter(elements.ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object element = steal(next);
        py::object one = call(module_global(module, st.g_load_dict_from_json_string), element);
        // The result so far is passed as the destination, so on a conflict the earlier element
        // keeps the key. The call returns a new dict, which has to replace loaded.
        loaded = call(module_global(module, st.g_create_extended_dict), one, loaded, unique_keys);
    }
    if (PyErr_Occurred()) throw_error();
    return loaded;
}

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

// A function whose annotations are the texts given, as a module written
// with postponed evaluation of annotations has them.
void def_annotated(Module& m, const char* name, const char* spec, Impl impl,
                   std::initializer_list<std::pair<const char*, const char*>> annotations) {
    // Builds the function without binding it; the name is bound at the end, once the annotations
    // are in place.
    py::object fn = m.function(name, name, spec, nullptr, impl);
    py::dict texts;
    for (const auto& [param, text] : annotations) texts[py::str(param)] = py::str(text);
    fn.attr("__annotations__") = texts;
    m.attr(name, fn);
}

void exec_dicts(Module& m) {
    State& st = m.make_state<State>();
    st.unquote = import_from("urllib.parse", "unquote");

    // The functions fetch json, os, shlex and yaml from the module namespace at call time, so
    // these bindings are needed for them to work and not just for importers.
    m.attr("re", import("re"))
        .attr("os", import("os"))
        .attr("sys", import("sys"))
        .attr("json", import("json"))
        .attr("yaml", import("yaml"))
        .attr("shlex", import("shlex"))
        .attr("logging", import("logging"));
    m.attr("literal_eval", import_from("ast", "literal_eval"));
    py::object mapping = import_from("collections.abc", "Mapping");
    py::object mutable_sequence = import_from("collections.abc", "MutableSequence");
    st.kinds.init(mapping, mutable_sequence, import_from("abc", "get_cache_token"));
    m.attr("Mapping", mapping).attr("MutableSequence", mutable_sequence);
    m.attr("decode_cli_string", import_from("vandra.utils.strings", "decode_cli_string"));
    py::object configuration = import_from("vandra.configuration", "configuration");
    m.attr("cfg", configuration);
    st.logger = m.logger();
    m.attr("logger", st.logger);
    st.maps.set_list_extend(import_from("re", "compile")(kListExtendPattern), kListExtendPrefix);
    m.attr("LIST_EXTEND_PATTERN", st.maps.list_extend_pattern);
    // Read once while the module loads; 40 applies when the configuration has no entry. Later
    // changes to the configuration do not reach this value.
    st.max_key_length = configuration.attr("get")("limits.dicts.max_key_length", 40);
    m.attr("MAX_KEY_LENGTH", st.max_key_length);
    st.max_value_length = configuration.attr("get")("limits.dicts.max_value_length", 512);
    m.attr("MAX_VALUE_LENGTH", st.max_value_length);

    // The order of names in a signature sets the argument indexes in the implementation:
    // list_extend is third here and is read as index 2. Reordering one side requires changing the
    // other.
    m.def("recursive_update", "a, b, *, list_extend=False", nullptr, recursive_update);
    m.def("recursive_setdefault", "a, b", nullptr, recursive_setdefault);
    m.def("recursive_cast", "d, type_", nullptr, recursive_cast);
    m.def("set_dict_by_key_path", "d, keys, val, *, append_list=False", nullptr, set_dict_by_key_path);
    m.def("create_extended_dict", "source_dict, dest_dict={}, rename_keys=True", nullptr, create_extended_dict);
    def_annotated(m, "generate_unique_key_name", "key, value, dictionary, allow_match=False", generate_unique_key_name,
                  {{"return", "str"}});
    m.def("enforce_max_key_value_length", "dict_to_check, max_key_length=MAX_KEY_LENGTH, max_value_length=MAX_VALUE_LENGTH", nullptr,
          enforce_max_key_value_length);
    def_annotated(m, "load_dict_from_json_string", "loadable", load_dict_from_json_string, {{"return", "dict"}});
    def_annotated(m, "load_dict_from_kv_string", "loadable, process_values=False", load_dict_from_kv_string,
                  {{"return", "dict"}});
    def_annotated(m, "load_dict_from_yaml", "loadable", load_dict_from_yaml,
                  {{"loadable", "str"}, {"return", "dict"}});
    def_annotated(m, "load_dict_from_list", "loadable, unique_keys=True", load_dict_from_list, {{"return", "dict"}});
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(dicts, vandra::exec_dicts)
