"""Backend builders: from a model, a model type and options to a ready backend.

A builder of the building scheme (``BaseBackendBuilder``) keys a cache
directory on the model's digest and a salt of its settings, keeps the
optimized model there as the cache entry "model.onnx", and constructs its
engine's backend from it. The automatic builders try several builders in turn.
"""

import functools
import importlib.metadata
import logging
import os
import shutil
import tempfile
import time
from abc import ABC, abstractmethod
from dataclasses import dataclass
from pathlib import Path
from collections.abc import Mapping
from typing import Any

import onnx
import onnxruntime as ort
from onnx import ModelProto

from morvane.backend.backend import Backend
from morvane.backend.ort_cpu import OrtCpuBackend
from morvane.backend.ort_cuda import OrtCudaBackend
from morvane.optimizer import OptimizerFactory
from morvane.type import BackendType, ModelType
from morvane.utils.array_bridges import get_array_bridges
from morvane.utils.cache_entry import CacheEntry, CheckedPath, GuessedKey, copy_model_files
from morvane.utils.cache_keys import glue_salt, model_cache_dir, recent_model_cache_dir
from morvane.utils.common import normalize_input_example
from morvane.utils.onnx import (
    TModelOrPath,
    _check_model_path,
    _save_model,
    has_fake_quantization_pattern,
    maybe_load_model,
    static_zero_inputs,
)

__all__ = [
    "BackendBuilder",
    "BaseBackendBuilder",
    "StubBackendBuilder",
    "OrtCpuBackendBuilder",
    "OrtCudaBackendBuilder",
    "OrtOpenvinoBackendBuilder",
    "OrtTensorrtBackendBuilder",
    "OrtTensorrtFp16BackendBuilder",
    "TensorrtBackendBuilder",
    "TensorrtFp16BackendBuilder",
    "OpenvinoBackendBuilder",
    "AutoCpuBackendBuilder",
    "AutoGpuBackendBuilder",
]

_LOGGER = logging.getLogger(__name__)

# Above this many bytes of tensors, a model's entry keeps its weights in a data file.
_LARGE_MODEL_BYTES = 64 * 2**20

# Why a backend type has no builder here, such as the import error of its group.
_UNAVAILABLE: dict[BackendType, Exception] = {}


def unavailable_reason(backend_type: BackendType) -> Exception | None:
    """The error that left ``backend_type`` without a builder here, or None."""
    return _UNAVAILABLE.get(backend_type)


class BackendBuilder(ABC):
    """Backend builder interface."""

    @abstractmethod
    def __call__(
        self,
        model: TModelOrPath,
        model_type: ModelType | None,
        input_example: Any | None,
        **kwargs,
    ) -> Backend:
        """Produces backend by function arguments.

        Parameters
        ----------
        model : Path, str or ModelProto
            Model for inference: a path to an ONNX file or a ModelProto.
        model_type : ModelType or None
            Kind of model, for model-specific optimizations.
        input_example : Any or None
            Example of input data (only required if the model has dynamic axes).
        **kwargs
            Options of the optimizers and of the backend.

        Returns
        -------
        Backend
            Backend ready for inference.
        """

    def _absent_engine(self) -> str | None:
        """Why this builder's engine cannot run here, or None when it may."""
        return None


class _PathCheckingBuilder(BackendBuilder):
    """A builder that checks the model path once per create, then makes the backend with ``_create``.

    A builder that hands the model on to another calls its ``_create``: the path is checked once.
    """

    def __call__(
        self,
        model: TModelOrPath,
        model_type: ModelType | None,
        input_example: Any | None,
        **kwargs,
    ) -> Backend:
        _check_model_path(model)
        return self._create(model, model_type, input_example, kwargs)

    @abstractmethod
    def _create(self, model: TModelOrPath, model_type: ModelType | None, input_example: Any, kwargs: dict) -> Backend:
        """The backend of a model whose path is checked; ``kwargs`` is the caller's own copy."""


def _create_with(builder: BackendBuilder, model: TModelOrPath, model_type, input_example, kwargs: Mapping) -> Backend:
    """``builder``'s backend of a model whose path is checked."""
    # A subclass with a __call__ of its own is called as such.
    if isinstance(builder, _PathCheckingBuilder) and type(builder).__call__ is _PathCheckingBuilder.__call__:
        return builder._create(model, model_type, input_example, dict(kwargs))
    return builder(model=model, model_type=model_type, input_example=input_example, **kwargs)


class BaseBackendBuilder(_PathCheckingBuilder):
    """Backend builder base class, implements general backend building scheme.

    If it is possible, do not override __call__ method, implement create_backend and _salt instead.
    """

    _MODEL_FILENAME = "model.onnx"

    BACKEND_TYPE: BackendType

    def _create(self, model: TModelOrPath, model_type: ModelType | None, input_example: Any, kwargs: dict) -> Backend:
        _check_usable(self)
        salt = self._salt(self.BACKEND_TYPE, model_type, input_example, kwargs)
        if salt is not None and not isinstance(salt, bytes):
            raise TypeError(f"_salt must return bytes or None, got {type(salt)}")
        prefix = self.BACKEND_TYPE.name
        if model_type:
            prefix = f"{prefix}-{model_type.name}"
        # A large model file seen before that looks unchanged: its backend is
        # made from the entry it had while the cache worker computes the digest
        # anew, and kept only when the digest names that entry. There is no
        # guess for a file quick to digest: it is digested at once.
        guess = recent_model_cache_dir(model=model, salt=salt, prefix=prefix)
        key = GuessedKey(functools.partial(model_cache_dir, model=model, salt=salt, prefix=prefix), inline=guess is None)
        if guess is not None:
            failures: list[Exception] = []
            tried = key.attempt(guess, functools.partial(self._create_from_current_entry, guess, kwargs, failures))
            if tried.right:
                if tried.result is not None:
                    backend, build_time = tried.result
                    self._log_hit(guess, build_time)
                    return backend
                return self._create_in(guess, model, model_type, input_example, kwargs, salt, prefix, failures)
        return self._create_in(key.result(), model, model_type, input_example, kwargs, salt, prefix)

    def _create_in(
        self,
        cache_dir: Path,
        model: TModelOrPath,
        model_type: ModelType | None,
        input_example: Any | None,
        kwargs: Mapping[str, Any],
        salt: bytes | None,
        prefix: str,
        failures: list[Exception] | None = None,
    ) -> Backend:
        """The backend made from the entry in ``cache_dir``, which is built when it is not current.

        A backend that fails to construct from a current entry has the entry
        built anew once; an error of the backend made from the new entry
        propagates. ``failures`` holds the error of a backend just made from
        this entry, which then stands for the first attempt.
        """
        failures = list(failures or ())
        entry = self._entry(cache_dir)
        built: dict[str, Any] = {}

        def build(scratch: Path) -> None:
            # The engine is built from the new entry before it is kept: an
            # engine that fails its trial run keeps no entry.
            started = time.perf_counter()
            if isinstance(model, (str, os.PathLike)):
                optimized, example = self._optimize_copy_into(
                    scratch, model, model_type, input_example, kwargs, salt, prefix, cache_dir
                )
            else:
                optimized, example = self._optimize_into(scratch, model, model_type, input_example, kwargs)
            built["optimization_time"] = time.perf_counter() - started
            trial_inputs = example if example is not None else static_zero_inputs(optimized)
            del optimized  # the engine reads the stored file: no second copy in memory
            started = time.perf_counter()
            built["new"] = self._create_checked(scratch / self._MODEL_FILENAME, cache_dir, trial_inputs, kwargs)
            built["build_time"] = time.perf_counter() - started

        def load(directory: Path, extra: Mapping[str, Any]) -> Backend:
            new = built.pop("new", None)
            if new is not None:
                # The entry was just built, its backend with it.
                if new.error is not None:
                    raise new.error
                return new.backend
            if failures:
                raise failures.pop()
            started = time.perf_counter()
            backend = self.create_backend(model=self._stored_model(directory), cache_dir=cache_dir, **kwargs)
            built["build_time"] = time.perf_counter() - started
            return backend

        try:
            backend = entry.load_or_build(build, load)
        except _ModelReplaced as replaced:
            # The file was replaced after it was digested: the version copied is
            # the one built, under its own digest.
            try:
                return self(replaced.model_path, model_type, input_example, **kwargs)
            finally:
                shutil.rmtree(replaced.directory, ignore_errors=True)
        if "optimization_time" in built:
            _LOGGER.info(
                "%s backend: optimized model cache miss in %s, optimization %.3f s, backend build %.3f s",
                self.BACKEND_TYPE.name, cache_dir, built["optimization_time"], built["build_time"],
            )
        else:
            self._log_hit(cache_dir, built["build_time"])
        return backend

    def _create_checked(
        self, model: Path, cache_dir: Path, trial_inputs: dict[str, Any] | None, kwargs: Mapping[str, Any]
    ) -> "_NewBackend":
        """The backend of a new entry, run once on ``trial_inputs`` (when given).

        A failed run raises: the entry is not kept, so no later create is
        served a backend that fails. A backend that cannot be constructed
        comes back as its error, and the entry is kept for the next create.
        """
        try:
            backend = self.create_backend(model=model, cache_dir=cache_dir, **kwargs)
        except Exception as error:
            return _NewBackend(error=error)
        if trial_inputs is not None:
            names = [info.name for info in backend.get_inputs()]
            try:
                backend({name: trial_inputs[name] for name in names if name in trial_inputs})
            except Exception as error:
                error.add_note(
                    f"{self.BACKEND_TYPE.name} backend: the engine built for {cache_dir} failed a trial run "
                    "on the input example (or on zeros for fixed-shape inputs); the cache entry was not kept"
                )
                raise
        return _NewBackend(backend=backend)

    def _create_from_current_entry(
        self, cache_dir: Path, kwargs: Mapping[str, Any], failures: list[Exception]
    ) -> tuple | None:
        """The backend and the time its construction took, when ``cache_dir`` holds a current entry; else None.

        The error of a backend that fails to construct from the entry goes to ``failures``.
        """

        def load(directory: Path, extra: Mapping[str, Any]) -> tuple:
            started = time.perf_counter()
            try:
                backend = self.create_backend(model=self._stored_model(directory), cache_dir=cache_dir, **kwargs)
            except Exception as error:
                failures.append(error)
                raise
            return backend, time.perf_counter() - started

        return self._entry(cache_dir).load_if_current(load)

    def _stored_model(self, directory: Path) -> CheckedPath:
        """The model file of the current entry in ``directory``, as its backend gets it."""
        return CheckedPath(directory, self._MODEL_FILENAME)

    def _entry(self, cache_dir: Path) -> CacheEntry:
        return CacheEntry(cache_dir, self._MODEL_FILENAME, self._entry_key(cache_dir), files=(self._MODEL_FILENAME,))

    def _log_hit(self, cache_dir: Path, build_time: float) -> None:
        _LOGGER.info(
            "%s backend: optimized model cache hit in %s, optimization skipped, backend build %.3f s",
            self.BACKEND_TYPE.name, cache_dir, build_time,
        )

    @staticmethod
    def _entry_key(cache_dir: Path) -> dict:
        # The directory name holds the model digest and the salt; the library
        # versions decide what the optimizers make of the model.
        return {"model": cache_dir.name, **_library_versions()}

    def _optimize_into(
        self,
        scratch: Path,
        model: TModelOrPath,
        model_type: ModelType | None,
        input_example: Any | None,
        kwargs: Mapping[str, Any],
    ) -> tuple[ModelProto, dict[str, Any] | None]:
        """Stores the optimized model in ``scratch``; returns it and the input example as numpy arrays."""
        optimizer = OptimizerFactory().create(backend_type=self.BACKEND_TYPE, model_type=model_type)
        loaded = maybe_load_model(model)
        if loaded is model:
            # The passes rewrite the model in place: never the caller's own.
            loaded = ModelProto()
            loaded.CopyFrom(model)
        if input_example is not None:
            input_example = normalize_input_example(input_example, loaded)
            input_example = {name: get_array_bridges(data).to_np_array(data) for name, data in input_example.items()}
        optimized = optimizer(model=loaded, input_example=input_example, **kwargs)
        self._store(optimized, scratch / self._MODEL_FILENAME, model)
        return optimized, input_example

    def _optimize_copy_into(
        self,
        scratch: Path,
        model_path: TModelOrPath,
        model_type: ModelType | None,
        input_example: Any | None,
        kwargs: Mapping[str, Any],
        salt: bytes | None,
        prefix: str,
        cache_dir: Path,
    ) -> tuple[ModelProto, dict[str, Any] | None]:
        """Optimizes a copy of the model file, so that the entry holds the version its directory names."""
        directory = Path(tempfile.mkdtemp(prefix="morvane_model_"))
        handed_on = False
        try:
            copy = copy_model_files(model_path, directory)
            if model_cache_dir(model=copy, salt=salt, prefix=prefix).name != cache_dir.name:
                handed_on = True
                raise _ModelReplaced(copy, directory)
            return self._optimize_into(scratch, copy, model_type, input_example, kwargs)
        finally:
            if not handed_on:
                shutil.rmtree(directory, ignore_errors=True)

    def _store(self, model: ModelProto, path: Path, source: TModelOrPath) -> None:
        # A large model keeps its weights in a data file beside the entry's
        # model file, as does one whose source file had them apart: ONNX
        # Runtime reads them from there much faster than from inside the model.
        external = _tensor_data_above(model, _LARGE_MODEL_BYTES) or _has_external_data(source)
        _save_model(model, path, external_data=external)

    @abstractmethod
    def create_backend(self, model: TModelOrPath, cache_dir: Path, **kwargs) -> Backend:
        """Constructs backend.

        Do all work for creating backend here.

        Parameters
        ----------
        model : Path, str or ModelProto
            The optimized model; the building scheme passes the path of the
            stored model file in ``cache_dir``.
        cache_dir : Path
            The cache directory of this model and these settings; it exists.
        **kwargs
            The caller's options.
        """

    def _salt(self, *objs) -> bytes | None:
        """Returns glued objects hash as bytes."""
        return glue_salt(*objs)


class _ModelReplaced(Exception):
    """The model file changed between its digest and its copy; the copy is kept for the retry."""

    def __init__(self, model_path: Path, directory: Path):
        super().__init__(str(model_path))
        self.model_path = model_path
        self.directory = directory


@dataclass
class _NewBackend:
    """The backend built for a new entry, or the error its construction raised."""

    backend: Backend | None = None
    error: Exception | None = None


def _tensor_data_above(model: ModelProto, limit: int) -> bool:
    """Whether the tensors of ``model`` hold more than ``limit`` bytes."""
    from morvane.utils.model_files import model_tensors

    total = 0
    for tensor in model_tensors(model):
        # A tensor's own size: the model's would encode it whole.
        total += tensor.ByteSize()
        if total > limit:
            return True
    return False


def _has_external_data(model: TModelOrPath) -> bool:
    """Whether ``model`` is a model file that keeps some of its tensors in other files."""
    if not isinstance(model, (str, os.PathLike)):
        return False
    from morvane.utils.model_files import has_external_data

    stored = onnx.load(os.fspath(model), load_external_data=False)
    return has_external_data(stored)


@functools.lru_cache(maxsize=None)
def _library_versions() -> dict:
    versions = {"onnx": onnx.__version__, "onnxruntime": ort.__version__}
    for package in ("morvane", "onnxsim"):
        try:
            versions[package] = importlib.metadata.version(package)
        except importlib.metadata.PackageNotFoundError:
            versions[package] = None
    return versions


class StubBackendBuilder(BackendBuilder):
    """Stub for BackendBuilder, used for filter out backends that cannot be created."""

    def __call__(
        self,
        model: TModelOrPath,
        model_type: ModelType | None,
        input_example: Any | None,
        **kwargs,
    ) -> Backend:
        raise RuntimeError("StubBackendBuilder cannot be used as real builder")


class _OrtProviderBuilder(BaseBackendBuilder):
    """A builder of an ONNX Runtime backend on one execution provider."""

    PROVIDER: str

    def _absent_engine(self) -> str | None:
        available = ort.get_available_providers()
        if self.PROVIDER in available:
            return None
        return f"{self.PROVIDER} is not available here (available providers: {available})"


class OrtCpuBackendBuilder(_OrtProviderBuilder):
    BACKEND_TYPE = BackendType.ORT_CPU
    PROVIDER = "CPUExecutionProvider"

    def create_backend(self, model: TModelOrPath, cache_dir: Path, **kwargs) -> Backend:
        return OrtCpuBackend(model, **kwargs)


class OrtCudaBackendBuilder(_OrtProviderBuilder):
    BACKEND_TYPE = BackendType.ORT_CUDA
    PROVIDER = "CUDAExecutionProvider"

    def create_backend(self, model: TModelOrPath, cache_dir: Path, **kwargs) -> Backend:
        return OrtCudaBackend(model, **kwargs)


# Each engine group imports what it uses. Its builder classes are defined
# whatever is installed; when an import fails, its backend types keep the
# error, and ``usable_builder`` gives a stub for them with the error logged.
try:
    from morvane.backend.ort_tensorrt import OrtTensorrtBackend
    from morvane.utils.tensorrt import get_platform_info
except ImportError as error:
    _UNAVAILABLE.update(dict.fromkeys((BackendType.ORT_TENSORRT, BackendType.ORT_TENSORRT_FP16), error))

try:
    from morvane.backend.tensorrt import PrecisionBuilderConfigCallback, TensorrtBackend
    from morvane.utils.tensorrt import get_platform_info
except ImportError as error:
    _UNAVAILABLE.update(dict.fromkeys((BackendType.TENSORRT, BackendType.TENSORRT_FP16), error))

try:
    from morvane.backend.ort_openvino import OrtOpenvinoBackend, _new_blobs_removed_on_error
    from morvane.utils.openvino import is_openvino_available
except ImportError as error:
    _UNAVAILABLE[BackendType.ORT_OPENVINO] = error

try:
    import openvino

    from morvane.backend.openvino import OpenvinoBackend
except ImportError as error:
    _UNAVAILABLE[BackendType.OPENVINO] = error


def usable_builder(builder_class: type[BackendBuilder], backend_type: BackendType | None = None) -> BackendBuilder:
    """An object of ``builder_class``; a stub, with the import error logged,
    when the group of ``backend_type`` (the class's own ``BACKEND_TYPE`` by
    default) cannot be used here."""
    if backend_type is None:
        backend_type = getattr(builder_class, "BACKEND_TYPE", None)
    reason = unavailable_reason(backend_type)
    if reason is None:
        return builder_class()
    _LOGGER.info("%s cannot be used here: %s: %s", builder_class.__name__, type(reason).__name__, reason)
    return StubBackendBuilder()


def _check_usable(builder: BaseBackendBuilder) -> None:
    reason = unavailable_reason(builder.BACKEND_TYPE)
    if reason is not None:
        raise RuntimeError(
            f"{type(builder).__name__} cannot be used here: {type(reason).__name__}: {reason}"
        ) from reason


class OrtTensorrtBackendBuilder(_OrtProviderBuilder):
    BACKEND_TYPE = BackendType.ORT_TENSORRT
    PROVIDER = "TensorrtExecutionProvider"

    def create_backend(self, model: TModelOrPath, cache_dir: Path, **kwargs) -> Backend:
        return OrtTensorrtBackend(model, model_cache_dir=cache_dir, **kwargs)

    def _salt(self, *objs) -> bytes | None:
        return super()._salt(*objs, get_platform_info().version)


class OrtTensorrtFp16BackendBuilder(OrtTensorrtBackendBuilder):
    BACKEND_TYPE = BackendType.ORT_TENSORRT_FP16

    def create_backend(self, model: TModelOrPath, cache_dir: Path, **kwargs) -> Backend:
        return OrtTensorrtBackend(model, model_cache_dir=cache_dir, enable_fp16=True, **kwargs)


class _AutoOrtTensorrtBackendBuilder(_PathCheckingBuilder):
    """Helper builder for AutoGpuBackendBuilder."""

    def __init__(self):
        self._builder_fp32 = OrtTensorrtBackendBuilder()
        self._builder_fp16 = OrtTensorrtFp16BackendBuilder()

    def _create(self, model: TModelOrPath, model_type: ModelType | None, input_example: Any, kwargs: dict) -> Backend:
        builder = self._builder_fp16 if kwargs.pop("enable_fp16", True) else self._builder_fp32
        return _create_with(builder, model, model_type, input_example, kwargs)

    def _absent_engine(self) -> str | None:
        return self._builder_fp16._absent_engine()


class TensorrtBackendBuilder(BaseBackendBuilder):
    BACKEND_TYPE = BackendType.TENSORRT
    _ENGINE_FILENAME = "model.engine"

    def __init__(self, allow_fp16: bool = False):
        self._allow_fp16 = allow_fp16

    def create_backend(self, model: TModelOrPath, cache_dir: Path, **kwargs) -> Backend:
        engine_path = cache_dir / self._ENGINE_FILENAME
        fp16 = self._allow_fp16
        callback = PrecisionBuilderConfigCallback(fp16=fp16, int8=has_fake_quantization_pattern(model))
        return TensorrtBackend(model, engine_cache_path=engine_path, builder_config_cb=callback, **kwargs)

    def _salt(self, *objs) -> bytes | None:
        return super()._salt(*objs, get_platform_info().version, self._allow_fp16)


class TensorrtFp16BackendBuilder(TensorrtBackendBuilder):
    BACKEND_TYPE = BackendType.TENSORRT_FP16

    def __init__(self):
        super().__init__(allow_fp16=True)


class OrtOpenvinoBackendBuilder(_OrtProviderBuilder):
    BACKEND_TYPE = BackendType.ORT_OPENVINO
    PROVIDER = "OpenVINOExecutionProvider"

    def _absent_engine(self) -> str | None:
        if not is_openvino_available():
            return f"{self.PROVIDER} needs the openvino package, which is not installed here"
        return super()._absent_engine()

    def create_backend(self, model: TModelOrPath, cache_dir: Path, **kwargs) -> Backend:
        return OrtOpenvinoBackend(model, model_cache_dir=cache_dir, **kwargs)

    def _create_checked(
        self, model: Path, cache_dir: Path, trial_inputs: dict[str, Any] | None, kwargs: Mapping[str, Any]
    ) -> _NewBackend:
        # The blobs a session compiled go with it when it fails its trial run.
        with _new_blobs_removed_on_error(cache_dir):
            return super()._create_checked(model, cache_dir, trial_inputs, kwargs)


class OpenvinoBackendBuilder(BaseBackendBuilder):
    BACKEND_TYPE = BackendType.OPENVINO

    def create_backend(self, model: TModelOrPath, cache_dir: Path, **kwargs) -> Backend:
        return OpenvinoBackend(model, model_cache_dir=cache_dir, **kwargs)

    def _create_checked(
        self, model: Path, cache_dir: Path, trial_inputs: dict[str, Any] | None, kwargs: Mapping[str, Any]
    ) -> _NewBackend:
        # The backend runs the inputs itself while it chooses how to read
        # the model, before its IR is kept: any failure may be that run's.
        try:
            backend = OpenvinoBackend(model, model_cache_dir=cache_dir, input_example=trial_inputs, **kwargs)
        except Exception as error:
            if trial_inputs is not None:
                raise
            return _NewBackend(error=error)
        return _NewBackend(backend=backend)

    @staticmethod
    def _entry_key(cache_dir: Path) -> dict:
        # A hit builds a missing IR without inputs to try it on: an OpenVINO
        # release of its own (whose IR differs) makes a new entry instead.
        return {**BaseBackendBuilder._entry_key(cache_dir), "openvino": openvino.get_version()}


class _AutoBackendBuilder(_PathCheckingBuilder):
    """Consistently tries to build a backend instance from builders list."""

    def _create(self, model: TModelOrPath, model_type: ModelType | None, input_example: Any, kwargs: dict) -> Backend:
        discarded: list[tuple[BackendBuilder, Exception]] = []
        for builder in self.BUILDERS:
            try:
                if isinstance(builder, StubBackendBuilder):
                    continue
                # An engine absent here fails before its optimizers run.
                absent = getattr(builder, "_absent_engine", None)
                reason = None if absent is None else absent()
                if reason is not None:
                    raise RuntimeError(f"{reason}; skipped before optimization")
                return _create_with(builder, model, model_type, input_example, kwargs)
            except Exception as error:
                discarded.append((builder, error))
                _LOGGER.info(
                    "%s: %s could not build a backend (%s: %s); trying the next builder",
                    type(self).__name__,
                    type(builder).__name__,
                    type(error).__name__,
                    error,
                )
        refusal = RuntimeError("Cannot create backend")
        if not discarded:
            refusal.add_note(f"{type(self).__name__}: no builder of its list can be imported here")
            raise refusal
        for builder, error in discarded:
            refusal.add_note(f"{type(builder).__name__}: {type(error).__name__}: {error}")
        raise refusal from ExceptionGroup(
            f"{type(self).__name__}: the builders that failed", [error for _, error in discarded]
        )


class AutoCpuBackendBuilder(_AutoBackendBuilder):
    """Creates best CPU backend."""

    BUILDERS = [usable_builder(OrtOpenvinoBackendBuilder), OrtCpuBackendBuilder()]


class AutoGpuBackendBuilder(_AutoBackendBuilder):
    """Creates best GPU backend."""

    BUILDERS = [usable_builder(_AutoOrtTensorrtBackendBuilder, BackendType.ORT_TENSORRT_FP16), OrtCudaBackendBuilder()]
