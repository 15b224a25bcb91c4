"""The median of the module, written as its rules state it: a stable ascending
sort of a copy (a comparison with a NaN operand is a fault), then the middle
value or the halved sum of the two middle values."""


class MedianFault(Exception):
    """A broken precondition of the median; the module reports it as InternalFault."""


class _Ordered:
    """A sort key whose less-than faults on an unordered (NaN) pair."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __lt__(self, other):
        a, b = self.value, other.value
        if a != a or b != b:
            raise MedianFault(f"unordered comparison of {a!r} and {b!r}")
        return a < b


def median(values):
    work = [float(v) for v in values]
    n = len(work)
    if n == 0:
        raise MedianFault("median of an empty sequence")
    if n == 1:
        return work[0]
    # Python's sort is stable: -0.0 and +0.0 keep their input order.
    work.sort(key=_Ordered)
    if n % 2 == 1:
        return work[n // 2]
    return (work[n // 2 - 1] + work[n // 2]) * 0.5
