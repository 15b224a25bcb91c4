"""The exceptions of korval. Every failure korval foresees is a KorvalError
with a one-line message that names what was wrong; the command line prints
that line and exits non-zero."""


class KorvalError(Exception):
    """Base of korval's own errors."""


class InputError(KorvalError, ValueError):
    """The points or the input file cannot be classified: missing, unreadable,
    not LAS/LAZ, truncated, empty, non-finite, all at one spot, too few to
    model the terrain, or too wide for one grid."""


class OutputError(KorvalError):
    """An output cannot be written: the path is the input's, or its
    directory is missing or not writable."""


class ParameterError(KorvalError, ValueError):
    """A classification parameter is out of its range."""


class MissingDependencyError(KorvalError, ImportError):
    """An optional feature needs a package that is not installed."""


class NoGroundWarning(UserWarning):
    """No point lies on the terrain model (points farther apart than the
    fill reaches): the result is valid but empty."""
