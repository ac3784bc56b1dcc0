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
