// vandra.utils.shapecheck: defaults and fallbacks applied before the
// outermost validation.
#include "utils/shapecheck/shapecheck.hpp"

namespace vandra::shapecheck {

// No schema object can carry a Default or a Fallback yet, so there is
// nothing to add to the data.
py::object apply_defaults(State&, View&, py::handle data) { return borrow(data); }

py::object apply_fallback(State&, View&, py::handle data) { return borrow(data); }

}  // namespace vandra::shapecheck
