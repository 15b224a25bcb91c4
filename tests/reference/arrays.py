"""How the twins read an array argument, as the module does: its elements as
Python numbers, or the module's TypeError for a non-contiguous view."""

NOT_CONTIGUOUS = "The given array is not contiguous"


def elements(array):
    """The array's values as Python numbers, or the non-contiguous TypeError."""
    if not (array.flags.c_contiguous or array.flags.f_contiguous):
        raise TypeError(NOT_CONTIGUOUS)
    return array.tolist()
