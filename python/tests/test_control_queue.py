import _thread
import math
import threading

import pytest

from vorn_node import control_queue
from vorn_node.control_queue import ControlQueueClosedError, CooperativeControlQueue

TIMEOUT_TEXT = "timeout_s must be a finite non-negative number"
CLOSED_BEFORE = "Node Control queue is closed"
CLOSED_WHILE_WAITING = "Node connection closed before the Control operation was processed"


class Submitter(threading.Thread):
    """Submits one operation and keeps what submit returned or raised."""

    def __init__(self, queue, operation):
        super().__init__(daemon=True)
        self.queue, self.operation = queue, operation
        self.result = self.error = None

    def run(self):
        try:
            self.result = self.queue.submit(self.operation)
        except BaseException as error:  # noqa: BLE001 - every kind travels back
            self.error = error


def submitted(queue, operation, count=1):
    """Starts a submitter and waits until `count` operations are pending."""
    thread = Submitter(queue, operation)
    thread.start()
    while queue._pending_count < count and thread.is_alive():
        pass
    return thread


def drain_one(queue):
    assert queue.process_next(timeout_s=60.0) is True


def test_unit_and_class_texts():
    assert control_queue.__doc__ == "Cooperative Control Plane operation queue processed by an application thread."
    assert CooperativeControlQueue.__doc__ == "Moves Control Plane operations onto the thread calling process_next()."
    assert issubclass(ControlQueueClosedError, RuntimeError)
    from vorn_node import NodeRuntimeError

    assert not issubclass(ControlQueueClosedError, NodeRuntimeError)


def test_empty_open_queue_returns_false_without_waiting():
    queue = CooperativeControlQueue()
    assert queue.process_next() is False
    assert queue.process_next(timeout_s=0) is False


@pytest.mark.parametrize("timeout", [True, False, "1", None, math.inf, -math.inf, math.nan, -1, -0.001, 1j])
@pytest.mark.parametrize("closed", [False, True])
def test_bad_time_limits_are_refused(timeout, closed):
    queue = CooperativeControlQueue()
    if closed:
        queue.close()
    with pytest.raises(ValueError, match=f"^{TIMEOUT_TEXT}$"):
        queue.process_next(timeout_s=timeout)
    with pytest.raises(ValueError, match=f"^{TIMEOUT_TEXT}$"):
        control_queue._validate_timeout(timeout)


def test_time_limit_is_keyword_only_and_integers_are_accepted():
    queue = CooperativeControlQueue()
    queue.close()
    assert queue.process_next(timeout_s=2) is False  # closed: at once, whatever the limit
    with pytest.raises(TypeError):
        queue.process_next(0.0)
    control_queue._validate_timeout(0)
    with pytest.raises(OverflowError):
        queue.process_next(timeout_s=10**400)


def test_operation_runs_on_the_processing_thread_and_its_result_is_dropped():
    queue = CooperativeControlQueue()
    ran_on = []
    thread = submitted(queue, lambda: ran_on.append(threading.current_thread()) or "ignored")
    drain_one(queue)
    thread.join()
    assert ran_on == [threading.current_thread()]
    assert thread.result is None and thread.error is None


def test_pending_operations_run_in_order_one_per_call():
    queue = CooperativeControlQueue()
    order = []
    first = submitted(queue, lambda: order.append(1), count=1)
    second = submitted(queue, lambda: order.append(2), count=2)
    assert queue.process_next() is True
    assert order == [1]
    assert queue.process_next() is True
    assert queue.process_next() is False
    first.join()
    second.join()
    assert order == [1, 2]


@pytest.mark.parametrize("error", [ValueError("bad"), KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
def test_the_operations_exception_reaches_the_submitter_as_the_same_object(error):
    queue = CooperativeControlQueue()

    def operation():
        raise error

    thread = submitted(queue, operation)
    assert queue.process_next(timeout_s=60.0) is True  # never raised here
    thread.join()
    assert thread.error is error


def test_submit_on_a_closed_queue_refuses_at_once():
    queue = CooperativeControlQueue()
    queue.close()
    queue.close()
    ran = []
    with pytest.raises(ControlQueueClosedError, match=f"^{CLOSED_BEFORE}$"):
        queue.submit(lambda: ran.append(1))
    assert ran == [] and queue._closed and queue._pending_count == 0


def test_close_fails_each_waiter_with_its_own_error():
    queue = CooperativeControlQueue()
    ran = []
    waiters = [submitted(queue, lambda: ran.append(1), count=1), None]
    waiters[1] = submitted(queue, lambda: ran.append(2), count=2)
    queue.close()
    for waiter in waiters:
        waiter.join()
        assert isinstance(waiter.error, ControlQueueClosedError)
        assert str(waiter.error) == CLOSED_WHILE_WAITING
    assert waiters[0].error is not waiters[1].error
    assert ran == []
    assert queue.process_next(timeout_s=60.0) is False


def test_close_while_an_operation_runs_lets_it_finish():
    queue = CooperativeControlQueue()
    started, release = threading.Event(), threading.Event()

    def operation():
        started.set()
        release.wait()
        return 7

    waiter = submitted(queue, operation)
    processor = threading.Thread(target=lambda: queue.process_next(timeout_s=60.0))
    processor.start()
    started.wait()
    queue.close()
    release.set()
    processor.join()
    waiter.join()
    assert waiter.error is None
    assert queue.process_next(timeout_s=1.0) is False


def test_close_wakes_a_waiting_processor():
    queue = CooperativeControlQueue()
    results = []
    processor = threading.Thread(target=lambda: results.append(queue.process_next(timeout_s=600.0)))
    processor.start()
    queue.close()
    processor.join()
    assert results == [False]


def test_waits_release_the_interpreter_lock():
    # The processor waits on its own thread while this one submits: both waits must let the other
    # thread (and the Python operation) run.
    queue = CooperativeControlQueue()
    results = []
    processor = threading.Thread(target=lambda: results.append(queue.process_next(timeout_s=600.0)))
    processor.start()
    queue.submit(lambda: results.append(threading.current_thread() is processor))
    processor.join()
    assert results == [True, True]


def test_an_interrupt_ends_a_long_wait_on_the_main_thread():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    queue = CooperativeControlQueue()
    with pytest.raises(KeyboardInterrupt):
        threading.Thread(target=_thread.interrupt_main).start()
        queue.process_next(timeout_s=600.0)
