"""Cache keys: the model digest, the salt of the builder settings, and the cache directory they name.

The work is done in modules of its own, one per job: the digest of a model
(``_digest``), describing settings for the salt (``_salt``), the directory's
name and the names given lately to model files (``model_keys``); which
external-data files a model file refers to is ``model_files``' rule. This
module keeps the public API.
"""

from pathlib import Path

from morvane import _MORVANE_CACHE_DIR
from morvane.utils._digest import model_md5
from morvane.utils._salt import glue_salt, is_serializable
from morvane.utils.model_keys import digested_name, file_identity

__all__ = ["model_md5", "model_cache_dir", "is_serializable", "glue_salt"]


def model_cache_dir(model, salt: bytes | None = None, prefix: str | None = None) -> Path:
    """Returns unique cache directory for model.

    The directory is neither created nor checked.
    """
    # The root is read at each call: rebinding it moves later results.
    return _MORVANE_CACHE_DIR / digested_name(model, salt, prefix, file_identity(model))
