import subprocess
import sys
import textwrap
import threading

import pytest

import vorn_node
from vorn_node import execution
from vorn_node.execution import PeriodicExecution, PeriodicExecutionStopTimeoutError

HOUR_NS = 3600 * 10**9
LONG_NS = 60 * 10**9  # a stop that must not run into its time-out
WAIT_S = 60  # how long a test waits for something that happens at once


class PayloadValidationError(RuntimeError):
    pass


class Reporter:
    def __init__(self):
        self.faults = []
        self.reported = threading.Event()

    def __call__(self, code, message):
        self.faults.append((code, message))
        self.reported.set()


def wait_until_ended(pe):
    # The thread ends right after its report; join through stop's own wait instead of sleeping.
    while pe.is_running:
        threading.Event().wait(0.001)


def make(step, reporter=None, *, name="pe", period_ns=HOUR_NS):
    return PeriodicExecution(name=name, period_ns=period_ns, step=step,
                             fault_reporter=reporter or Reporter())


def test_root_exports_the_units_classes():
    assert vorn_node.PeriodicExecution is PeriodicExecution
    assert vorn_node.PeriodicExecutionStopTimeoutError is PeriodicExecutionStopTimeoutError
    assert issubclass(PeriodicExecutionStopTimeoutError, RuntimeError)
    assert PeriodicExecutionStopTimeoutError.__module__ == "vorn_node.execution"
    assert not hasattr(vorn_node, "ExecutionStep")
    assert execution.ExecutionStep is not None and execution.FaultReporter is not None


@pytest.mark.parametrize("name, period_ns, message", [
    ("", 1, "Periodic execution name must not be empty"),
    (None, 0, "Periodic execution name must not be empty"),
    ("pe", 0, "Periodic execution period_ns must be a positive integer"),
    ("pe", -1, "Periodic execution period_ns must be a positive integer"),
    ("pe", True, "Periodic execution period_ns must be a positive integer"),
    ("pe", 1.5, "Periodic execution period_ns must be a positive integer"),
    ("pe", 10.0, "Periodic execution period_ns must be a positive integer"),
    ("pe", "10", "Periodic execution period_ns must be a positive integer"),
    ("pe", -(2**70), "Periodic execution period_ns must be a positive integer"),
])
def test_constructor_refusals(name, period_ns, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        PeriodicExecution(name=name, period_ns=period_ns, step=lambda: None, fault_reporter=Reporter())


@pytest.mark.parametrize("name, period_ns", [(" ", 1), ("pe", 2**64), ("pe", 10**30)])
def test_constructor_accepts_blank_names_and_periods_of_any_size(name, period_ns):
    make(lambda: None, name=name, period_ns=period_ns)


def test_options_are_keyword_only_and_required():
    with pytest.raises(TypeError):
        PeriodicExecution("pe", 1, lambda: None, Reporter())
    with pytest.raises(TypeError):
        PeriodicExecution(name="pe", period_ns=1, step=lambda: None)


@pytest.mark.parametrize("timeout_ns", [0, -1, True, 1.5, None])
def test_stop_checks_its_timeout_first(timeout_ns):
    pe = make(lambda: None)
    with pytest.raises(ValueError, match="^Periodic execution stop timeout_ns must be a positive integer$"):
        pe.stop(timeout_ns=timeout_ns)


def test_stop_on_an_execution_never_started_returns_at_once():
    pe = make(lambda: None)
    pe.stop(timeout_ns=1)
    assert not pe.is_running


@pytest.mark.parametrize("daemon", [False, True])
def test_thread_is_named_and_takes_the_daemon_flag_of_the_starting_thread(daemon):
    seen = []
    stepped = threading.Event()

    def step():
        seen.append((threading.current_thread().name, threading.current_thread().daemon,
                     threading.current_thread() in threading.enumerate()))
        stepped.set()

    pe = make(step, name="camera loop")
    starter = threading.Thread(target=pe.start, daemon=daemon)
    starter.start()
    starter.join()
    assert stepped.wait(WAIT_S)
    assert pe.is_running
    pe.stop(timeout_ns=LONG_NS)
    assert not pe.is_running
    assert seen == [("camera loop", daemon, True)]


def test_a_failed_thread_start_passes_the_error_on_and_leaves_it_not_started(monkeypatch):
    failure = RuntimeError("can't start new thread")

    class FailingThread(threading.Thread):
        def start(self):
            raise failure

    stepped = threading.Event()
    pe = make(stepped.set)
    monkeypatch.setattr(threading, "Thread", FailingThread)
    with pytest.raises(RuntimeError) as raised:
        pe.start()
    assert raised.value is failure
    assert not pe.is_running
    monkeypatch.undo()
    pe.start()
    assert stepped.wait(WAIT_S)
    pe.stop(timeout_ns=LONG_NS)


def test_second_start_is_refused_with_the_quoted_name():
    pe = make(lambda: None)
    pe.start()
    try:
        with pytest.raises(RuntimeError, match="^Periodic execution 'pe' is already started$"):
            pe.start()
    finally:
        pe.stop(timeout_ns=LONG_NS)


@pytest.mark.parametrize("error, message", [
    (PayloadValidationError("boom"), "pe: PayloadValidationError: boom"),
    (ValueError(""), "pe: ValueError: "),
    (KeyError("k"), "pe: KeyError: 'k'"),
])
def test_a_failed_step_is_reported_once_and_ends_the_run(error, message):
    steps = []
    reporter = Reporter()

    def step():
        steps.append(threading.current_thread().name)
        raise error

    pe = make(step, reporter, period_ns=1)
    pe.start()
    assert reporter.reported.wait(WAIT_S)
    wait_until_ended(pe)
    assert reporter.faults == [("periodic_execution_failed", message)]
    assert len(steps) == 1
    with pytest.raises(RuntimeError, match="^Periodic execution 'pe' is already started$"):
        pe.start()
    pe.stop(timeout_ns=1)
    pe.start()  # the first step of a new run comes at once
    wait_until_ended(pe)
    assert len(steps) == 2
    pe.stop(timeout_ns=LONG_NS)


def test_a_step_that_stops_its_own_execution_reports_the_refusal():
    reporter = Reporter()
    holder = []
    pe = make(lambda: holder[0].stop(timeout_ns=LONG_NS), reporter)
    holder.append(pe)
    pe.start()
    assert reporter.reported.wait(WAIT_S)
    pe.stop(timeout_ns=LONG_NS)
    assert reporter.faults == [
        ("periodic_execution_failed", "pe: RuntimeError: Periodic execution cannot stop itself")]


@pytest.fixture
def uncaught():
    """Collects what reaches the interpreter's handling of uncaught thread errors."""
    seen = []
    previous = threading.excepthook
    threading.excepthook = lambda args: seen.append(args.exc_value)
    yield seen
    threading.excepthook = previous


@pytest.mark.parametrize("interruption", [KeyboardInterrupt(), SystemExit(3)])
def test_an_interruption_ends_the_run_without_a_report(uncaught, interruption):
    reporter = Reporter()
    steps = []

    def step():
        steps.append(1)
        raise interruption

    pe = make(step, reporter, period_ns=1)
    pe.start()
    wait_until_ended(pe)
    pe.stop(timeout_ns=LONG_NS)
    assert reporter.faults == []
    assert steps == [1]
    assert len(uncaught) == 1 and uncaught[0] is interruption


def test_an_error_of_the_fault_reporter_goes_to_the_uncaught_handling(uncaught):
    failure = OSError("reporter down")

    def reporter(code, message):
        raise failure

    pe = make(lambda: 1 / 0, reporter)
    pe.start()
    wait_until_ended(pe)
    pe.stop(timeout_ns=LONG_NS)
    assert len(uncaught) == 1 and uncaught[0] is failure


def test_a_stop_that_times_out_keeps_the_thread_until_the_step_returns():
    entered = threading.Event()
    release = threading.Event()
    steps = []
    reporter = Reporter()

    def step():
        steps.append(1)
        entered.set()
        release.wait(WAIT_S)

    pe = make(step, reporter, period_ns=1)
    pe.start()
    assert entered.wait(WAIT_S)
    with pytest.raises(PeriodicExecutionStopTimeoutError,
                       match="^Periodic execution 'pe' did not stop within 10000000 ns$"):
        pe.stop(timeout_ns=10_000_000)
    assert pe.is_running
    with pytest.raises(RuntimeError, match="is already started"):
        pe.start()
    release.set()
    pe.stop(timeout_ns=LONG_NS)
    assert not pe.is_running
    assert steps == [1]
    assert reporter.faults == []


@pytest.mark.parametrize("period_ns", [HOUR_NS, 10**30])
def test_a_stop_wakes_a_thread_waiting_between_steps(period_ns):
    stepped = threading.Event()
    steps = []

    def step():
        steps.append(1)
        stepped.set()

    pe = make(step, period_ns=period_ns)
    pe.start()
    assert stepped.wait(WAIT_S)
    pe.stop(timeout_ns=10**30)  # would hang if the wait did not wake
    assert not pe.is_running
    assert steps == [1]


def test_fault_reporter_receives_plain_text_of_a_non_text_name():
    reporter = Reporter()
    pe = PeriodicExecution(name=7, period_ns=1, step=lambda: 1 / 0, fault_reporter=reporter)
    pe.start()
    assert reporter.reported.wait(WAIT_S)
    pe.stop(timeout_ns=LONG_NS)
    assert reporter.faults == [("periodic_execution_failed", "7: ZeroDivisionError: division by zero")]
    pe.start()
    with pytest.raises(RuntimeError, match="^Periodic execution 7 is already started$"):
        pe.start()
    pe.stop(timeout_ns=LONG_NS)


@pytest.mark.parametrize("next_start, completed, period, expected", [
    (10, 3, 10, 10),
    (10, 10, 10, 10),
    (20, 35, 10, 40),
    (50, 60, 10, 60),
])
def test_skip_missed_starts(next_start, completed, period, expected):
    assert execution._skip_missed_starts(next_start, completed, period) == expected


def run_program(source):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                          timeout=300)


def test_the_process_waits_at_exit_for_a_run_started_from_the_main_thread():
    result = run_program("""
        import threading
        import vorn_node

        main = threading.main_thread()

        def step():
            if not main.is_alive():  # the interpreter is waiting for this thread
                print("stepped after main", flush=True)
                raise SystemExit

        vorn_node.PeriodicExecution(name="pe", period_ns=1_000_000, step=step, fault_reporter=print).start()
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "stepped after main\n"


def test_daemon_runs_that_keep_stepping_do_not_break_interpreter_exit():
    result = run_program("""
        import threading
        import vorn_node

        steps = []
        runs = [vorn_node.PeriodicExecution(name=f"pe{i}", period_ns=1, step=lambda: steps.append(1),
                                            fault_reporter=print) for i in range(4)]
        starter = threading.Thread(target=lambda: [pe.start() for pe in runs], daemon=True)
        starter.start()
        starter.join()
        while len(steps) < 1000:
            pass
    """)
    assert result.returncode == 0, result.stderr
