"""python -m korval: the same command line as the `korval` script."""

from .cli import entry_point

entry_point()
