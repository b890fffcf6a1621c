# SPDX-License-Identifier: MIT
"""The benchmark's percentiles, taken as its harness (harness.cpp) takes them."""
import math


def percentile(values, q):
    """Nearest rank: the smallest value with a share q of them at or below it; NaN when there are none."""
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(max(math.ceil(q * len(v)) - 1, 0), len(v) - 1)]


def median(values):
    return percentile(values, 0.5)
