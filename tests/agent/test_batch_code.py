"""Cutting a script into batches of whole lines."""

from __future__ import annotations

import pytest

from ovix_vantrel.agent.implementations.code_assessment_agents.utils import batch_code

FUNCTION = "import os\n\ndef f():\n    x = g(\n        1)\n    return x\n\ny = 2"
METHODS = "class A:\n    def m(self):\n        return 1\n    def n(self):\n        return 2"


@pytest.mark.parametrize("code, batch_size, batches, line_numbers", [
    ("", 2, [""], [1]),
    ("", 1, [""], [1, 2]),
    ("", 0, [""], [1, 2]),
    ("a = 1\nb = 2", 2, ["a = 1\nb = 2"], [1, 3]),
    ("a = 1\nb = 2\n", 2, ["a = 1\nb = 2", ""], [1, 3]),
    (FUNCTION, 3, ["import os\n\ndef f():", "    x = g(\n        1)\n    return x\n", "y = 2"], [1, 4, 8]),
    (METHODS, 2, ["class A:\n    def m(self):\n        return 1\n    def n(self):", "        return 2"], [1, 5]),
    # An opening bracket followed by blanks, or by a carriage return, opens nothing.
    ("x = f(  \ny = 1\nz = 2", 1, ["x = f(  ", "y = 1", "z = 2"], [1, 2, 3, 4]),
    ("x = f(\r\ny = 1\nz = 2", 1, ["x = f(\r", "y = 1", "z = 2"], [1, 2, 3, 4]),
    # The line that closes the bracket cannot close the batch; the one after it can.
    ("x = f(\n1)\ny = 2", 1, ["x = f(\n1)\ny = 2"], [1, 4]),
    # A backslash continuation stays open until some line ends with a closing bracket.
    ("x = 1 + \\\n2\ny = 3\nz = 4", 1, ["x = 1 + \\\n2\ny = 3\nz = 4"], [1]),
    # "for" without a blank is a header prefix: "format" raises the level just like "for".
    ("def f():\n    format(x)\n    y = 1", 1, ["def f():", "    format(x)\n    y = 1"], [1, 2, 4]),
    # A body line of four blanks cannot close at level 0, but it resets the level.
    ("def f():\n    a = 1\n    \n    b = 2", 1, ["def f():", "    a = 1\n    \n    b = 2"], [1, 2]),
    # A line of only a carriage return counts as blank (resets the level) but is indented by one.
    ("def f():\n    a = 1\n\r\nb = 2", 1, ["def f():", "    a = 1\n\r\nb = 2"], [1, 2, 5]),
])
def test_batches_and_their_first_lines(code, batch_size, batches, line_numbers):
    assert batch_code(code=code, batch_size=batch_size) == (batches, line_numbers)


@pytest.mark.parametrize("batch_size", [1, 3, 50])
def test_batches_join_back_to_the_code(batch_size):
    code = "\n".join([FUNCTION, METHODS, "    x = [\n1,\n]\n", "async def g():\n    pass"] * 20)
    batches, line_numbers = batch_code(code=code, batch_size=batch_size)
    assert "\n".join(batches) == code
    starts = [1]
    for batch in batches[:-1]:
        starts.append(starts[-1] + len(batch.split("\n")))
    assert line_numbers[:len(batches)] == starts
