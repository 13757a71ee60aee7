import dataclasses
import json

import numpy as np
import pytest

from ovix_vantrel.core.db.serializer import json_serializer

NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "value, text",
    [
        (12, "12"),
        (NAN, '"nan"'),
        ([1, 2, 3, NAN, -INF, INF], '[1, 2, 3, "nan", "-inf", "inf"]'),
        ([1, 2, 3, [NAN, NAN, 6], 4], '[1, 2, 3, ["nan", "nan", 6], 4]'),
        ({1: "a", 2: NAN, 3: "b"}, '{"1": "a", "2": "nan", "3": "b"}'),
        ({"results": [1, NAN, NAN, 9]}, '{"results": [1, "nan", "nan", 9]}'),
        ((1, 2, 3, NAN), '[1, 2, 3, "nan"]'),
        (np.int64(3), "3"),
        (np.float64(0.5), "0.5"),
        ([np.float64("nan")], '["nan"]'),
        (1e16, "1e+16"),
        (1.0, "1.0"),
        ("é", '"\\u00e9"'),
    ],
)
def test_serialised_text(value, text):
    assert json_serializer(value) == text


def test_dataclass_is_written_as_its_attributes():
    @dataclasses.dataclass
    class Point:
        x: float
        label: str

    assert json.loads(json_serializer({"p": Point(1.5, "a")})) == {"p": {"x": 1.5, "label": "a"}}


@pytest.mark.parametrize(
    "value, error",
    [
        ({1, 2}, TypeError),
        (np.array([1, 2]), TypeError),
        (np.bool_(True), TypeError),
        (np.float32("nan"), ValueError),
    ],
)
def test_values_json_cannot_hold_fail(value, error):
    with pytest.raises(error):
        json_serializer(value)


def test_input_is_left_unchanged():
    value = {"a": [1, [NAN]]}
    json_serializer(value)
    assert np.isnan(value["a"][1][0])


def test_self_containing_structure_is_an_error_not_a_hang():
    loop = [1]
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular"):
        json_serializer(loop)
