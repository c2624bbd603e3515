from pathlib import Path

import pytest

from morvane.utils.cache_dirs import cache_dir_path


class _PathLike:
    def __init__(self, path):
        self._path = path

    def __fspath__(self):
        return self._path


@pytest.mark.parametrize("given", ["cache/dir", Path("cache/dir"), _PathLike("cache/dir")], ids=["str", "path", "path-like"])
def test_paths_are_taken(given):
    assert cache_dir_path(given) == Path("cache/dir")


@pytest.mark.parametrize(
    "given, kind",
    [(b"cache", "bytes"), (_PathLike(b"cache"), "_PathLike"), (3, "int"), (None, "NoneType")],
    ids=["bytes", "bytes-path-like", "int", "none"],
)
def test_others_are_refused_by_type(given, kind):
    with pytest.raises(TypeError) as raised:
        cache_dir_path(given)
    assert str(raised.value) == f"model_cache_dir must be a str or path-like, got {kind}"
