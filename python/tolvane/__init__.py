"""Universal kriging of station responses onto target points, bit for bit
as the program tolvane computes it.

The variogram is the distance, gamma(h) = h, with the unbiasedness
constraint and a linear drift in x and y about the origin x0 = 595870,
y0 = 1568450 (feet). At most 750 stations; any number of targets.

    import tolvane
    est = tolvane.krige(sx, sy, z, tx, ty)   # as tolvane writes them
    f = tolvane.Factors(sx, sy, tx, ty)      # the weights, once
    est = f.apply(z)                         # z of shape (n,) or (n, k)

Arrays are float64 and 1-D (any layout; copied only when not C-contiguous
float64). Every computation releases the GIL and runs on the engine's
threads (set_threads); results never depend on the thread count.

Errors: RepeatedPointError (a ValueError) for two stations at one place,
ValueError for arrays that do not fit or a system that cannot be
inverted, OSError for a file that cannot be opened. ConditioningWarning
is warned where tolvane warns of the kriging system.
"""
from tolvane._tolvane import (
    ConditioningWarning,
    Factors,
    RepeatedPointError,
    __version__,
    crossval,
    kernel_path,
    krige,
    rcond,
    read_stations,
    read_targets,
    run,
    set_threads,
    variance,
)

__all__ = [
    "ConditioningWarning",
    "Factors",
    "RepeatedPointError",
    "crossval",
    "kernel_path",
    "krige",
    "rcond",
    "read_stations",
    "read_targets",
    "run",
    "set_threads",
    "variance",
]
