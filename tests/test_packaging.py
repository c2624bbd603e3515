"""What the package declares of itself."""

import sys
import tomllib
from pathlib import Path

from packaging.specifiers import SpecifierSet

_PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"


def test_declared_python_has_what_the_package_uses():
    # Exception notes and groups (the refusals' reasons) came with Python 3.11.
    declared = SpecifierSet(tomllib.loads(_PYPROJECT.read_text())["project"]["requires-python"])
    assert "3.10" not in declared and "3.11" in declared
    assert sys.version_info >= (3, 11)
