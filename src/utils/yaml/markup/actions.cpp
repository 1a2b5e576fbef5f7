// The markups that bring values from outside the data: callables, included
// files, the environment, the command line, prompts and encoded secrets.
#include "utils/yaml/markup/markup.hpp"

namespace vandra::markup {
namespace {

// The actioners here take a regex match, the string it was found in and that string's index path,
// and return either the string with the markup text replaced or a value that takes the string's
// place. A falsy match gives the data back unchanged. Callables get their arguments by up to three
// readings, tried in order: call syntax through `ast`, comma-cut pieces through the processor's
// own method, then the raw text. The first two look placeholders up in the processor's
// `markup_already_seen`, so stored objects reach the callable unflattened. A KeyError from
// resolving a callable or loading an include becomes a MarkupError naming the index and the
// markup.
constexpr const char* CAUGHT = "Caught error while processing markups: \nIndex:  ";
constexpr const char* SHARED_KEY_WARNING =
    "Using the default YAML encoding key since no key was specified in configuration.\n"
    "THIS IS A SHARED KEY AND IS NOT SECURE, PLEASE RUN `vandra secret keygen` AND ADD TO YOUR vandra.conf "
    "FILE BEFORE ENCODING ANY VALUES.";

// MarkupError is looked up in the module at the moment of failure, and the new error is raised
// from the original one, so the KeyError stays visible in the traceback. Call it from inside the
// catch block, while `e` is still alive.
[[noreturn]] void raise_caught(const State& st, py::error_already_set& e, py::handle index, py::handle markup) {
    py::object error = call(module_global(st.module, st.n_MarkupError),
                            markup_error(st, CAUGHT, dotted_index(st, index), markup));
    raise_from(error, e.value());
}

// PySequence_Contains answers -1 when the test itself raised, for instance on an unhashable key
// looked up in a dict. That must become an exception and not be read as "present".
bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// The parts must be str objects: PyUnicode_Concat raises TypeError for anything else, so convert
// values with text_of before passing them. No parts give an empty string.
py::object concat(std::initializer_list<py::handle> parts) {
    py::object out = steal(PyUnicode_New(0, 0));
    for (py::handle p : parts) out = steal(PyUnicode_Concat(out.ptr(), p.ptr()));
    return out;
}

// fn(*positional, **keywords)
py::object call_spread(py::handle fn, py::handle positional, py::handle keywords = py::handle()) {
    // PyObject_Call insists on a real tuple, while callers hand over lists or whatever a replaced
    // parsing method returned. An empty `keywords` handle means no keyword arguments.
    py::object args = steal(PySequence_Tuple(positional.ptr()));
    return steal(PyObject_Call(fn.ptr(), args.ptr(), keywords ? keywords.ptr() : nullptr));
}

// Runs `body` and turns a Python failure into a return value, so that a caller can try another
// reading. What `body` changed before it failed stays changed, and both callers in the argument
// code rely on this.
template <class F>
bool failed_with_exception(F&& body, py::object& error) {
    try {
        body();
        return false;
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and
        // do not start a fallback.
        if (!e.matches(PyExc_Exception)) throw;
        // `e` dies with the catch block, so the exception object needs a reference of its own.
        error = borrow(e.value());
        return true;
    }
}

// ---------------------------------------------------------------------------
// %CALLABLE{name(arguments)}
// ---------------------------------------------------------------------------

// A node's `value`, else its `id`.
py::object value_or_id(const State& st, py::handle node) {
    // Constants carry `value` and bare names carry `id`, so `f(80, web)` gives 80 and the text
    // "web". The test is for a null handle, not Python truth, so a constant None or 0 counts as
    // found. A node with neither attribute, such as the minus expression in `f(-1)`, raises
    // AttributeError and ends this reading.
    py::object value = getattr_opt(node, st.n_value);
    if (value) return value;
    return get_attr(node, st.n_id);
}

// The list of a node's attribute `field`, each item's `value`.
py::object values_of(const State& st, py::handle node, py::handle field) {
    // There is no fall back to `id` here, so only items with a `value` are accepted. `[1, 2]`
    // works, while `[web]` or `[[1]]` raises AttributeError and leaves the text to the comma-cut
    // reading.
    py::object items = get_attr(node, field);
    py::object out = steal(PyList_New(0));
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = steal(raw);
        if (PyList_Append(out.ptr(), get_attr(item, st.n_value).ptr()) < 0) throw_error();
    }
    // PyIter_Next returns null both at the end and on an error, so the error indicator must be
    // checked after the loop or a failed iteration would pass for a short list.
    if (PyErr_Occurred()) throw_error();
    return out;
}

// Turns one argument node into a plain value without evaluating it. Dict and List displays are
// rebuilt one level deep, and other nodes go to value_or_id.
py::object argument_value(const State& st, py::handle ast, py::handle node) {
    if (is_instance(node, get_attr(ast, st.n_Dict))) {
        py::object keys = values_of(st, node, st.n_keys);
        py::object values = values_of(st, node, st.n_values);
        py::object out = steal(PyDict_New());
        // dict(zip(keys, values)): a key's __hash__ or __eq__ may run caller
        // code, so each pair is owned while it is stored.
        for_each_in_list(keys, [&](const py::object& key, Py_ssize_t i) {
            // Stops at the shorter list, as zip does. The size is read again for each key because
            // storing a pair may run Python code.
            if (i >= PyList_GET_SIZE(values.ptr())) return;
            set_item(out, key, list_item(values, i));
        });
        return out;
    }
    if (is_instance(node, get_attr(ast, st.n_List))) return values_of(st, node, st.n_elts);
    return value_or_id(st, node);
}

// The call syntax: the argument text parsed as the arguments of a call.
// `arguments` becomes the quoted text once the parse has succeeded.
py::object call_parsed(const State& st, py::handle self, py::handle fn, py::handle name, py::object& arguments) {
    // The quoting works on a copy: if ast.parse rejects the text, the caller's `arguments` is
    // untouched and the next reading starts from the original.
    py::object quoted = arguments;
    py::object pattern = module_global(st.module, st.pat_name[STORED_REFERENCE]);
    if (truth(call_method(pattern, st.n_search, arguments))) {
        py::object pairs = call_method(pattern, st.n_findall, arguments);
        py::object it = steal(PyObject_GetIter(pairs.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object pair = steal(raw);
            py::object placeholder = steal(PySequence_GetItem(pair.ptr(), 0));
            py::object path = steal(PySequence_GetItem(pair.ptr(), 1));
            // A bare `${a.b}` is not valid Python, so it is wrapped as a string literal: `${a.b},
            // 3` becomes `"${a.b}", 3`. The parsed constant is then the placeholder text again,
            // which is looked up among the stored objects below.
            py::object replacement = concat({st.text_quoted_open, path, st.text_quoted_close});
            quoted = replace_all(st, quoted, placeholder, replacement);
        }
        if (PyErr_Occurred()) throw_error();
    }
    py::object ast = module_global(st.module, st.n_ast);
    // The callable's name is put in front so that the text parses as a complete call. The tree is
    // only inspected; the function actually called is `fn`, which was imported earlier.
    py::object tree = call(get_attr(ast, st.n_parse), concat({name, st.text_open_paren, quoted, st.text_close_paren}));
    arguments = quoted;

    py::object call_cls = get_attr(ast, st.n_Call);
    py::object calls = steal(PyList_New(0));
    // ast.walk goes breadth first, so the outer call comes before calls nested in its arguments
    // and its keywords end up first in `keyword_sets`.
    py::object walk = call(get_attr(ast, st.n_walk), tree);
    py::object it = steal(PyObject_GetIter(walk.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object node = steal(raw);
        if (is_instance(node, call_cls) && PyList_Append(calls.ptr(), node.ptr()) < 0) throw_error();
    }
    if (PyErr_Occurred()) throw_error();

    py::object seen = get_attr(self, st.n_markup_already_seen);
    py::object positional = steal(PyList_New(0));
    for_each_in_list(calls, [&](const py::object& c) {
        py::object args = get_attr(c, st.n_args);
        for_each_in(args, [&](const py::object& node) {
            if (PyList_Append(positional.ptr(), argument_value(st, ast, node).ptr()) < 0) throw_error();
        });
    });
    // Placeholders of stored lists and mappings given as plain arguments
    // reach the callable as the objects themselves.
    py::object swapped = steal(PyList_New(0));
    for_each_in_list(positional, [&](const py::object& v) {
        py::object item = v;
        // The str check comes first because a parsed list or dict is unhashable, and looking it up
        // in a dict would raise instead of answering no.
        if (PyUnicode_Check(v.ptr()) && contains(seen, v)) item = steal(PyObject_GetItem(seen.ptr(), v.ptr()));
        if (PyList_Append(swapped.ptr(), item.ptr()) < 0) throw_error();
    });
    py::object keyword_sets = steal(PyList_New(0));
    for_each_in_list(calls, [&](const py::object& c) {
        py::object kws = steal(PyDict_New());
        py::object keywords = get_attr(c, st.n_keywords);
        py::object kit = steal(PyObject_GetIter(keywords.ptr()));
        while (PyObject* raw = PyIter_Next(kit.ptr())) {
            py::object kw = steal(raw);
            // Keyword values go through value_or_id alone, so a list or dict display given by
            // keyword raises AttributeError here and ends this reading.
            py::object key = get_attr(kw, st.n_arg);
            py::object value = value_or_id(st, get_attr(kw, st.n_value));
            if (PyDict_SetItem(kws.ptr(), key.ptr(), value.ptr()) < 0) throw_error();
        }
        if (PyErr_Occurred()) throw_error();
        if (PyList_Append(keyword_sets.ptr(), kws.ptr()) < 0) throw_error();
    });
    if (PyList_GET_SIZE(keyword_sets.ptr()) > 0) return call_spread(fn, swapped, list_item(keyword_sets, 0));
    return call_spread(fn, swapped);
}

// Imports the callable by name and calls it with whatever arguments the markup holds. An exception
// raised inside the callable counts as a failed reading too, so one markup can call it up to three
// times.
py::object resolve_callable(const State& st, py::handle self, py::handle match) {
    py::object groups = call_method(match, st.n_groupdict);
    py::object name = call_method(groups, st.n_get, st.n_method_name);
    py::object import_utils = module_global(st.module, st.n_import_utils);
    py::object fn = call(get_attr(import_utils, st.n_import_from_name), name);

    py::object arguments = call_method(groups, st.n_get, st.n_arguments);
    py::object seen = get_attr(self, st.n_markup_already_seen);
    // When the whole argument text is one stored placeholder, the object itself is taken and the
    // parsing below is skipped, unless that object is a str.
    if (contains(seen, arguments)) arguments = steal(PyObject_GetItem(seen.ptr(), arguments.ptr()));
    // Covers a missing argument group, empty text and an empty stored object alike: the callable
    // then gets no argument at all.
    if (!truth(arguments)) return call(fn);
    if (!PyUnicode_Check(arguments.ptr())) return call(fn, arguments);

    py::object value, first_error;
    // `arguments` is passed by reference: when the parse succeeds but a later step or the call
    // fails, the second reading sees the text with its placeholders already quoted.
    if (!failed_with_exception([&] { value = call_parsed(st, self, fn, name, arguments); }, first_error)) {
        return value;
    }
    py::object second_error;
    bool failed = failed_with_exception(
        [&] {
            // Goes through `self`, so a subclass that overrides the parsing method is respected.
            // For `-1`, which the call syntax turns down, literal_eval gives the number here.
            py::object positional = call_method(self, st.fn_name[F_PARSE_ARGS], arguments);
            value = call_spread(fn, positional);
        },
        second_error);
    if (!failed) return value;
    py::object logger = module_global(st.module, st.n_logger);
    call_method(logger, st.n_debug,
                format("{}\nUnable to parse {}({}), using as-is", second_error, name, arguments));
    // The last resort hands over the argument text as one string. Nothing catches a failure here,
    // so it reaches the actioner, which wraps only a KeyError.
    return call(fn, arguments);
}

}  // namespace

py::object p_callable_markup(Args& a) {
    State& st = state(a);
    py::handle self = a[0], match = a[1], data = a[2], index = a[3];
    if (!truth(match)) return borrow(data);
    py::object value;
    try {
        value = resolve_callable(st, self, match);
    } catch (py::error_already_set& e) {
        // Other exceptions from the callable leave with their own type.
        if (!e.matches(PyExc_KeyError)) throw;
        raise_caught(st, e, index, group(st, match, 0));
    }
    // A value that is not text keeps its type only when the markup is the whole string. If `f`
    // returns 5, `%CALLABLE{f()}` gives the number 5, while `port %CALLABLE{f()}` gives the text
    // "port 5".
    if (!PyUnicode_Check(value.ptr()) && spans_whole(st, match, data)) return value;
    return replace_all(st, data, group(st, match, 0), text_of(value));
}

// The older reading of argument text: pieces cut at commas, each read as a
// literal or a stored object, grown to the next comma while it does not read.
py::object parse_callable_arguments(Args& a) {
    // `size` is the end of the piece being tried and `rest` the text not yet consumed. For `[1,
    // 2], 3` the piece `[1` does not read, so it grows to `[1, 2]`, which does, and `3` follows,
    // giving [[1, 2], 3].
    State& st = state(a);
    py::handle self = a[0];
    py::object rest = borrow(a[1]);
    py::object values = steal(PyList_New(0));
    Py_ssize_t size = 0;
    py::object comma = st.text_comma;
    auto length = [](py::handle s) {
        Py_ssize_t n = PyObject_Length(s.ptr());
        if (n < 0) throw_error();
        return n;
    };
    auto slice = [](py::handle s, Py_ssize_t from, Py_ssize_t to) {
        return steal(PySequence_GetSlice(s.ptr(), from, to));
    };
    while (truth(rest)) {
        // Searching from `size + 1` steps over the comma already tried, so a failed piece grows at
        // the next pass instead of repeating.
        py::object found = call_method(rest, st.n_find, comma, py::int_(size + 1));
        size = found.cast<Py_ssize_t>();
        py::object piece;
        // With no comma left, this is the last piece. `rest` is emptied first, so the loop ends
        // whether or not the piece reads.
        if (!contains(rest, comma)) {
            piece = rest;
            rest = st.text_empty;
        } else if (size == -1) {
            // No further comma was found, so the piece is all of `rest`. Setting `size` to its
            // length marks that no longer piece can be tried, which the test after the failure
            // looks for.
            piece = rest;
            size = length(rest);
        } else {
            piece = slice(rest, 0, size);
        }
        py::object error;
        bool failed = failed_with_exception(
            [&] {
                py::object seen = get_attr(self, st.n_markup_already_seen);
                py::object value;
                if (contains(seen, piece)) {
                    value = call_method(seen, st.n_get, piece);
                } else {
                    py::object ast = module_global(st.module, st.n_ast);
                    value = call(get_attr(ast, st.n_literal_eval), text_of(piece));
                }
                if (PyList_Append(values.ptr(), value.ptr()) < 0) throw_error();
                // Skips the comma at `size` and the blanks after it. A slice that starts past the
                // end is empty, which ends the loop. `size` returns to 0 so that the next piece is
                // measured from its own start.
                rest = call_method(slice(rest, size + 1, PY_SSIZE_T_MAX), st.n_lstrip);
                size = 0;
            },
            error);
        if (!failed) continue;
        // An unreadable last piece is kept as plain text, so the single argument `web` gives
        // ["web"].
        if (!truth(rest) && PyList_Append(values.ptr(), piece.ptr()) < 0) throw_error();
        // Every length has failed, so the text before the first comma is taken as it stands. For
        // `a, b`, both `a` and `a, b` fail to read, "a" is stored, and the loop goes on with `b`.
        // The split always yields two parts, since this length is reached only when `rest` holds a
        // comma.
        if (size == length(rest)) {
            py::object parts = call_method(rest, st.n_split, comma, py::int_(1));
            py::object head = steal(PySequence_GetItem(parts.ptr(), 0));
            py::object tail = steal(PySequence_GetItem(parts.ptr(), 1));
            rest = call_method(tail, st.n_lstrip);
            if (PyList_Append(values.ptr(), call_method(head, st.n_rstrip).ptr()) < 0) throw_error();
            size = 0;
        }
    }
    return values;
}

// ---------------------------------------------------------------------------
// %INCLUDE{path}
// ---------------------------------------------------------------------------

namespace {

py::object load_with_loader(const State& st, py::handle self, py::handle path, py::handle data, py::handle index,
                            py::handle locations) {
    // A separate dict collects the included file's locations, and None is passed on when the
    // caller tracks none.
    py::object subtree = locations.is_none() ? py::object(py::none()) : py::object(py::dict());
    py::object stored = get_attr(self, st.n_kwargs);
    py::object kwargs = steal(PyDict_New());
    if (PyDict_Merge(kwargs.ptr(), stored.ptr(), 1) < 0) throw_error();
    // The included file gets a new processor of the same class, built from a copy of the stored
    // keyword arguments, so the current instance is not the one that walks it.
    py::object nested = steal(PyObject_Call(type_of(self).ptr(), py::tuple().ptr(), kwargs.ptr()));
    py::object loader_cls = get_attr(self, st.n_yaml_loader_cls);
    py::object loader_kw = py::dict();
    loader_kw["markupprocessor"] = nested;
    py::object loader = steal(PyObject_Call(loader_cls.ptr(), py::tuple().ptr(), loader_kw.ptr()));
    // The load stays outside the try below, so a KeyError from the included file reaches the
    // actioner and is reported, not dropped.
    py::object content = call_with_locations(st, get_attr(loader, st.n_load), {path}, subtree);
    try {
        py::object utils = module_global(st.module, st.n_utils);
        // The subtree is filed under the markup string at the including node's place in
        // `locations`. A KeyError on the way is dropped: the content is still returned, just
        // without recorded locations.
        py::object record = call(get_attr(utils, st.n_chainget), locations, index);
        if (PyObject_SetItem(record.ptr(), data.ptr(), subtree.ptr()) < 0) throw_error();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
    }
    return content;
}

py::object safe_load_file(const State& st, py::handle path) {
    py::object file = call(module_global(st.module, st.n_open), path);
    py::object content;
    try {
        py::object yaml = module_global(st.module, st.n_yaml);
        content = call(get_attr(yaml, st.n_safe_load), file);
    } catch (...) {
        // The load's own failure is the one to report.
        py::object closed = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(file.ptr(), st.n_close.ptr()));
        // An error from closing is cleared, as leaving it set would clash with the exception being
        // rethrown. After a successful load, a failure to close does propagate.
        if (!closed) PyErr_Clear();
        throw;
    }
    call_method(file, st.n_close);
    return content;
}

}  // namespace

py::object p_file_markup(Args& a) {
    State& st = state(a);
    py::handle self = a[0], match = a[1], data = a[2], index = a[3], locations = a.get(4, Py_None);
    if (!truth(match)) return borrow(data);
    py::object markup = group(st, match, 0);
    py::object path = group(st, match, 2);
    py::object content;
    try {
        // With a loader class set on the processor, the included file has its own markups
        // processed; otherwise it is read as plain YAML.
        if (truth(get_attr(self, st.n_yaml_loader_cls))) {
            content = load_with_loader(st, self, path, data, index, locations);
        } else {
            content = safe_load_file(st, path);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise_caught(st, e, index, markup);
    }
    // Text is spliced in place of the markup, while other content replaces the whole string, even
    // if there is text around the markup. An empty file read by safe_load gives None, which then
    // becomes the result.
    if (PyUnicode_Check(content.ptr())) return replace_all(st, data, markup, content);
    return content;
}

// ---------------------------------------------------------------------------
// %ENV{NAME} and %CLI{key, default=text}
// ---------------------------------------------------------------------------

py::object p_environ_markup(Args& a) {
    State& st = state(a);
    py::handle match = a[1], data = a[2];
    if (!truth(match)) return borrow(data);
    py::object environ = get_attr(module_global(st.module, st.n_os), st.n_environ);
    // An unset variable reads as empty text, so the markup disappears from the string without an
    // error.
    py::object value = call_method(environ, st.n_get, group(st, match, 2), st.text_empty);
    return replace_all(st, data, group(st, match, 0), value);
}

py::object p_cli_markup(Args& a) {
    State& st = state(a);
    py::handle self = a[0], match = a[1], data = a[2];
    if (!truth(match)) return borrow(data);
    py::object groups = call_method(match, st.n_groupdict);
    py::object key = call_method(groups, st.n_get, st.n_cli_key);
    py::object dflt = call_method(groups, st.n_get, st.n_default);
    // The default group is None when the markup gives no default, and a key absent from the
    // arguments then yields empty text.
    if (!PyUnicode_Check(dflt.ptr()) || !truth(dflt)) dflt = st.text_empty;
    py::object value = call_method(get_attr(self, st.n_arguments), st.n_get, key, dflt);
    // A value that is already an object, such as a number or a list, replaces the whole string.
    if (!PyUnicode_Check(value.ptr())) return value;

    py::object utils = module_global(st.module, st.n_utils);
    py::object list_pattern = module_global(st.module, st.pat_name[LIST]);
    if (truth(call_method(list_pattern, st.n_match, value))) {
        // The text inside the list is cut at commas and empty pieces are dropped, so `1, 2,` hands
        // "1" and "2" to the number conversion. The resulting list replaces the whole string.
        py::object inner = group(st, call_method(list_pattern, st.n_search, value), 1);
        py::object pieces = call_method(inner, st.n_split, st.text_comma);
        py::object out = steal(PyList_New(0));
        // Each piece is owned, and the list's length read again, while the
        // piece's own __bool__ and strip run.
        for_each_in(pieces, [&](const py::object& piece) {
            if (!truth(piece)) return;
            py::object number = call(get_attr(utils, st.n_str_to_number), call_method(piece, st.n_strip));
            if (PyList_Append(out.ptr(), number.ptr()) < 0) throw_error();
        });
        return out;
    }
    // The conversion sees the finished string, not the value alone: `80%CLI{p}` with the value
    // "81" passes on "8081".
    py::object spliced = replace_all(st, data, group(st, match, 0), value);
    return call(get_attr(utils, st.n_str_to_number), spliced);
}

// ---------------------------------------------------------------------------
// %ASK{prompt text}
// ---------------------------------------------------------------------------

py::object p_ask_markup(Args& a) {
    State& st = state(a);
    py::handle match = a[1], data = a[2], index = a[3];
    if (!truth(match)) return borrow(data);
    // The prompt names the node being filled, then adds the markup's own text on a new line if
    // there is any. For index `a.b` and text `Port`, with the path left on one line, it reads
    // "Enter value for a.b", then "Port: ".
    py::object lines = call(module_global(st.module, st.n_wrap_split), dotted_index(st, index));
    py::object prompt = concat({st.text_enter_value,
                                steal(PyUnicode_Join(st.text_newline.ptr(), lines.ptr()))});
    py::object text = group(st, match, 2);
    if (truth(text)) prompt = concat({prompt, st.text_newline, text});
    prompt = concat({prompt, st.text_colon});
    py::object ask = module_global(st.module, st.n_ask_for_input);
    // The empty first slot is what PY_VECTORCALL_ARGUMENTS_OFFSET promises the callee: it may
    // overwrite that slot for a moment, for example to prepend a bound `self`. There are no
    // positional arguments, and the prompt goes by keyword.
    PyObject* argv[] = {nullptr, prompt.ptr()};
    py::object answer = steal(PyObject_Vectorcall(ask.ptr(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                  st.kw_prompt_text.ptr()));
    return replace_all(st, data, group(st, match, 0), text_of(answer));
}

// ---------------------------------------------------------------------------
// %ENC{encoded text, prefix=name}
// ---------------------------------------------------------------------------

py::object p_enc_markup(Args& a) {
    State& st = state(a);
    py::handle match = a[1], data = a[2];
    if (!truth(match)) return borrow(data);
    py::object encoded = group(st, match, 2);
    py::object prefix = group(st, match, 4);
    // With nothing to decode, the markup is left in the string as it was.
    if (!truth(encoded)) return borrow(data);
    py::dict kwargs;
    kwargs["secret_string"] = encoded;
    // The prefix is passed only when the markup gives one, so SecretString sees an absent argument
    // and not None or empty text.
    if (PyUnicode_Check(prefix.ptr()) && truth(prefix)) kwargs["prefix"] = prefix;
    py::object secret_cls = module_global(st.module, st.n_SecretString);
    py::object secret = steal(PyObject_Call(secret_cls.ptr(), py::tuple().ptr(), kwargs.ptr()));
    py::object representer = get_attr(secret, st.n_representer);
    py::object key = get_attr(representer, st.n_key);
    py::object default_key = get_attr(representer, st.n_DEFAULT_KEY);
    if (equals(key, default_key)) {
        // Held: the logger's handlers may retype the representer and free
        // its class before the flag is set on it.
        py::object cls = type_of(representer);
        py::str flag = st.n_LOGGED_KEY_WARNING;
        // The flag lives on the representer's class, so the warning is logged once for that class
        // and not once per secret. It is set after the logger call, so if logging raises, the next
        // secret warns again.
        if (!truth(get_attr(cls, flag))) {
            call_method(module_global(st.module, st.n_logger), st.n_warning, py::str(SHARED_KEY_WARNING));
            set_attr(cls, flag, Py_True);
        }
    }
    py::object plaintext = get_attr(secret, st.n_plaintext);
    return replace_all(st, data, group(st, match, 0), text_of(plaintext));
}

}  // namespace vandra::markup
