// Bulk construction without the collector: a tree made in one go makes no
// reference cycle for it to find, yet its many new containers would set off
// young-generation collections that walk everything still young, again and
// again.
#pragma once

#include <Python.h>

namespace vandra {

// While alive, the collector waits; it is left as it was found, also when
// the build fails.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int was_enabled_;
};

}  // namespace vandra
