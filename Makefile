# One entry point for set-up, tests and the demonstration. Everything runs in
# a virtual environment of the project's own, built from CPython 3.12.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PYTHON312 := $(shell p=$$(pyenv prefix 3.12.1 2>/dev/null) && [ -x "$$p/bin/python3.12" ] && echo "$$p/bin/python3.12" || command -v python3.12)
BUILD_DIR := build/release
PIP_INSTALL := $(PY) -m pip install --quiet --disable-pip-version-check

.PHONY: venv install test clean

$(PY):
	@test -n "$(PYTHON312)" || { echo "CPython 3.12 not found (pyenv 3.12.1 or python3.12 on PATH)"; exit 1; }
	$(PYTHON312) -m venv $(VENV)
	$(PIP_INSTALL) --upgrade pip
	$(PIP_INSTALL) "scikit-build-core>=0.10" "numpy>=2.0" ninja

venv: $(PY)

# Reuses one build directory, so a rebuild only compiles what changed.
install: $(PY)
	$(PIP_INSTALL) --no-build-isolation -C build-dir=$(BUILD_DIR) ".[test]"

test: install
	$(PY) -m pytest -q tests

clean:
	rm -rf $(VENV) build
