"""The README's "From Python" section against the package: its pytest
example is the file that the plugin's tests run, and its other snippets
use only names the package has."""

from __future__ import annotations

import ast
import os
import re
import textwrap
from pathlib import Path

import probelink
import probelink.capture
import probelink.testing

SOURCE_DIR = Path(os.environ.get("PROBELINK_SOURCE_DIR") or Path(__file__).resolve().parents[2])


def section() -> str:
    text = (SOURCE_DIR / "README.md").read_text(encoding="utf-8")
    begin = text.index("## From Python\n")
    end = text.index("\n## ", begin + 1)
    return text[begin:end]


def blocks(text: str) -> list[tuple[str, str]]:
    """The indented code blocks, each with the paragraph line before it."""
    found = []
    for m in re.finditer(r"(?m)^(.*)\n\n((?:(?: {4}.*)?\n)+)", text):
        found.append((m.group(1), textwrap.dedent(m.group(2)).strip("\n") + "\n"))
    return found


def test_the_example_is_the_file_the_tests_run():
    example = (SOURCE_DIR / "python" / "examples" / "test_example.py").read_text(encoding="utf-8")
    shown = [code for before, code in blocks(section()) if before.endswith("`python/examples/test_example.py`:")]
    assert shown == [example]


def test_the_python_snippets_use_names_the_package_has():
    modules = {"probelink": probelink, "probelink.capture": probelink.capture, "probelink.testing": probelink.testing}
    # The Python blocks (the others are shell commands).
    snippets = [code for _, code in blocks(section()) if code.startswith(("import ", "from ", "for ", "with ", '"""'))]
    assert len(snippets) >= 3
    for code in snippets:
        tree = ast.parse(code)  # each is Python as written
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.module in modules:
                for alias in node.names:
                    assert hasattr(modules[node.module], alias.name), (node.module, alias.name)
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "probelink":
                assert hasattr(probelink, node.attr), node.attr
