// vandra.utils.xfer.bases.xfer: XferBase, the base of the OS- and
// protocol-specific file transfer utilities that the plug-ins provide.
#include "core/iteration.hpp"
#include "core/mappings.hpp"
#include "core/core.hpp"

#include <climits>

namespace vandra {
namespace {

constexpr const char* kXferBaseDoc =
    "Base of the OS- and protocol-specific file transfer utilities.\n\n"
    "Calling it returns an instance of the Xfer class of the plug-in registered\n"
    "for the os (and protocol) asked for.";

// Characters that may stand in the user part of a URL as they are; every
// other one is percent-encoded.
constexpr const char* kUserinfoSafe = "!$&'()*+,;=";

// What the functions share for the life of the module: exec_xfer fills the held objects before it
// builds the class, and the names are interned once here so that a call needs no new string for an
// attribute or keyword. A function that reads logger, urlparse or their neighbours must not run
// before exec_xfer has set them.
struct State : ModuleState {
    Mappings maps;
    Held<> logger;
    Held<> urlparse;
    Held<> urlunparse;
    Held<> quote;
    Held<> unquote;
    // Applied to a password before it is used: by credential_pair to that of a named credential,
    // and by percent_encoded to each part that goes into a URL.
    Held<> to_plaintext;
    // Name of the credential to take when neither a protocol nor an abstraction key yields one.
    Held<> default_cred;
    // Protocol name to port number, such as "http" to 80. validate_and_update_url writes a testbed
    // port only for a protocol listed here, and only if the port differs from this number.
    Held<> default_ports;
    Held<> object_new;

    // Read from the module's namespace at each use.
    HeldStr n_time = intern("time");
    HeldStr n_psutil = intern("psutil");

    HeldStr n_sleep = intern("sleep");
    HeldStr n_Process = intern("Process");
    HeldStr n_connections = intern("connections");
    HeldStr n_laddr = intern("laddr");
    HeldStr n_plugin_mgr = intern("__plugin_mgr__");
    HeldStr n_get_plugin = intern("get_plugin");
    HeldStr n_get_subplugin = intern("get_subplugin");
    HeldStr n_Xfer = intern("Xfer");
    HeldStr n___name__ = intern("__name__");
    HeldStr n___module__ = intern("__module__");
    HeldStr n___qualname__ = intern("__qualname__");
    HeldStr n__parent = intern("_parent");
    HeldStr n_os = intern("os");
    HeldStr n_testbed = intern("testbed");
    HeldStr n_device = intern("device");
    HeldStr n_protocol = intern("protocol");
    HeldStr n_children = intern("children");
    HeldStr n_abstraction_key = intern("abstraction_key");
    HeldStr n_close = intern("close");
    HeldStr n_stat = intern("stat");
    HeldStr n_st_size = intern("st_size");
    HeldStr n_pop = intern("pop");
    HeldStr n_casefold = intern("casefold");
    HeldStr n_replace = intern("replace");
    HeldStr n_split = intern("split");
    HeldStr n_servers = intern("servers");
    HeldStr n_server = intern("server");
    HeldStr n_address = intern("address");
    HeldStr n_port = intern("port");
    HeldStr n_credentials = intern("credentials");
    HeldStr n_username = intern("username");
    HeldStr n_password = intern("password");
    HeldStr n_spawn = intern("spawn");
    HeldStr n_pid = intern("pid");
    HeldStr n_debug = intern("debug");
    HeldStr n_warning = intern("warning");
    HeldStr n_scheme = intern("scheme");
    HeldStr n_hostname = intern("hostname");
    HeldStr n_netloc = intern("netloc");
    HeldStr n__replace = intern("_replace");
    HeldStr n_is_local = intern("is_local");
    HeldStr n_number_check = intern("_server_name_number_check");
    HeldStr n_get_server_block = intern("get_server_block");
    HeldStr n_get_auth = intern("get_auth");
    HeldStr n_get_hostname = intern("get_hostname");
    HeldStr n_get_local_ip = intern("get_local_ip");
    HeldStr n_get_protocol = intern("get_protocol");
    HeldStr n_is_valid_ip = intern("is_valid_ip");

    // Keyword names for call_kw, which pairs them with the last values passed, so names and values
    // must stay in the same order. The names are part of the contract with plug-ins: an override
    // of get_server_block must keep server_name_or_ip, protocol and device as parameter names, or
    // these calls fail.
    Held<py::tuple> kw_child = py::make_tuple(intern("os"), intern("testbed"), intern("_parent"));
    Held<py::tuple> kw_block_protocol = py::make_tuple(intern("server_name_or_ip"), intern("protocol"), intern("device"));
    Held<py::tuple> kw_block = py::make_tuple(intern("server_name_or_ip"), intern("device"));
    Held<py::tuple> kw_safe = py::make_tuple(intern("safe"));
    Held<py::tuple> kw_netloc = py::make_tuple(intern("netloc"));

    HeldStr empty = py::str("");
    HeldStr file = py::str("file");
    HeldStr ftp = py::str("ftp");
    HeldStr http = py::str("http");
    HeldStr scp = py::str("scp");
    HeldStr sftp = py::str("sftp");
    HeldStr dot = py::str(".");
    HeldStr slashes = py::str("//");
    HeldStr scheme_end = py::str("://");
    // Holds the ":" and the "@" because the text it replaces runs from the one through the other;
    // without them a masked URL would lose its separators.
    HeldStr masked_secret = py::str(":***@");
    HeldStr userinfo_safe = py::str(kUserinfoSafe);

};

State& state(Args& a) { return a.state<State>(); }

// Takes over a new reference without testing it. A null result stays null with the Python error
// still pending, so the caller must test it and then either clear, take or throw that error.
py::object own(PyObject* ref) { return py::reinterpret_steal<py::object>(ref); }

// Python's == as a bool. The comparison takes an object as equal to itself without calling its
// __eq__, and an error raised by __eq__ is passed on instead of being read as "not equal".
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_error();
    return r != 0;
}

// Raises exc_type(message) for a message that is a Python str.
[[noreturn]] void fail(PyObject* exc_type, py::handle message) { raise(call(py::handle(exc_type), message)); }

// The level is the interned name of the logger method to call, n_debug or n_warning.
void log(const State& st, py::handle level, py::handle message) { call_method(st.logger, level, message); }

py::object parse_url(const State& st, py::handle url) { return call(st.urlparse, url); }

// Declared ahead because without_secret, which comes first, ends in it on each path that returns.
py::object without_url_secrets(const State& st, py::handle text);

// A text that names a URL (or holds one) with the password of `target`
// masked, so that credentials written into a URL never reach a log line or
// an error message; a plug-in's error may quote other URLs, masked too.
py::object without_secret(const State& st, py::handle text, py::handle target) {
    // Without two strings there is no password of `target` to look for, so only the general scan
    // is left.
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_Check(target.ptr())) return without_url_secrets(st, text);
    // Called directly so that a target urlparse rejects, for example with a ValueError, still gets
    // its text masked. An interrupt, which is not an Exception, goes up unchanged.
    PyObject* parsed = PyObject_CallOneArg(st.urlparse.ptr(), target.ptr());
    if (!parsed) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
        PyErr_Clear();
        return without_url_secrets(st, text);
    }
    py::object password = get_attr(own(parsed), st.n_password);
    if (!PyUnicode_Check(password.ptr()) || PyUnicode_GET_LENGTH(password.ptr()) == 0) {
        return without_url_secrets(st, text);
    }
    py::object result = borrow(text);
    // The password is looked for both as written and percent-decoded, since an error may quote
    // either: "p%2Fq" and "p/q". The decoded form has to be replaced here because the general scan
    // stops at its "/". The ":" and "@" around the needle keep a short password such as "a" from
    // being replaced all over the text.
    for (py::object form : {password, call(st.unquote, password)}) {
        py::object needle = steal(PyUnicode_FromFormat(":%U@", form.ptr()));
        result = call_method(result, st.n_replace, needle, st.masked_secret);
    }
    return without_url_secrets(st, result);
}

// A text with the password of every URL written in it masked: a plug-in's
// error may quote the URL it was given, credentials and all, and which URL
// is not known beforehand.  The user part runs from "://" to the last "@"
// before the path, and the password from its first ":" on, as urlparse
// splits them; white space ends a URL written in a sentence.
py::object without_url_secrets(const State& st, py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return borrow(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    py::object pieces;
    Py_ssize_t copied = 0;
    for (Py_ssize_t from = 0;;) {
        Py_ssize_t found = PyUnicode_Find(text.ptr(), st.scheme_end.ptr(), from, n, 1);
        if (found == -2) throw_error();
        if (found < 0) break;
        const Py_ssize_t start = found + 3;
        Py_ssize_t end = start, at = -1, colon = -1;
        // Later "@" signs overwrite earlier ones, so `at` ends as the last one before the path,
        // query, fragment or white space.
        for (; end < n; ++end) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, end);
            if (c == '/' || c == '?' || c == '#' || Py_UNICODE_ISSPACE(c)) break;
            if (c == '@') at = end;
        }
        for (Py_ssize_t i = start; i < at; ++i) {
            if (PyUnicode_READ(kind, data, i) == ':') {
                colon = i;
                break;
            }
        }
        // Needs at least one character between ":" and "@": "bob:@h" has an empty password and
        // "bob@h" has none, and both stay as they are. The list of pieces is made only at the
        // first hit, so a text without a password costs no copy.
        if (colon >= 0 && colon + 1 < at) {
            if (!pieces) pieces = steal(PyList_New(0));
            py::object before = steal(PyUnicode_Substring(text.ptr(), copied, colon));
            if (PyList_Append(pieces.ptr(), before.ptr()) < 0 ||
                PyList_Append(pieces.ptr(), st.masked_secret.ptr()) < 0) {
                throw_error();
            }
            copied = at + 1;
        }
        // `end` is past the "://" just found, so the search always moves forward, and the loop
        // ends when no further one is left.
        from = end;
    }
    if (!pieces) return borrow(text);
    py::object rest = steal(PyUnicode_Substring(text.ptr(), copied, n));
    if (PyList_Append(pieces.ptr(), rest.ptr()) < 0) throw_error();
    return steal(PyUnicode_Join(st.empty.ptr(), pieces.ptr()));
}

// The interpreter's name of a callable in its call errors: "module.Qual()".
py::object callable_text(const State& st, py::handle fn) {
    py::object qualname = getattr_opt(fn, st.n___qualname__);
    if (!qualname) return text_of(fn);
    py::object module = getattr_opt(fn, st.n___module__);
    // Builtins are named without their module, as "dict()", and others with it, as
    // "pkg.mod.Xfer()". A callable without __qualname__ has already been given as its plain text.
    if (module && PyUnicode_Check(module.ptr()) && PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") != 0) {
        return steal(PyUnicode_FromFormat("%U.%S()", module.ptr(), qualname.ptr()));
    }
    return steal(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

// ---------------------------------------------------------------------------
// Construction, children and the end of use
// ---------------------------------------------------------------------------

// The class that the plug-ins offer for `os` and `protocol`, which must
// derive from `cls`.
py::object plugin_class(const State& st, py::handle cls, py::handle os, py::handle protocol) {
    // This plug-in must exist even when a protocol is given: it is the fallback, and its __name__
    // goes into the later error messages.
    py::object os_plugin = call_method(get_attr(cls, st.n_plugin_mgr), st.n_get_plugin, os);
    if (!truth(os_plugin)) fail(PyExc_Exception, format("Cannot find xfer plugin for os {}.", os));

    // A missing sub-plug-in, or one without Xfer, leaves the OS plug-in's
    // own class; the protocol None always does.
    py::object found;
    // These lookups leave their error pending rather than throw, because an AttributeError is an
    // expected outcome here. It also covers a registry that returns None for the sub-plug-in,
    // since None has no Xfer.
    if (py::object registry = own(PyObject_GetAttr(cls.ptr(), st.n_plugin_mgr.ptr()))) {
        PyObject* argv[] = {registry.ptr(), os.ptr(), protocol.ptr()};
        py::object subplugin =
            own(PyObject_VectorcallMethod(st.n_get_subplugin.ptr(), argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (subplugin) found = own(PyObject_GetAttr(subplugin.ptr(), st.n_Xfer.ptr()));
    }
    if (!found) {
        // Only an AttributeError leads to the fallback on the OS plug-in's class. Other errors,
        // such as one from importing a broken plug-in, go to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        py::object missing_subplugin = take_error();
        Handling handling(missing_subplugin);
        if (py::object registry = own(PyObject_GetAttr(cls.ptr(), st.n_plugin_mgr.ptr()))) {
            py::object plugin = own(PyObject_CallMethodOneArg(registry.ptr(), st.n_get_plugin.ptr(), os.ptr()));
            if (plugin) found = own(PyObject_GetAttr(plugin.ptr(), st.n_Xfer.ptr()));
        }
        if (!found) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
            py::object missing_class = take_error();
            Handling inner(missing_class);
            py::object message = format("Cannot find Xfer class in module {}.", get_attr(os_plugin, st.n___name__));
            raise_with_context(call(py::handle(PyExc_Exception), message), missing_class);
        }
    }

    // issubclass raises TypeError when its first argument is not a class, which is how an Xfer
    // that is something else, say a function, gets its own message.
    int derived = PyObject_IsSubclass(found.ptr(), cls.ptr());
    if (derived < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
        py::object not_a_class = take_error();
        Handling handling(not_a_class);
        py::object message = format("{} is the registered xfer plugin for os {} but is not a class.", found, os);
        raise_with_context(call(py::handle(PyExc_Exception), message), not_a_class);
    }
    if (!derived) {
        fail(PyExc_Exception, format("The Xfer class in module {} does not inherit from vandra.utils.Xfer base class.",
                                     get_attr(os_plugin, st.n___name__)));
    }
    return found;
}

// Picks the class to instantiate, so that calling the base gives an object of a plug-in's class.
// The a[n] slots count the named parameters of the signature and leave out *args and **kwargs: os
// is a[1] and protocol a[2], while testbed and _parent arrive in varkw.
py::object xfer_new(Args& a) {
    const State& st = state(a);
    py::handle cls = a[0];
    py::handle os = a[1];
    py::handle protocol = a[2];
    py::object parent = dict_lookup(a.varkw(), st.n__parent);
    // A child is built for a class its parent's get_child already chose.
    const bool child = parent && truth(parent);
    py::object chosen = child ? borrow(cls) : plugin_class(st, cls, os, protocol);
    py::object name = get_attr(chosen, st.n___name__);
    py::object module = get_attr(chosen, st.n___module__);
    log(st, st.n_debug, steal(PyUnicode_FromFormat("Instantiating %sclass %S from module %S...", child ? "child " : "",
                                                   name.ptr(), module.ptr())));
    // object.__new__ gets only the class, as it could reject further arguments. Python then runs
    // __init__ with the caller's original arguments, but only if the result is an instance of the
    // class that was called; the subclass test in plugin_class guarantees that.
    return call(st.object_new, chosen);
}

// Turns the keywords into attributes of the object. Besides os and testbed these include protocol,
// device and _parent when given, since the signature does not name them. Positional arguments are
// accepted and not used.
py::object xfer_init(Args& a) {
    const State& st = state(a);
    py::handle self = a[0];
    set_attr(self, st.n_os, a[1]);
    set_attr(self, st.n_testbed, a[2]);
    for_each_dict_item(a.varkw(), [&](const py::object& key, const py::object& value) { set_attr(self, key, value); });
    // Set after the keywords so that one called `children` cannot replace the cache that get_child
    // and remove_child work on.
    set_attr(self, st.n_children, steal(PyDict_New()));
    return py::none();
}

// Builds the keywords os, testbed, device and protocol from a device and calls the class with
// them, so xfer_new chooses the plug-in and xfer_init stores them as attributes.
py::object xfer_from_device(Args& a) {
    const State& st = state(a);
    py::handle cls = a[0];
    py::handle device = a[1];
    py::object testbed = borrow(a[2]);
    // An attribute on the device wins over the testbed argument, even when its value is None; the
    // argument counts only for a device without the attribute.
    if (py::object own_testbed = getattr_opt(device, st.n_testbed)) testbed = own_testbed;
    py::object kwargs = steal(PyDict_New());
    if (PyDict_SetItem(kwargs.ptr(), st.n_os.ptr(), get_attr(device, st.n_os).ptr()) < 0 ||
        PyDict_SetItem(kwargs.ptr(), st.n_testbed.ptr(), testbed.ptr()) < 0 ||
        PyDict_SetItem(kwargs.ptr(), st.n_device.ptr(), device.ptr()) < 0 ||
        PyDict_SetItem(kwargs.ptr(), st.n_protocol.ptr(), a[3].ptr()) < 0) {
        throw_error();
    }
    // A repeated keyword must fail as it would in a Python call, not overwrite the device's value.
    // In practice that is `os`, since the signature already keeps device, testbed and protocol out
    // of varkw.
    for_each_dict_item(a.varkw(), [&](const py::object& key, const py::object& value) {
        if (dict_has(kwargs, key)) {
            fail(PyExc_TypeError, steal(PyUnicode_FromFormat("%U got multiple values for keyword argument '%U'",
                                                             callable_text(st, cls).ptr(), key.ptr())));
        }
        if (PyDict_SetItem(kwargs.ptr(), key.ptr(), value.ptr()) < 0) throw_error();
    });
    return call_star(cls, a.varargs(), kwargs);
}

py::object xfer_enter(Args& a) { return borrow(a[0]); }

// Calls close through the object, so a plug-in's override runs. The None returned lets an
// exception from the with block carry on.
py::object xfer_exit(Args& a) {
    call_method(a[0], state(a).n_close);
    return py::none();
}

// None for an object that was not built by get_child and so has no _parent.
py::object xfer_parent(Args& a) {
    py::object parent = getattr_opt(a[0], state(a).n__parent);
    return parent ? parent : py::none();
}

// The base holds no connection. A plug-in that opens one overrides this, and both __exit__ and
// remove_child then reach the override.
py::object xfer_close(Args&) { return py::none(); }

// Returns the child for a key, building it on first use and keeping it in `children`, so later
// calls with that key give the same object. The class comes from the sub-plug-in registered for
// the parent's os and the key; there is no fallback to the OS plug-in as there is in plugin_class.
py::object xfer_get_child(Args& a) {
    const State& st = state(a);
    py::handle self = a[0];
    py::handle key = a[1];
    py::object cached = st.maps.get(get_attr(self, st.n_children), key, py::handle());
    if (truth(cached)) return cached;

    py::object os = get_attr(self, st.n_os);
    py::object subplugin = call_method(get_attr(self, st.n_plugin_mgr), st.n_get_subplugin, os, key);
    if (!truth(subplugin)) {
        fail(PyExc_NotImplementedError,
             format("The xfer plugin for os {} does not provide an implementation for key {}.", os, key));
    }
    PyObject* made = guard([&]() -> PyObject* {
        // Passing _parent makes xfer_new keep this class as it is; without it the constructor
        // would search the registry again with protocol None and could pick the OS plug-in's
        // class.
        py::object child = call_kw(get_attr(subplugin, st.n_Xfer), st.kw_child, get_attr(self, st.n_os),
                                   get_attr(self, st.n_testbed), self);
        if (PyObject_SetItem(get_attr(self, st.n_children).ptr(), key.ptr(), child.ptr()) < 0) throw_error();
        // credential_pair later reads this key to choose credentials when no protocol is given.
        set_attr(child, st.n_abstraction_key, key);
        return child.release().ptr();
    });
    if (made) return own(made);
    if (!error_matches(PyExc_AttributeError)) throw_error();
    py::object missing = take_error();
    Handling handling(missing);
    py::object message = format("Cannot find Xfer class in module {}.", get_attr(subplugin, st.n___name__));
    raise_with_context(call(py::handle(PyExc_Exception), message), missing);
}

// Only a child that exists is closed: removing a key that was never asked
// for builds (and connects) nothing.
py::object xfer_remove_child(Args& a) {
    const State& st = state(a);
    py::handle self = a[0];
    py::handle key = a[1];
    // Read straight from the cache and not through get_child, which would build the missing child.
    py::object child = st.maps.get(get_attr(self, st.n_children), key, py::handle());
    py::object interrupt;
    if (!child.is_none()) {
        py::object closed = own(PyObject_CallMethodNoArgs(child.ptr(), st.n_close.ptr()));
        if (!closed) {
            // An ordinary failure to close is only logged, with URL passwords masked. A
            // KeyboardInterrupt or SystemExit is kept until the child is out of the cache and
            // raised after that, so a half-closed child cannot be handed out again.
            bool ordinary = PyErr_ExceptionMatches(PyExc_Exception);
            py::object error = take_error();
            if (!ordinary) {
                interrupt = error;
            } else {
                log(st, st.n_warning, without_url_secrets(st, format("Failed to close child {} : {}.", key, error)));
            }
        }
    }
    // The default None makes removing an absent key a quiet no-op.
    call_method(get_attr(self, st.n_children), st.n_pop, key, py::none());
    if (interrupt) raise(interrupt);
    return py::none();
}

// ---------------------------------------------------------------------------
// File operations and the existence check
// ---------------------------------------------------------------------------

py::object not_implemented(Args& a, const char* message) {
    // Reads __module__ through the object, so the message names the plug-in's module and not this
    // one. It does not return; the return type only lets the callers below stay one line each.
    fail(PyExc_NotImplementedError, format(message, get_attr(a[0], state(a).n___module__)));
}

py::object xfer_copyfile(Args& a) { return not_implemented(a, "The xfer module {} does not implement copyfile."); }
py::object xfer_dir(Args& a) { return not_implemented(a, "The xfer module {} does not implement dir."); }
py::object xfer_stat(Args& a) { return not_implemented(a, "The xfer module {} does not implement stat."); }
py::object xfer_chmod(Args& a) { return not_implemented(a, "The xfer module {} does not implement chmod."); }
py::object xfer_deletefile(Args& a) { return not_implemented(a, "The xfer module {} does not implement deletefile."); }
py::object xfer_renamefile(Args& a) { return not_implemented(a, "The xfer module {} does not implement renamefile."); }
py::object xfer_getspace(Args& a) { return not_implemented(a, "The xfer module {} does not implement getspace."); }

// get_hostname calls this only for an address given as a list or tuple, so a plug-in used with
// such testbeds must override it.
py::object xfer_is_valid_ip(Args&) { raise(py::handle(PyExc_NotImplementedError)); }

// range(n) as a count of tries: anything index-like; none below zero.
long long try_count(py::handle n) {
    py::object index = steal(PyNumber_Index(n.ptr()));
    int overflow = 0;
    // -1 may be a real value or the sign of an error, so the pending error decides. A number too
    // large for the type sets only `overflow`: 10**30 becomes LLONG_MAX, and -10**30 becomes 0.
    long long count = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred()) throw_error();
    if (overflow > 0) return LLONG_MAX;
    return overflow < 0 || count < 0 ? 0 : count;
}

// Calls the object's own stat until the file is found or, with check_stability, for all the tries,
// and raises if the outcome is not good enough. With max_tries 0 stat is not called and the
// existence error is raised.
py::object xfer_checkfile(Args& a) {
    const State& st = state(a);
    py::handle self = a[0];
    py::handle target = a[1];
    const long long tries = try_count(a[2]);
    py::handle delay = a[3];
    const bool check_stability = a.truth(4);
    py::handle timeout = a[5];

    const Py_ssize_t extra = PyTuple_GET_SIZE(a.varargs().ptr());
    // The arguments are the same on every try, so the tuple is built once: target, timeout, then
    // the caller's extra positional ones.
    py::object stat_args = steal(PyTuple_New(2 + extra));
    tuple_fill(stat_args, 0, target);
    tuple_fill(stat_args, 1, timeout);
    for_each_in_tuple(a.varargs(), [&](const py::object& item, Py_ssize_t i) { tuple_fill(stat_args, 2 + i, item); });

    py::object result = py::none();
    py::object previous = py::none();
    long long run = 0;
    for (long long i = 0; i < tries; ++i) {
        py::object stat = get_attr(self, st.n_stat);
        py::object found = own(PyObject_Call(stat.ptr(), stat_args.ptr(), a.varkw().ptr()));
        if (!found) {
            // NotImplementedError is what the base's stat raises, and trying again cannot change
            // that. Interrupts must not be swallowed by the retry loop either. Other errors count
            // as one failed try.
            if (PyErr_ExceptionMatches(PyExc_NotImplementedError) || !PyErr_ExceptionMatches(PyExc_Exception)) {
                throw_error();
            }
            py::object error = take_error();
            log(st, st.n_warning, without_secret(st, format("File stat error : {}", error), target));
            // Both are dropped, so a failed last try makes the whole check fail, and the next good
            // stat starts a new run instead of being compared with a size from before the failure.
            result = py::none();
            previous = py::none();
        } else {
            result = found;
            if (!check_stability) break;
            // `run` counts the latest stats in a row with the same size. Sizes 100, 200, 200 give
            // 1, 1, 2 and pass; 200, 200, 300 give 1, 2, 1 and fail, because the file was still
            // changing at the end.
            if (truth(previous) && equal(get_attr(result, st.n_st_size), get_attr(previous, st.n_st_size))) {
                ++run;
            } else {
                run = 1;
            }
            previous = result;
        }
        py::object time = module_global(a.module(), st.n_time);
        // Reached after each try that did not break out of the loop, the last one included: with
        // the defaults a missing file costs three sleeps of 2 seconds before the error.
        call_method(time, st.n_sleep, delay);
    }
    // A stat that returned a false value ends here too, not only a stat that failed.
    if (!truth(result)) {
        fail(PyExc_Exception,
             without_secret(st, format("Failure to check existence and length of file {}.", target), target));
    }
    // Two equal sizes in a row are the least that shows stability, so check_stability needs
    // max_tries of at least 2.
    if (check_stability && run < 2) {
        fail(PyExc_Exception, without_secret(st, format("The length of file {} is not stable.", target), target));
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Testbed servers and credentials
// ---------------------------------------------------------------------------

bool is_numeric_name(const State& st, py::handle self, py::handle name) {
    // Asked through the object so that a plug-in's override of the check is respected.
    return truth(call_method(self, st.n_number_check, name));
}

// A str holding a character that no integer literal holds cannot be one;
// int() itself decides for the others.
bool cannot_be_integer(py::handle name) {
    if (!PyUnicode_CheckExact(name.ptr())) return false;
    const int kind = PyUnicode_KIND(name.ptr());
    const void* data = PyUnicode_DATA(name.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '+' || c == '-' || c == '_' || Py_UNICODE_ISSPACE(c) || Py_UNICODE_ISDECIMAL(c)) continue;
        return true;
    }
    return false;
}

py::object xfer_server_name_number_check(Args& a) {
    if (cannot_be_integer(a[1])) return py::bool_(false);
    py::object number = own(PyNumber_Long(a[1].ptr()));
    if (number) return py::bool_(true);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    PyErr_Clear();
    return py::bool_(false);
}

// Numeric names and names given as None are looked up quietly.
void log_missing(const State& st, bool quiet, const char* message, py::handle name) {
    // The format must hold exactly one %S, as the name is the only value passed.
    log(st, quiet ? st.n_debug : st.n_warning, steal(PyUnicode_FromFormat(message, name.ptr())));
}

// A name to compare with a case-folded name: an exact str is folded by the
// comparison itself (it cannot fail), anything else is folded at once, so
// that a value without casefold stops the walk where it would in Python.
struct Foldable {
    py::object value;
    bool folded;
};

Foldable foldable(const State& st, py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return {borrow(value), false};
    return {call_method(value, st.n_casefold), true};
}

// folded == candidate.casefold(), with no new string for an ASCII str,
// whose case folding is its lower case.
bool folds_to(const State& st, py::handle folded, const Foldable& candidate) {
    PyObject* c = candidate.value.ptr();
    if (candidate.folded) return equal(folded, c);
    // Compares byte by byte, lowering the candidate's A to Z on the way: "TFTP1" matches the
    // folded "tftp1". An ASCII string folds to ASCII of the same length, so a different length or
    // a non-ASCII folded name settles it at once.
    if (PyUnicode_IS_ASCII(c) && PyUnicode_CheckExact(folded.ptr())) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(c);
        if (!PyUnicode_IS_ASCII(folded.ptr()) || PyUnicode_GET_LENGTH(folded.ptr()) != n) return false;
        const auto* a = static_cast<const unsigned char*>(PyUnicode_DATA(c));
        const auto* b = static_cast<const unsigned char*>(PyUnicode_DATA(folded.ptr()));
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char ch = a[i];
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<unsigned char>(ch + ('a' - 'A'));
            if (ch != b[i]) return false;
        }
        return true;
    }
    return equal(folded, call_method(candidate.value, st.n_casefold));
}

// The block of the server that another name, the key or an address names.
// An empty name names no server, and a block whose `server` is None has no
// other name.
py::object walk_servers(const State& st, py::handle servers, py::handle name) {
    // Needed because a missing `server` or `address` is read as "" below; an empty name would
    // otherwise match the first block that lacks an address.
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 0) return py::object();
    py::object folded_name;
    ItemWalk walk(st.maps, servers);
    py::object key, block;
    while (walk.next(key, block)) {
        py::object other_raw = st.maps.get(block, st.n_server, st.empty);
        const bool has_other_name = !other_raw.is_none();
        // Folded before the address is compared, so a name or key without casefold raises even for
        // a block whose address matches. xfer_get_server_block turns that AttributeError into "not
        // found".
        Foldable other_name = has_other_name ? foldable(st, other_raw) : Foldable{};
        Foldable folded_key = foldable(st, key);
        // A str name folds the same way every time.
        if (!folded_name || !PyUnicode_CheckExact(name.ptr())) folded_name = call_method(name, st.n_casefold);
        py::object address = st.maps.get(block, st.n_address, st.empty);

        // Addresses are compared exactly, as a single value or as a member of a list; only the key
        // and the other name ignore case.
        bool match = equal(name, address);
        if (!match && PyList_Check(address.ptr())) {
            int inside = PySequence_Contains(address.ptr(), name.ptr());
            if (inside < 0) throw_error();
            match = inside != 0;
        }
        if (!match) match = folds_to(st, folded_name, folded_key);
        if (!match && has_other_name) match = folds_to(st, folded_name, other_name);
        if (match) {
            log(st, st.n_debug, steal(PyUnicode_FromFormat("Using server %S from testbed", folded_name.ptr())));
            return block;
        }
    }
    return py::object();
}

// Looks for the block in a fixed order: the exact name, then the protocol as a key, then the walk
// over all servers. The protocol goes before the walk, so with a "ftp" entry in the testbed a name
// that is not itself a key gets that entry, even if another block has it as its address. The
// result goes into `block` as it is found, so the caller keeps it if a later step throws.
void find_server_block(const State& st, py::handle self, py::handle name, py::handle protocol, py::handle device,
                       bool numeric, bool quiet, py::object& block) {
    py::object servers = get_attr(get_attr(self, st.n_testbed), st.n_servers);
    block = st.maps.get(servers, name, steal(PyDict_New()));
    if (truth(block)) log(st, st.n_debug, steal(PyUnicode_FromFormat("Using server %S from testbed", name.ptr())));
    if (!truth(block) && truth(protocol)) {
        block = st.maps.get(servers, protocol, steal(PyDict_New()));
        if (truth(block)) log(st, st.n_debug, steal(PyUnicode_FromFormat("Using server %S from testbed", name.ptr())));
    }
    if (!truth(block)) {
        if (py::object found = walk_servers(st, servers, name)) {
            block = found;
        } else {
            log_missing(st, quiet, "Could not find details in testbed for server %S.", name);
        }
    }
    // A name that is a number gets no local address filled in.
    if (numeric) return;
    // An address from the testbed is kept; the lookup through the device's process runs only
    // without one.
    if (truth(st.maps.get(block, st.n_address, py::handle()))) return;
    py::object local_ip = call_method(self, st.n_get_local_ip, device);
    if (!truth(local_ip)) return;
    // Changes the block in place. If no server was found, `block` is still an empty mapping here
    // and becomes one with just an address, so the caller sees it as found.
    set_item(block, st.n_address, local_ip);
    log(st, st.n_debug, steal(PyUnicode_FromFormat("Using %S for local server", local_ip.ptr())));
}

// Wraps find_server_block so that a testbed of the wrong shape, for example None, which has no
// `servers`, gives an empty dict and a log entry instead of an error.
py::object xfer_get_server_block(Args& a) {
    const State& st = state(a);
    py::handle self = a[0];
    py::handle given = a[1];
    const bool numeric = is_numeric_name(st, self, given);
    const bool quiet = numeric || given.is_none();
    py::handle name = given.is_none() ? py::handle(st.empty) : given;
    // Created before the try so that a failure ahead of the first assignment still returns a
    // mapping and not a null object.
    py::object block = steal(PyDict_New());
    try {
        find_server_block(st, self, name, a[2], a[3], numeric, quiet, block);
    } catch (py::error_already_set& e) {
        // Only the errors of a missing or odd testbed structure are absorbed. What `block` held
        // when one was thrown is returned, so a found server survives a failure to get the local
        // address.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError)) throw;
        log_missing(st, quiet, "Could not find details in testbed for server %S.", name);
    }
    return block;
}

// o[key], or a null object for a missing key.
py::object item_or_null(py::handle obj, py::handle key) {
    py::object value = own(PyObject_GetItem(obj.ptr(), key.ptr()));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
        PyErr_Clear();
    }
    return value;
}

// The pair of the credential that the protocol, the object's abstraction
// key or the default name chooses; false when the block has no usable
// credentials or none of that name.
bool credential_pair(const State& st, py::handle self, py::handle block, py::handle protocol, py::object& username,
                     py::object& password) {
    py::object credentials = item_or_null(block, st.n_credentials);
    if (!credentials || !truth(credentials)) return false;
    py::object name = borrow(protocol);
    if (!truth(name)) {
        py::object key = getattr_opt(self, st.n_abstraction_key);
        py::object parts = call_method(key ? key : py::object(st.empty), st.n_split, st.dot);
        // The last dotted part of the key names the credential: "a.b.sftp" gives "sftp". Without a
        // key, "".split(".") gives [""], whose last item is empty, and the default name is used.
        name = steal(PySequence_GetItem(parts.ptr(), -1));
    }
    if (!truth(name)) name = st.default_cred;
    py::object credential = item_or_null(credentials, name);
    // The protocol's name is not followed by a try with the default one; the caller goes on to the
    // block's own username and password.
    if (!credential) return false;
    username = st.maps.get(credential, st.n_username, py::handle());
    password = st.maps.get(credential, st.n_password, py::handle());
    if (!password.is_none()) password = call(st.to_plaintext, password);
    return true;
}

// Returns a (username, password) pair, taken from the block's named credential or else from the
// block itself, and (None, None) when there is no block.
py::object xfer_get_auth(Args& a) {
    const State& st = state(a);
    py::handle self = a[0];
    py::handle given = a[1];
    py::handle protocol = a[2];
    py::handle device = a[3];
    const bool numeric = is_numeric_name(st, self, given);
    py::object lookup = get_attr(self, st.n_get_server_block);
    // The protocol is passed on only when there is one. With it, get_server_block may answer with
    // the protocol's entry, so the block can differ from the one get_hostname uses for the same
    // name.
    py::object block = truth(protocol) ? call_kw(lookup, st.kw_block_protocol, given, protocol, device)
                                       : call_kw(lookup, st.kw_block, given, device);
    py::object username = py::none();
    py::object password = py::none();
    if (!truth(block)) {
        log_missing(st, numeric || given.is_none(), "No auth details found in testbed for hostname %S.", given);
        return py::make_tuple(username, password);
    }
    bool found = false;
    // A KeyError from inside the credential counts as "none found". The username may have been set
    // by then, which is why the fallback assigns both values and cannot mix two sources.
    try {
        found = credential_pair(st, self, block, protocol, username, password);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
    }
    if (!found) {
        // These come back as stored; unlike the password of a named credential they are not passed
        // through to_plaintext here.
        username = st.maps.get(block, st.n_username, py::handle());
        password = st.maps.get(block, st.n_password, py::handle());
    }
    return py::make_tuple(username, password);
}

// Turns a testbed name into the address to connect to. The order is the block's address, its
// `server` name, then the name given.
py::object xfer_get_hostname(Args& a) {
    const State& st = state(a);
    py::handle self = a[0];
    py::handle given = a[1];
    py::handle device = a[2];
    const bool numeric = is_numeric_name(st, self, given);
    py::object block = call_kw(get_attr(self, st.n_get_server_block), st.kw_block, given, device);
    if (!truth(block)) {
        log_missing(st, numeric || given.is_none(), "No details found in testbed for hostname %S.", given);
        return borrow(given);
    }
    py::object address = st.maps.get(block, st.n_address, py::none());
    if (truth(address)) {
        // A single address is returned without asking is_valid_ip. Only a list or tuple needs a
        // choice, and the first member accepted wins.
        if (!PyTuple_CheckExact(address.ptr()) && !PyList_CheckExact(address.ptr())) return address;
        py::object is_valid_ip = get_attr(self, st.n_is_valid_ip);
        const Py_ssize_t extra = PyTuple_GET_SIZE(a.varargs().ptr());
        py::object it = steal(PyObject_GetIter(address.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object candidate = own(raw);
            py::object args = steal(PyTuple_New(1 + extra));
            tuple_fill(args, 0, candidate);
            // The caller's extra positional and keyword arguments follow the candidate, so a
            // plug-in's is_valid_ip may ask for more than the address.
            for_each_in_tuple(a.varargs(), [&](const py::object& item, Py_ssize_t i) { tuple_fill(args, 1 + i, item); });
            if (truth(call_star(is_valid_ip, args, a.varkw()))) return candidate;
        }
        if (PyErr_Occurred()) throw_error();
    }
    // Also reached when no member of an address list was accepted.
    return st.maps.get(block, st.n_server, given);
}

// psutil.Process(device.spawn.pid).connections(), or a null object with
// the error pending.
py::object device_connections(const State& st, PyObject* module, py::handle device) {
    // The module's name is looked up at each call, so a replaced psutil takes effect. If the name
    // has been deleted, a NameError like the interpreter's is left pending.
    PyObject* found = guard([&]() -> PyObject* {
        if (py::object value = dict_lookup(PyModule_GetDict(module), st.n_psutil)) return value.release().ptr();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", st.n_psutil.ptr());
        return nullptr;
    });
    if (!found) return py::object();
    py::object psutil = own(found);
    py::object process_type = own(PyObject_GetAttr(psutil.ptr(), st.n_Process.ptr()));
    if (!process_type) return py::object();
    py::object spawn = own(PyObject_GetAttr(device.ptr(), st.n_spawn.ptr()));
    if (!spawn) return py::object();
    py::object pid = own(PyObject_GetAttr(spawn.ptr(), st.n_pid.ptr()));
    if (!pid) return py::object();
    py::object process = own(PyObject_CallOneArg(process_type.ptr(), pid.ptr()));
    if (!process) return py::object();
    return own(PyObject_CallMethodNoArgs(process.ptr(), st.n_connections.ptr()));
}

// Local address of the first connection of the device's spawned process, or None when the process
// or its connections cannot be reached or there are none.
py::object xfer_get_local_ip(Args& a) {
    const State& st = state(a);
    py::object connections = device_connections(st, a.module(), a[1]);
    if (!connections) {
        // No device, no process or any failure of the library: no address.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
        PyErr_Clear();
        return py::none();
    }
    if (!truth(connections)) return py::none();
    py::object first = steal(PySequence_GetItem(connections.ptr(), 0));
    py::object local = get_attr(first, st.n_laddr);
    // laddr is an (ip, port) pair; only the first item is wanted.
    return steal(PySequence_GetItem(local.ptr(), 0));
}

// ---------------------------------------------------------------------------
// URL classification and rewriting
// ---------------------------------------------------------------------------

bool is_local_scheme(const State& st, py::handle scheme) {
    return equal(scheme, st.empty) || equal(scheme, st.file);
}

py::object xfer_is_local(Args& a) {
    const State& st = state(a);
    return py::bool_(is_local_scheme(st, get_attr(parse_url(st, a[1]), st.n_scheme)));
}

py::object xfer_is_remote(Args& a) {
    return py::bool_(!truth(call_method(a[0], state(a).n_is_local, a[1])));
}

// The source's scheme wins. If it has none the destination's is returned, which is "" for a plain
// path; None comes back only when no destination was given.
py::object xfer_get_protocol(Args& a) {
    const State& st = state(a);
    py::object scheme = get_attr(parse_url(st, a[1]), st.n_scheme);
    if (truth(scheme)) return scheme;
    py::handle destination = a[2];
    if (truth(destination)) return get_attr(parse_url(st, destination), st.n_scheme);
    return py::none();
}

py::object slice(py::handle text, Py_ssize_t start, Py_ssize_t end) {
    return steal(PyUnicode_Substring(text.ptr(), start, end));
}

// The parts of a URL's network location, as written.
struct Netloc {
    py::object userinfo;  // null when the location holds no "@"
    py::object host;
    py::object port;  // ":port" as written, or empty
};

// Cuts the location without decoding or changing case, so the pieces can be joined again as they
// were. "bob:pw@[::1]:8080" gives userinfo "bob:pw", host "[::1]" and port ":8080".
Netloc split_netloc(const State& st, py::handle netloc) {
    Netloc parts;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(netloc.ptr());
    // Searched from the right, as urlparse does, so an "@" inside the password stays in the user
    // part.
    Py_ssize_t at = PyUnicode_FindChar(netloc.ptr(), '@', 0, n, -1);
    if (at == -2) throw_error();
    Py_ssize_t host_start = 0;
    if (at >= 0) {
        parts.userinfo = slice(netloc, 0, at);
        host_start = at + 1;
    }
    Py_ssize_t port_start = n;
    // The colons inside an IPv6 address are not port separators, so the search for one begins at
    // the closing bracket.
    if (host_start < n && PyUnicode_READ_CHAR(netloc.ptr(), host_start) == '[') {
        Py_ssize_t close = PyUnicode_FindChar(netloc.ptr(), ']', host_start, n, 1);
        if (close == -2) throw_error();
        if (close >= 0) {
            Py_ssize_t colon = PyUnicode_FindChar(netloc.ptr(), ':', close, n, 1);
            if (colon == -2) throw_error();
            if (colon >= 0) port_start = colon;
        }
    } else {
        Py_ssize_t colon = PyUnicode_FindChar(netloc.ptr(), ':', host_start, n, 1);
        if (colon == -2) throw_error();
        if (colon >= 0) port_start = colon;
    }
    parts.host = slice(netloc, host_start, port_start);
    parts.port = port_start < n ? slice(netloc, port_start, n) : py::object(st.empty);
    return parts;
}

py::object percent_encoded(const State& st, py::handle value) {
    // The value becomes plain text first and is then quoted, so that "@", ":" or "/" in it cannot
    // be taken for a separator of the URL: "p@ss" is written as "p%40ss".
    py::object text = call(st.to_plaintext, value);
    return call_kw(st.quote, st.kw_safe, text, st.userinfo_safe);
}

// The host to write: the original text when the testbed gave nothing else
// (so its case and brackets stay), an IPv6 address in brackets.
py::object host_to_write(py::handle new_host, const Netloc& written, py::handle parsed_host) {
    if (!truth(new_host) || equal(new_host, parsed_host)) return written.host;
    py::object text = text_of(new_host);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t colon = PyUnicode_FindChar(text.ptr(), ':', 0, n, 1);
    if (colon == -2) throw_error();
    // A ":" in a host can only come from an IPv6 address, which needs brackets before a port may
    // follow: "::1" becomes "[::1]". Finding the colon also proves the text is not empty, so
    // reading character 0 is in range.
    if (colon >= 0 && PyUnicode_READ_CHAR(text.ptr(), 0) != '[') return steal(PyUnicode_FromFormat("[%U]", text.ptr()));
    return text;
}

// The URL with its network location replaced, everything else as written.
py::object with_netloc(const State& st, py::handle url, py::handle parsed, py::handle old_netloc,
                       py::handle new_netloc) {
    if (PyUnicode_Check(url.ptr())) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(url.ptr());
        Py_ssize_t start = PyUnicode_Find(url.ptr(), st.slashes.ptr(), 0, n, 1);
        if (start == -2) throw_error();
        if (start >= 0) {
            start += 2;
            Py_ssize_t end = start + PyUnicode_GET_LENGTH(old_netloc.ptr());
            // Confirms that the text after the first "//" really is the location urlparse
            // reported; if not, the URL is put together from its parsed parts below.
            if (end <= n && equal(slice(url, start, end), old_netloc)) {
                py::object head = steal(PyUnicode_Concat(slice(url, 0, start).ptr(), new_netloc.ptr()));
                return steal(PyUnicode_Concat(head.ptr(), slice(url, end, n).ptr()));
            }
        }
    }
    py::object replaced = call_kw(get_attr(parsed, st.n__replace), st.kw_netloc, new_netloc);
    return call(st.urlunparse, replaced);
}

// Rewrites the host, user part and port of a URL from the testbed, with what is written in the URL
// taking priority for user and port. It relies on the other lookup methods, called through the
// object, so plug-in overrides shape the result. A URL without a host, such as a local path, is
// returned as it is.
py::object xfer_validate_and_update_url(Args& a) {
    const State& st = state(a);
    py::handle self = a[0];
    py::handle url = a[1];
    py::handle device = a[2];
    py::object parsed = parse_url(st, url);
    py::object host = get_attr(parsed, st.n_hostname);
    if (!truth(host)) return borrow(url);

    // The signature keeps `device` out of the further keywords.
    py::object hostname_args = py::make_tuple(host);
    // The further keywords pass through get_hostname to is_valid_ip.
    py::object hostname_kwargs = steal(PyDict_New());
    if (PyDict_SetItem(hostname_kwargs.ptr(), st.n_device.ptr(), device.ptr()) < 0 ||
        PyDict_Update(hostname_kwargs.ptr(), a.varkw().ptr()) < 0) {
        throw_error();
    }
    // Both this and the port lookup further down search without the protocol; only get_auth is
    // given it.
    py::object new_host = call_star(get_attr(self, st.n_get_hostname), hostname_args, hostname_kwargs);
    py::object protocol = call_method(self, st.n_get_protocol, url);
    auto auth = unpack(call_method(self, st.n_get_auth, host, protocol, device), 2);
    const py::object& username = auth[0];
    const py::object& password = auth[1];

    py::object netloc = get_attr(parsed, st.n_netloc);
    // urlparse accepts bytes and then returns bytes, which the string functions below cannot take.
    if (!PyUnicode_Check(netloc.ptr())) {
        fail(PyExc_TypeError, steal(PyUnicode_FromFormat("a URL must be a str, not %.200s", Py_TYPE(url.ptr())->tp_name)));
    }
    Netloc written = split_netloc(st, netloc);
    py::object userinfo = written.userinfo;
    // A username in the URL keeps the testbed's credentials out altogether, so the two are not
    // mixed.
    if (truth(username) && !truth(get_attr(parsed, st.n_username))) {
        if (equal(protocol, st.ftp) || equal(protocol, st.http)) {
            // For ftp and http a username is written only together with a password; with none, the
            // user part stays as it was.
            if (truth(password)) {
                userinfo = steal(PyUnicode_FromFormat("%U:%U", percent_encoded(st, username).ptr(),
                                                      percent_encoded(st, password).ptr()));
            }
        } else if (equal(protocol, st.scp) || equal(protocol, st.sftp)) {
            // For scp and sftp only the username goes into the URL; the password is left out.
            userinfo = percent_encoded(st, username);
        }
    }

    py::object block = call_kw(get_attr(self, st.n_get_server_block), st.kw_block, host, device);
    py::object port = st.maps.get(block, st.n_port, py::handle());
    py::object port_text = written.port;
    // A port written in the URL is the one to use; a protocol without a
    // known default takes no port from the testbed.
    if (PyUnicode_GET_LENGTH(port_text.ptr()) == 0 && truth(port)) {
        // With http, a testbed port of 8080 adds ":8080" and one of 80 adds nothing. For a
        // protocol missing from the table, the testbed port is ignored.
        if (py::object standard = dict_lookup(st.default_ports, protocol)) {
            int differs = PyObject_RichCompareBool(port.ptr(), standard.ptr(), Py_NE);
            if (differs < 0) throw_error();
            if (differs) port_text = steal(PyUnicode_FromFormat(":%S", port.ptr()));
        }
    }

    py::object host_text = host_to_write(new_host, written, host);
    // Tests for a null object, not for an empty text: a URL written with an "@" and nothing before
    // it keeps its "@".
    py::object new_netloc = userinfo ? steal(PyUnicode_FromFormat("%U@%U%U", userinfo.ptr(), host_text.ptr(),
                                                                   port_text.ptr()))
                                     : steal(PyUnicode_FromFormat("%U%U", host_text.ptr(), port_text.ptr()));
    return with_netloc(st, url, parsed, netloc, new_netloc);
}

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

py::object make_xfer_base(const Module& m, py::handle registry_class) {
    // The signature strings fix the a[n] slots the functions read: named parameters in order,
    // without *args and **kwargs. Moving, adding or removing one here means changing the indexes
    // in the function too.
    const char* kFileSig = "self, target, timeout_seconds, *args, **kwargs";
    const char* kTwoFileSig = "self, source, destination, timeout_seconds, *args, **kwargs";
    // The registry is made once, here, and belongs to the class; subclasses share it unless they
    // set their own __plugin_mgr__.
    return ClassBuilder(m, "XferBase", py::tuple(), kXferBaseDoc)
        .attr("__plugin_mgr__", call(registry_class))
        .classmethod("from_device", "cls, device, *args, testbed=None, protocol=None, **kwargs", nullptr, xfer_from_device)
        .staticmethod("__new__", "cls, *args, os='localhost', protocol=None, **kwargs", nullptr, xfer_new)
        .method("__enter__", "self", nullptr, xfer_enter)
        .method("__exit__", "self, type, value, traceback", nullptr, xfer_exit)
        .method("__init__", "self, *args, os='localhost', testbed=None, **kwargs", nullptr, xfer_init)
        .property("parent", nullptr, xfer_parent)
        .method("is_local", "self, url", nullptr, xfer_is_local)
        .method("is_remote", "self, url", nullptr, xfer_is_remote)
        .method("get_protocol", "self, source, destination=None", nullptr, xfer_get_protocol)
        .method("_server_name_number_check", "self, server_name_or_ip", nullptr, xfer_server_name_number_check)
        .method("get_server_block", "self, server_name_or_ip, protocol=None, device=None", nullptr, xfer_get_server_block)
        .method("get_auth", "self, server_name_or_ip, protocol=None, device=None", nullptr, xfer_get_auth)
        .method("get_hostname", "self, server_name_or_ip, *args, device=None, **kwargs", nullptr, xfer_get_hostname)
        .method("get_local_ip", "self, device", nullptr, xfer_get_local_ip)
        .method("validate_and_update_url", "self, url, device=None, **kwargs", nullptr, xfer_validate_and_update_url)
        .method("is_valid_ip", "self, ip", nullptr, xfer_is_valid_ip)
        .method("get_child", "self, abstraction_key", nullptr, xfer_get_child)
        .method("close", "self", nullptr, xfer_close)
        .method("remove_child", "self, abstraction_key", nullptr, xfer_remove_child)
        .method("checkfile",
                "self, target, max_tries=3, delay_seconds=2, check_stability=False, timeout_seconds=60, *args, **kwargs",
                nullptr, xfer_checkfile)
        .method("copyfile", kTwoFileSig, nullptr, xfer_copyfile)
        .method("dir", kFileSig, nullptr, xfer_dir)
        .method("stat", kFileSig, nullptr, xfer_stat)
        .method("chmod", "self, target, mode, timeout_seconds, *args, **kwargs", nullptr, xfer_chmod)
        .method("deletefile", kFileSig, nullptr, xfer_deletefile)
        .method("renamefile", kTwoFileSig, nullptr, xfer_renamefile)
        .method("getspace", kFileSig, nullptr, xfer_getspace)
        .build();
}

// Runs once when the module is imported. It fills the state first and builds the class last; an
// import that fails stops the module from loading.
void exec_xfer(Module& m) {
    State& st = m.make_state<State>();
    m.attr("__all__", py::list(py::make_tuple("XferBase")));
    // checkfile and device_connections read time and psutil back from these module attributes, so
    // they must be set under these names. Without psutil, get_local_ip would swallow the NameError
    // and return None each time.
    m.attr("time", import("time")).attr("psutil", import("psutil")).attr("logging", import("logging"));
    py::object parse = import("urllib.parse");
    st.urlparse = parse.attr("urlparse");
    st.urlunparse = parse.attr("urlunparse");
    st.quote = parse.attr("quote");
    st.unquote = parse.attr("unquote");
    m.attr("urlparse", st.urlparse);
    py::object registry_class = from_import(m.obj().ptr(), py::str("core"), py::str("AddonRegistry"), 2);
    m.attr("AddonRegistry", registry_class);
    st.to_plaintext = from_import(m.obj().ptr(), py::str("vandra.utils.cloaked_values"), py::str("to_plaintext"));
    m.attr("to_plaintext", st.to_plaintext);
    st.default_cred = from_import(m.obj().ptr(), py::str("vandra.topology.credentials"), py::str("DEFAULT_CRED"));
    m.attr("DEFAULT_CRED", st.default_cred);
    st.logger = m.logger();
    m.attr("logger", st.logger);

    // The same dict is also published as DEFAULT_PORTS below. A protocol added here lets
    // validate_and_update_url write testbed ports for it.
    st.default_ports = py::dict(py::arg("ftp") = 21, py::arg("tftp") = 69, py::arg("scp") = 22,
                                py::arg("sftp") = 22, py::arg("http") = 80);
    // Taken from object itself so that xfer_new does not call itself again through the __new__ of
    // the chosen class.
    st.object_new = borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__new__");
    // The defaults of checkfile are these values, written in its signature.
    m.attr("DEFAULT_CHECK_FILE_MAX_TRIES", py::int_(3))
        .attr("DEFAULT_CHECK_FILE_DELAY_SECONDS", py::int_(2))
        .attr("DEFAULT_TIMEOUT_SECONDS", py::int_(60))
        .attr("DEFAULT_PORTS", st.default_ports);
    m.attr("XferBase", make_xfer_base(m, registry_class));
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(xfer, vandra::exec_xfer)
