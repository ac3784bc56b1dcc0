"""The runnable examples keep working: each runs to its end and shows its main steps."""

import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize(
    "script, expected",
    [
        ("demo.py", ["all active", "all finalized"]),
        ("orchestrated.py", ["registered: ['counter', 'printer']", "printer got value=4", "lifecycle: finalized finalized"]),
        ("processes/orchestrator.py", ["registered: ['camera', 'detector']", "frames flow", "shut down: camera, detector",
                                       "camera exited with code 0", "detector exited with code 0", "all Nodes ended"]),
    ],
)
def test_example_runs(script, expected):
    done = subprocess.run([sys.executable, str(EXAMPLES / script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    for text in expected:
        assert text in done.stdout


def test_the_readmes_node_program_runs_and_ends_on_ctrl_c(tmp_path):
    import os
    import re
    import signal
    import time

    readme = (EXAMPLES.parent / "README.md").read_text()
    program = next(block for block in re.findall(r"```python\n(.*?)```", readme, re.S) if "node.start(" in block)
    path = tmp_path / "quick_start.py"
    path.write_text(program)
    child = subprocess.Popen([sys.executable, str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, ZENOH_CONFIG=""))
    try:
        time.sleep(1.5)  # started, and looping on process_control
        assert child.poll() is None, child.communicate()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=10)  # ends: the finally closed the Node
    finally:
        if child.poll() is None:
            child.kill()
    assert "KeyboardInterrupt" in err
