#include "core/watch.hpp"

namespace vandra {

namespace {

// Process-wide like the interpreter's own watcher table; all access happens
// with the GIL held.
uint64_t generation = 0;

#if PY_VERSION_HEX >= 0x030C0000
int watcher = -2;  // -2: not asked yet, -1: none to be had

int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++generation;
    return 0;
}
#endif

}  // namespace

uint64_t namespace_generation() { return generation; }

bool watch_dict(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030C0000
    if (watcher == -2) {
        watcher = PyDict_AddWatcher(on_change);
        if (watcher < 0) {
            PyErr_Clear();
            watcher = -1;
        }
    }
    if (watcher < 0 || !PyDict_Check(dict)) return false;
    if (PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
#else
    (void)dict;
    return false;
#endif
}

}  // namespace vandra
