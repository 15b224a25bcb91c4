"""The exceptions of korval. Every failure korval foresees is a KorvalError
with a one-line message that names what was wrong; the command line prints
that line and exits non-zero."""


def one_line(error: BaseException, limit: int = 240) -> str:
    """An error's text on one line, its middle elided past `limit`
    characters (PROJ quotes the whole WKT before saying what is wrong)."""
    text = " ".join(str(error).split()) or type(error).__name__
    return text if len(text) <= limit else f"{text[: limit // 3]} ... {text[-(2 * limit) // 3 :]}"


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


class HeaderWarning(UserWarning):
    """A header's point count disagrees with a file whose data is plainly
    fine (whole records past the count): every point the file holds is read."""


class PrecisionWarning(UserWarning):
    """Coordinates came as floats narrower than 64 bits: they are converted,
    but what they had already lost (the spacing of their values, named in
    the message) is lost to the labels too."""
