// The located loader's native road: libyaml's events read from C++, the
// data and the location records built from them directly, with the safe
// constructor's rules.  It takes only documents whose every node it builds
// exactly as the other roads do; for any other it declines and leaves no
// trace, and the loader takes its other roads.
#pragma once

#include "core/core.hpp"

namespace vandra::native_yaml {

// Whether this build reads libyaml natively at all.
bool available();

struct Request {
    py::handle text;       // the stream, str or bytes
    py::handle file;       // written into every record
    bool recording = false;
    py::handle nan_value;  // the constructor's NaN, returned as itself
    py::handle inf_value;
    // The resolver also takes [-+]?0o[0-7_]+ as an int, after its stock
    // patterns (an entry a linter adds).
    bool octal_o = false;
    py::handle decode_base64;  // binascii.a2b_base64, which the constructor's base64 decoding calls
    // Makes a positioned record.
    py::object (*new_record)(const void* ctx, py::handle file, py::handle line, py::handle column) = nullptr;
    const void* ctx = nullptr;
};

struct Result {
    bool taken = false;
    py::object data;
    // The document's records, keyed as the container's items would be.
    py::object records;
};

// libyaml marks an empty value of a flow mapping where the token after it
// starts; the plain parser marks it right after the ':' before it, the
// first thing after the key past blanks, line breaks and comments.  From
// the key's end (index `at`, `line`, `column`) scans `text` up to `until`
// and, when that ':' is found, leaves at, line and column on the plain
// mark and returns true.  Indexes count no leading byte-order mark, as
// libyaml's do.
bool empty_flow_value_mark(PyObject* text, Py_ssize_t until, Py_ssize_t& at, Py_ssize_t& line, Py_ssize_t& column);

// The single document of the stream, or not taken.  Errors that are not
// failures of the input (MemoryError, KeyboardInterrupt) propagate.
Result load_single(const Request& request);

// Every document of the stream, or not taken: `data` is the list of the
// documents' data and `records` (when recording) the list of their
// records, each a dict as load_single gives them.
Result load_stream(const Request& request);

}  // namespace vandra::native_yaml
