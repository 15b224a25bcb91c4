"""Checks that the running environment holds only packages the lock pins, each
at its pinned version; the project's own distribution is exempt.

Usage: python tools/check_locked.py LOCK_FILE OWN_DISTRIBUTION

pip installs with the lock as constraints, which pins what the lock names but
lets a package it does not name (a dependency added to pyproject.toml without
`make lock`, or one installed by hand) arrive at any version. Exits 1 naming
each such package."""

import sys
from importlib import metadata

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version


def pinned_versions(lock_text: str) -> dict[str, Version]:
    """{normalised name: version} of the `name==version` lines of a lock."""
    pins = {}
    for line in lock_text.splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            requirement = Requirement(line)
            (specifier,) = requirement.specifier
            pins[canonicalize_name(requirement.name)] = Version(specifier.version)
    return pins


def unlocked(pins: dict[str, Version], own: str) -> list[str]:
    """The installed distributions, other than `own`, that `pins` does not
    hold at their installed version, as readable lines."""
    faults = []
    for distribution in metadata.distributions():
        name = canonicalize_name(distribution.metadata["Name"])
        version = Version(distribution.version)
        if name == canonicalize_name(own) or pins.get(name) == version:
            continue
        wanted = f"the lock pins {pins[name]}" if name in pins else "the lock does not name it"
        faults.append(f"{name} {version} is installed; {wanted}")
    return sorted(faults)


def main(lock_file: str, own: str) -> int:
    with open(lock_file, encoding="utf-8") as lock:
        faults = unlocked(pinned_versions(lock.read()), own)
    for fault in faults:
        print(f"{lock_file}: {fault}", file=sys.stderr)
    if faults:
        print(
            f"{lock_file}: run `make lock` for a dependency added to pyproject.toml (and commit the lock), "
            "or uninstall what was installed by hand",
            file=sys.stderr,
        )
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
