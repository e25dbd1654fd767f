"""Frame arrays as numpy arrays, fast."""

from typing import Dict

from . import _vortan

_dtypes: Dict[str, object] = {}


def as_array(view: _vortan.ArrayView):
    """The array that ``numpy.asarray(view)`` makes, in place and read-only, without numpy
    reading the view's record format anew: numpy parses such a format in Python, some 80 µs
    a view, while this looks the dtype up. Needs numpy."""
    import numpy

    dtype = _dtypes.get(view.format)
    if dtype is None:
        dtype = _dtypes.setdefault(view.format, numpy.asarray(view).dtype)
    return numpy.frombuffer(view, dtype).reshape(view.shape)
