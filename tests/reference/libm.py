"""The C library's hypot, atan2 and fmod, which the kernels call.

Python's math.hypot is not libm's (it is correctly rounded), so a reference
that must match the kernels bit for bit calls libm through ctypes.
"""

import ctypes
import ctypes.util

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")

for _name in ("hypot", "atan2", "fmod"):
    _fn = getattr(_libm, _name)
    _fn.restype = ctypes.c_double
    _fn.argtypes = (ctypes.c_double, ctypes.c_double)

hypot = _libm.hypot
atan2 = _libm.atan2
fmod = _libm.fmod
