"""Double Ctrl-C handler, driven by real SIGINT signals in the main thread."""

import gc
import logging
import os
import signal
import threading
import time
import types
import weakref

import pytest

from vandra.utils import breakguard
from vandra.utils.breakguard import enable_double_ctrl_c, restore_sigint_handler

LOGGER = "vandra.utils.breakguard"
PID_LINE = "PID-{} received CTRL-C (SIGINT): hit CTRL-C again to fully interrupt this process".format(os.getpid())
RESET_LINE = "Resetting SIGINT handler"


def ctrl_c():
    """Send SIGINT to this process and give the interpreter the moment it
    needs to run the Python-level handler."""
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(100):
        time.sleep(0.001)


@pytest.fixture(autouse=True)
def sigint_restored():
    saved = signal.getsignal(signal.SIGINT)
    yield
    signal.signal(signal.SIGINT, saved)


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caplog.clear()

    def lines():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return lines


def test_module_surface():
    assert breakguard.os is os and breakguard.signal is signal and breakguard.logging is logging
    assert breakguard.logger is logging.getLogger(LOGGER)
    doc = enable_double_ctrl_c.__doc__
    assert "two Ctrl-C's" in doc and "first" in doc and "frame" in doc
    assert not hasattr(breakguard, "sigint_handler") and not hasattr(breakguard, "__all__")


def test_signatures_and_the_handler_type():
    import inspect

    assert str(inspect.signature(enable_double_ctrl_c)) == "(callback=None)"
    assert str(inspect.signature(restore_sigint_handler)) == "()"
    enable_double_ctrl_c()
    handler = signal.getsignal(signal.SIGINT)
    assert str(inspect.signature(handler)) == "(signum, frame)"
    with pytest.raises(TypeError):
        type(handler)()
    assert repr(handler).startswith("<function enable_double_ctrl_c.<locals>.sigint_handler at ")


def test_loading_the_module_installs_nothing(reimport):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    reimport("vandra.utils.breakguard")
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    with pytest.raises(KeyboardInterrupt):
        ctrl_c()


def test_first_ctrl_c_only_logs_and_the_second_interrupts(logs):
    enable_double_ctrl_c()
    handler = signal.getsignal(signal.SIGINT)
    assert handler.__qualname__ == "enable_double_ctrl_c.<locals>.sigint_handler"
    assert handler.__name__ == "sigint_handler" and handler.__module__ == "vandra.utils.breakguard"
    ctrl_c()
    assert logs() == [("DEBUG", PID_LINE), ("DEBUG", RESET_LINE)]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    with pytest.raises(KeyboardInterrupt):
        ctrl_c()


def test_callback_gets_the_interrupted_frame_once():
    calls = []

    def callback(*args, **kwargs):
        calls.append((args, kwargs, signal.getsignal(signal.SIGINT)))

    enable_double_ctrl_c(callback=callback)
    armed = signal.getsignal(signal.SIGINT)
    ctrl_c()
    assert len(calls) == 1
    (frame,), kwargs, installed_during_call = calls[0]
    assert isinstance(frame, types.FrameType) and kwargs == {}
    assert installed_during_call is armed  # called before the reset
    with pytest.raises(KeyboardInterrupt):
        ctrl_c()
    assert len(calls) == 1


class Falsy:
    called = False

    def __bool__(self):
        return False

    def __call__(self, frame):
        Falsy.called = True


@pytest.mark.parametrize("callback", [None, 0, "", Falsy()])
def test_false_callback_is_not_called(callback, logs):
    enable_double_ctrl_c(callback)
    ctrl_c()
    assert not Falsy.called
    assert logs() == [("DEBUG", PID_LINE), ("DEBUG", RESET_LINE)]


def test_callback_error_surfaces_and_the_handler_stays_armed(logs):
    calls = []

    def callback(frame):
        calls.append(frame)
        raise RuntimeError("callback failed")

    enable_double_ctrl_c(callback)
    armed = signal.getsignal(signal.SIGINT)
    for attempt in (1, 2):
        with pytest.raises(RuntimeError, match="callback failed"):
            ctrl_c()
        assert len(calls) == attempt and signal.getsignal(signal.SIGINT) is armed
    assert logs() == [("DEBUG", PID_LINE), ("DEBUG", PID_LINE)]


def test_the_handler_before_is_not_put_back():
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    enable_double_ctrl_c()
    ctrl_c()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_a_second_call_replaces_the_callback():
    called = []
    enable_double_ctrl_c(lambda frame: called.append("first"))
    enable_double_ctrl_c(lambda frame: called.append("second"))
    ctrl_c()
    assert called == ["second"]


def test_replaced_handler_releases_its_callback():
    class Callback:
        def __call__(self, frame):
            pass

    callback = Callback()
    ref = weakref.ref(callback)
    enable_double_ctrl_c(callback)
    del callback
    restore_sigint_handler()
    gc.collect()
    assert ref() is None


def test_handler_and_callback_in_a_reference_cycle_are_collected():
    class Callback:
        def __call__(self, frame):
            pass

    callback = Callback()
    enable_double_ctrl_c(callback)
    callback.handler = signal.getsignal(signal.SIGINT)
    ref = weakref.ref(callback)
    del callback
    restore_sigint_handler()
    gc.collect()
    assert ref() is None


def test_callback_that_drops_the_running_handler():
    """The signal module holds the only reference to the running handler;
    a callback that installs another one frees it while it runs."""
    seen = []

    def callback(frame):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        gc.collect()
        seen.append(frame)

    enable_double_ctrl_c(callback)
    ctrl_c()
    assert len(seen) == 1
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_callback_that_arms_again_is_overridden_by_the_reset():
    enable_double_ctrl_c(lambda frame: enable_double_ctrl_c())
    ctrl_c()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_restore_while_nothing_is_armed(logs):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    assert restore_sigint_handler() is None
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert logs() == [("DEBUG", RESET_LINE)]


@pytest.mark.parametrize("failure", [ValueError("refused"), KeyboardInterrupt()])
def test_standard_handler_refused_falls_back_to_the_system_default(monkeypatch, logs, failure):
    real_signal = signal.signal

    def refusing(signum, handler):
        if handler is signal.default_int_handler:
            raise failure
        return real_signal(signum, handler)

    monkeypatch.setattr(signal, "signal", refusing)
    restore_sigint_handler()
    assert signal.getsignal(signal.SIGINT) is signal.SIG_DFL
    assert logs() == [
        ("DEBUG", RESET_LINE),
        ("WARNING", "Failed to re-use signal.default_int_handler"),
        ("WARNING", "Reverting to signal.SIG_DFL instead..."),
    ]


def test_system_default_refused_too_propagates(monkeypatch):
    def refusing(signum, handler):
        raise OSError("no signals here")

    monkeypatch.setattr(signal, "signal", refusing)
    with pytest.raises(OSError, match="no signals here"):
        restore_sigint_handler()


def test_enable_outside_the_main_thread_installs_nothing():
    before = signal.getsignal(signal.SIGINT)
    errors = []

    def run():
        try:
            enable_double_ctrl_c()
        except ValueError as exc:
            errors.append(exc)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    assert len(errors) == 1 and "main thread" in str(errors[0])
    assert signal.getsignal(signal.SIGINT) is before


def test_handler_called_directly():
    frames = []
    enable_double_ctrl_c(frames.append)
    handler = signal.getsignal(signal.SIGINT)
    assert handler(signal.SIGINT, None) is None
    assert frames == [None]
    with pytest.raises(TypeError, match=r"sigint_handler\(\) missing 1 required positional argument: 'frame'"):
        handler(signal.SIGINT)


def test_wrong_calls():
    with pytest.raises(TypeError, match=r"enable_double_ctrl_c\(\) takes from 0 to 1 positional arguments but 2"):
        enable_double_ctrl_c(None, None)
    with pytest.raises(TypeError, match=r"restore_sigint_handler\(\) takes 0 positional arguments but 1 was given"):
        restore_sigint_handler(1)
