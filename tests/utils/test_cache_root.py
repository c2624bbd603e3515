"""The engine caches' root: the package root's ``_MORVANE_CACHE_DIR``, imported by
``cache_keys``, whose attribute every cache path is read from at each use."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np

from morvane.backend.engine_catalog import BackendFactory
from morvane.type import BackendType
from morvane.utils import cache_keys
from morvane.utils.cache_keys import model_cache_dir
from morvane.utils.cache_root import cache_root
from support.model_zoo import identity_model


def test_root_from_the_environment_at_import(tmp_path):
    root = tmp_path / "from-env"
    script = textwrap.dedent(
        """
        import sys
        from pathlib import Path
        import morvane
        from morvane.utils import cache_keys
        assert "_MORVANE_CACHE_DIR" in vars(morvane), "not a plain attribute of the package root"
        assert isinstance(morvane._MORVANE_CACHE_DIR, Path)
        assert cache_keys._MORVANE_CACHE_DIR is morvane._MORVANE_CACHE_DIR
        assert morvane._MORVANE_CACHE_DIR == Path(sys.argv[1])
        """
    )
    env = dict(os.environ, MORVANE_CACHE_DIR=str(root))
    done = subprocess.run([sys.executable, "-c", script, str(root)], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_rebinding_cache_keys_root_moves_every_later_create(tmp_path, monkeypatch):
    moved = tmp_path / "moved"
    monkeypatch.setattr(cache_keys, "_MORVANE_CACHE_DIR", moved)
    model = identity_model()
    model.opset_import[0].version, model.ir_version = 17, 8
    assert cache_root() == moved
    assert model_cache_dir(model).parent == moved

    # A dead create's scratch directory in the new root goes with the next create.
    dead = moved / ".scratch" / "dead"
    (dead / "source").mkdir(parents=True)

    backend = BackendFactory().create(model=model, backend_type=BackendType.ORT_CPU)
    (y,) = backend({"x": np.array([2.0], np.float32)})
    assert y.tolist() == [2.0]
    entries = [path.name for path in moved.iterdir()]
    assert len(entries) == 1 and entries[0].startswith("ORT_CPU-"), entries
    assert not dead.exists()
