"""Package names that load their module on first use."""

import json
import subprocess
import sys

import pytest

_PROBE = """
import importlib, json, sys
package = importlib.import_module({package!r})
listed = dir(package)
loaded_by_dir = {source!r} in sys.modules
value = getattr(package, {name!r})
print(json.dumps({{
    "listed": {name!r} in listed,
    "others_listed": {{"__name__", "__all__"}} <= set(listed),
    "sorted": listed == sorted(listed),
    "loaded_by_dir": loaded_by_dir,
    "loaded_on_read": {source!r} in sys.modules,
    "kept": vars(package).get({name!r}) is value,
    "listed_once": dir(package).count({name!r}) == 1,
}}))
"""


@pytest.mark.parametrize(
    "package, name, source",
    [
        ("morvane.backend", "BackendFactory", "morvane.backend.engine_catalog"),
        ("morvane.calibration", "calibrate", "morvane.calibration.range_gathering"),
    ],
)
def test_dir_lists_a_first_use_name_without_loading_its_module(package, name, source):
    probe = _PROBE.format(package=package, name=name, source=source)
    found = json.loads(subprocess.run([sys.executable, "-c", probe], capture_output=True, check=True, text=True).stdout)
    assert found == {
        "listed": True,
        "others_listed": True,
        "sorted": True,
        "loaded_by_dir": False,
        "loaded_on_read": True,
        "kept": True,
        "listed_once": True,
    }
