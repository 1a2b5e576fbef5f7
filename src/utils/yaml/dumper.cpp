// vandra.utils.yaml.dumper: a safe dumper that also writes ordered mappings,
// as plain mappings in insertion order.
#include "core/core.hpp"

namespace vandra {
namespace {

struct State : ModuleState {
    HeldStr name_items = intern("items");
    HeldStr name_represent_dict = intern("represent_dict");
};

// Handing represent_dict the view of pairs rather than the mapping keeps
// the insertion order whatever the dumper's sort_keys says, and the node
// still gets the plain mapping tag.
py::object ordereddict_representer(Args& a) {
    const State& st = a.state<State>();
    // Nested mappings come back here through PyYAML's representer.
    RecursionGuard recursion(" while representing an OrderedDict");
    py::object items = steal(PyObject_CallMethodNoArgs(a[1].ptr(), st.name_items.ptr()));
    return steal(PyObject_CallMethodOneArg(a[0].ptr(), st.name_represent_dict.ptr(), items.ptr()));
}

void exec_dumper(Module& m) {
    m.make_state<State>();
    py::object safe_dumper = import_from("yaml", "SafeDumper");
    py::object ordered_dict = import_from("collections", "OrderedDict");
    m.attr("SafeDumper", safe_dumper).attr("OrderedDict", ordered_dict);

    py::object dumper = ClassBuilder(m, "OrderedSafeDumper", py::make_tuple(safe_dumper), "Order safe dumper")
                            .staticmethod("ordereddict_representer", "dumper, data", nullptr,
                                          ordereddict_representer)
                            .build();
    // Registered on this class alone: add_representer copies the table into
    // the class it is called on.
    dumper.attr("add_representer")(ordered_dict, dumper.attr("ordereddict_representer"));
    m.attr("OrderedSafeDumper", dumper);
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(dumper, vandra::exec_dumper)
