// vandra.utils.breakguard: a process that survives its first Ctrl-C.
#include "core/function.hpp"
#include "core/core.hpp"

namespace vandra {
namespace {

// The signal module's functions and constants are read from it at each use,
// as the module-level code of a Python module would, so that whatever
// stands in the signal module at that moment is what runs.
struct State : ModuleState {
    Held<> os;
    Held<> signal;
    Held<> logger;
    HeldStr name_signal = intern("signal");
    HeldStr name_sigint = intern("SIGINT");
    HeldStr name_default_int_handler = intern("default_int_handler");
    HeldStr name_sig_dfl = intern("SIG_DFL");
    HeldStr name_getpid = intern("getpid");
    HeldStr name_debug = intern("debug");
    HeldStr name_warning = intern("warning");
};

void log(const State& st, py::handle level, py::handle text) { call_method(st.logger, level, text); }

void install_sigint(const State& st, py::handle disposition_name) {
    py::object sigint = get_attr(st.signal, st.name_sigint);
    py::object disposition = get_attr(st.signal, disposition_name);
    call_method(st.signal, st.name_signal, sigint, disposition);
}

void restore(const State& st) {
    log(st, st.name_debug, py::str("Resetting SIGINT handler"));
    try {
        install_sigint(st, st.name_default_int_handler);
        return;
    } catch (py::error_already_set&) {
        // Whatever failed, the system default is the fallback; the failure
        // itself is not worth more than the warning.
    }
    log(st, st.name_warning, py::str("Failed to re-use signal.default_int_handler"));
    log(st, st.name_warning, py::str("Reverting to signal.SIG_DFL instead..."));
    install_sigint(st, st.name_sig_dfl);
}

py::object restore_sigint_handler(Args& a) {
    restore(a.state<State>());
    return py::none();
}

py::object sigint_handler(Args& a, py::handle callback) {
    const State& st = a.state<State>();
    py::object pid = steal(PyObject_CallMethodNoArgs(st.os.ptr(), st.name_getpid.ptr()));
    log(st, st.name_debug,
        format("PID-{} received CTRL-C (SIGINT): hit CTRL-C again to fully interrupt this process", pid));
    if (truth(callback)) call(callback, a[1]);
    restore(st);
    return py::none();
}

py::object enable_double_ctrl_c(Args& a) {
    const State& st = a.state<State>();
    py::object handler = make_closure(a.module(), "sigint_handler", "enable_double_ctrl_c.<locals>.sigint_handler",
                                      "signum, frame", nullptr, sigint_handler, a.get(0, Py_None));
    py::object sigint = get_attr(st.signal, st.name_sigint);
    call_method(st.signal, st.name_signal, sigint, handler);
    return py::none();
}

constexpr const char* kEnableDoc = R"(
    Quit the process only after two Ctrl-C's: the first one does nothing.

    The optional callback is called when the first Ctrl-C is received, with
    the current stack frame as its only argument.
    )";

void exec_breakguard(Module& m) {
    State& st = m.make_state<State>();
    st.os = import("os");
    st.signal = import("signal");
    m.attr("os", st.os).attr("signal", st.signal).attr("logging", import("logging"));
    st.logger = m.logger();
    m.attr("logger", st.logger);
    m.def("enable_double_ctrl_c", "callback=None", kEnableDoc, enable_double_ctrl_c);
    m.def("restore_sigint_handler", "", nullptr, restore_sigint_handler);
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(breakguard, vandra::exec_breakguard)
