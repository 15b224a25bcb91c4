"""The reference documentation and the stub docstrings against the module:
the examples run as written, and every error message they quote is one the
module raises, with its exception type."""

import ast
import doctest
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
REFERENCE = ROOT / "docs" / "reference.md"
STUBS = ROOT / "stubs" / "_korval_native-stubs" / "__init__.pyi"
KINDS = {"value_error": "ValueError", "overflow_error": "OverflowError"}


def module_messages(folders=("common", "stats", "scaffold", "plane", "support")):
    """(exception type, message) of every error the kernels in `folders` of
    src/ can return (by default those of _korval_native)."""
    found = set()
    sources = [source for folder in folders for source in (ROOT / "src" / folder).rglob("*.[ch]pp")]
    for source in sources:
        for kind, message in re.findall(r'\b(value_error|overflow_error)\("([^"]*)"\)', source.read_text()):
            found.add((KINDS[kind], message))
    return found


def reference_error_rows():
    """(exception type, message) of every row of the reference's error tables."""
    rows = re.findall(r"^\| (ValueError|OverflowError) \| `([^`]*)` \|", REFERENCE.read_text(), re.MULTILINE)
    return set(rows)


def test_reference_examples_run_as_written():
    result = doctest.testfile(str(REFERENCE), module_relative=False, optionflags=doctest.ELLIPSIS, verbose=False)
    assert result.failed == 0
    assert result.attempted > 40


def test_reference_error_tables_list_exactly_the_module_messages():
    messages = module_messages()
    assert len(messages) == 22
    assert reference_error_rows() == messages | module_messages(["patches"])


@pytest.mark.parametrize(
    "function",
    [node for node in ast.parse(STUBS.read_text()).body if isinstance(node, ast.FunctionDef)],
    ids=lambda node: node.name,
)
def test_stub_docstrings_quote_only_module_messages(function):
    text = " ".join(ast.get_docstring(function).split())
    quoted = re.findall(r'"([^"]+)"', text)
    texts = {message for _, message in module_messages()}
    assert quoted, "every function documents at least one error"
    assert [q for q in quoted if q not in texts] == []


def test_package_guide_lists_every_parameter_with_its_default_and_unit():
    from korval.parameters import DEFAULT_PARAMETERS, parameter_fields

    rows = re.findall(r"^\| `(\w+)` \|([^|]*)\|([^|]*)\|", (ROOT / "docs" / "package.md").read_text(), re.MULTILINE)
    documented = {name: (default.strip(), unit.strip()) for name, default, unit in rows}
    expected = {}
    for field in parameter_fields():
        value = getattr(DEFAULT_PARAMETERS, field.name)
        shown = ", ".join(f"{v:g}" for v in value) if isinstance(value, tuple) else f"{value:,}"
        expected[field.name] = (shown, field.metadata["unit"])
    assert documented == expected
