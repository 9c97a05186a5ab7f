"""Containers that change while their items are converted: the conversion must raise, never read
freed memory."""

import corvane
import pytest
from corvane import Distribution


def grow_values():
    values = []

    class Grows:
        def __float__(self):
            values.append(0.0)
            return 1.0

    values[:] = [Grows(), 2.0]
    return dict(values=values)


def shrink_values():
    values = []

    class Shrinks:
        def __float__(self):
            values.clear()
            return 1.0

    values[:] = [Shrinks(), Shrinks(), object()]
    return dict(values=values)


def grow_intermediate():
    steps = {}

    class Grows:
        def __float__(self):
            steps[len(steps) + 10] = 0.0
            return 1.0

    steps.update({0: Grows(), 1: 2.0})
    return dict(value=1.0, intermediate_values=steps)


def drop_params():
    params = {}

    class Drops:
        def __float__(self):
            params.clear()  # frees the other entries while they are being walked
            return 0.5

    params.update({"x": Drops(), "y": 0.25})
    return dict(value=1.0, params=params, distributions={"x": Distribution.float(0, 1), "y": Distribution.float(0, 1)})


CASES = [
    ("list_grows", grow_values),
    ("list_shrinks", shrink_values),
    ("dict_grows", grow_intermediate),
    ("dict_shrinks_params", drop_params),
]


@pytest.mark.parametrize("make_kwargs", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_container_changing_during_conversion_raises(make_kwargs):
    with pytest.raises((RuntimeError, ValueError)) as info:
        corvane.create_trial(**make_kwargs())
    text = str(info.value)
    assert "changed size during iteration" in text
