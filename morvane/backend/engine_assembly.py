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
import time
from abc import ABC, abstractmethod
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, NamedTuple

import onnx
import onnxruntime as ort
from google.protobuf.message import DecodeError
from onnx import ModelProto

from morvane import _core
from morvane.backend.backend import Backend
from morvane.backend.ort_cpu import OrtCpuBackend
from morvane.backend.ort_cuda import OrtCudaBackend
from morvane.optimizer import OptimizerFactory
from morvane.type import BackendType, ModelType
from morvane.utils.array_bridges import get_array_bridges
from morvane.utils.cache_entry import Built, CacheEntry, CheckedPath, LoadAttempt
from morvane.utils.cache_scratch import scratch_directory, sweep_scratch
from morvane.utils.model_files import (
    copy_model_files,
    has_external_data,
    model_directory,
    model_tensors,
    refuse_unloaded_external_data,
)
from morvane.utils.model_keys import digested_name, file_identity, name_of, recalled_name
from morvane.utils.cache_keys import glue_salt
from morvane.utils._digest import file_bytes_md5
from morvane.utils.cache_records import file_checksums
from morvane.utils.cache_root import cache_root
from morvane.utils.common import InputExampleError, normalize_input_example
from morvane.utils.onnx import (
    TModelOrPath,
    _check_model_path,
    _save_model,
    has_fake_quantization_pattern,
    is_text_model_path,
    read_model_file,
)
from morvane.utils.scratch_spaces import TempdirManager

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
    """A builder whose create checks the model (its path, or a model in memory) once, however many builders it goes through.

    ``_create`` is told whether the path was checked already, by a builder
    that handed the model on (``_create_with``).
    """

    def __call__(
        self,
        model: TModelOrPath,
        model_type: ModelType | None,
        input_example: Any | None,
        **kwargs,
    ) -> Backend:
        return self._create(model, model_type, input_example, kwargs, path_checked=False)

    @abstractmethod
    def _create(
        self, model: TModelOrPath, model_type: ModelType | None, input_example: Any, kwargs: dict, path_checked: bool
    ) -> Backend:
        """The backend of ``model``; ``kwargs`` is the caller's own copy."""


def _create_with(builder: BackendBuilder, model: TModelOrPath, model_type, input_example, kwargs: Mapping) -> Backend:
    """``builder``'s backend of a model whose path is checked."""
    # A subclass with a __call__ of its own is called as such.
    if isinstance(builder, _PathCheckingBuilder) and type(builder).__call__ is _PathCheckingBuilder.__call__:
        return builder._create(model, model_type, input_example, dict(kwargs), path_checked=True)
    return builder(model=model, model_type=model_type, input_example=input_example, **kwargs)


class BaseBackendBuilder(_PathCheckingBuilder):
    """Backend builder base class, implements general backend building scheme.

    If it is possible, do not override __call__ method, implement create_backend and _salt instead.
    """

    _MODEL_FILENAME = "model.onnx"
    _MODEL_DATA_FILENAME = "model.data"
    # Whether the engine reads the stored model only when it must, and checks
    # it then (``CheckedPath.verify``): a hit then checksums only what it loads.
    _ENGINE_CHECKS_ENTRY = False

    BACKEND_TYPE: BackendType
    # The ONNX Runtime execution provider of the backend, for the builders of ONNX Runtime backends.
    PROVIDER: str | None = None

    def _create(
        self, model: TModelOrPath, model_type: ModelType | None, input_example: Any, kwargs: dict, path_checked: bool
    ) -> Backend:
        if not path_checked and isinstance(model, ModelProto):
            refuse_unloaded_external_data(model)
        request = self._request(model, model_type, input_example, kwargs, path_checked)
        found = self._look_up(request)
        # What a killed create left in the cache's scratch area goes with the next create, hit or miss.
        sweep_scratch(found.cache_dir.parent)
        if found.attempt.hit:
            made = found.attempt.result
            self._log_hit(found.cache_dir, made.build_time)
            return made.backend
        made = self._load_or_build(request, found)
        if made.optimization_time is None:
            self._log_hit(made.cache_dir, made.build_time)
        else:
            _LOGGER.info(
                "%s backend: optimized model cache miss in %s, optimization %.3f s, backend build %.3f s",
                self.BACKEND_TYPE.name, made.cache_dir, made.optimization_time, made.build_time,
            )
        return made.backend

    def _absent_engine(self) -> str | None:
        if self.PROVIDER is None:
            return None
        available = ort.get_available_providers()
        if self.PROVIDER in available:
            return None
        return f"{self.PROVIDER} is not available here (available providers: {available})"

    def _refuse_absent_engine(self, kwargs: Mapping[str, Any]) -> None:
        """Raises, before any work, when this builder's engine cannot run here.

        For an ONNX Runtime provider, the backend's own refusal, made before
        the optimizers run; with ONNX Runtime's fallback asked for
        (``disable_fallback`` false), its session may take another provider.
        """
        if self.PROVIDER is None or not kwargs.get("disable_fallback", True):
            return
        available = ort.get_available_providers()
        if self.PROVIDER not in available:
            refusal = RuntimeError(f"Provider {self.PROVIDER} is not supported")
            refusal.add_note(f"{self.BACKEND_TYPE.name}: ONNX Runtime here has the providers {available}")
            raise refusal

    def _request(
        self, model: TModelOrPath, model_type: ModelType | None, input_example: Any, kwargs: dict, path_checked: bool
    ) -> "_Request":
        salt = self._salt(self.BACKEND_TYPE, model_type, input_example, kwargs)
        if salt is not None and not isinstance(salt, bytes):
            raise TypeError(f"_salt must return bytes or None, got {type(salt)}")
        prefix = _prefix(self.BACKEND_TYPE, model_type)
        return _Request(model, model_type, input_example, kwargs, salt, prefix, path_checked, file_identity(model))

    def _look_up(self, request: "_Request") -> "_Lookup":
        """The entry the model's digest names, and what one load of it gave.

        An engine that is not here is refused first, before the model is
        read. A model file is checked in the same read as its digest. A model
        file seen before that looks unchanged and was slow to digest (its
        external data counted) is loaded from the entry it had while the
        cache worker computes the digest anew; the load is kept only when the
        digest names that entry. A file quick to digest has no guess: it is
        digested at once.
        """
        self._refuse_absent_engine(request.kwargs)
        root = cache_root()
        identity = request.identity
        guess = None if identity is None else recalled_name(identity, request.salt, request.prefix)
        if guess is None:
            cache_dir = root / _digested_name(request)
        else:
            guessed = root / guess
            entry = self._entry(guessed, deferred=functools.partial(_digested_name, request))
            attempt = entry.try_load(self._load_from(entry, guessed, request))
            if entry.key["model"] == guess:
                return _Lookup(guessed, attempt)
            cache_dir = root / entry.key["model"]
        entry = self._entry(cache_dir)
        return _Lookup(cache_dir, entry.try_load(self._load_from(entry, cache_dir, request)))

    def _load_or_build(self, request: "_Request", found: "_Lookup") -> "_Made":
        """The backend of a new entry; of the current one, when another builder made it meanwhile.

        A model file is built from what was read of it (``_source``), whose
        digest names the entry, so that the entry holds the version of the
        file its directory names. A copy of the file, where one is taken, and
        the passes' temporary directories live in the cache's scratch area:
        what a killed create leaves there goes with the next one.
        """
        with scratch_directory(found.cache_dir.parent) as scratch, TempdirManager().scope(scratch):
            source = self._source(request, scratch)
            cache_dir = found.cache_dir if source.cache_dir is None else source.cache_dir
            entry = self._entry(cache_dir)
            return entry.load_or_build(
                functools.partial(self._build, request, source, cache_dir),
                self._load_from(entry, cache_dir, request),
                found.attempt if cache_dir == found.cache_dir else None,
            )

    def _source(self, request: "_Request", scratch: Path) -> "_Source":
        """The model to optimize, with the entry its digest names: a binary model file read
        once, for its digest and its model; a copy of a model file that keeps tensors in
        other files (or is in a text form); a model in memory as it is."""
        model = request.model
        if not isinstance(model, (str, os.PathLike)):
            return _Source(model)
        path = os.fspath(model)
        if not is_text_model_path(path):
            data = read_model_file(path)
            loaded = _parsed(data, model)
            if not has_external_data(loaded):
                digest = file_bytes_md5(data, request.salt)
                return _Source(loaded, cache_root() / name_of(digest, request.prefix), origin=model, owned=True)
        copy = copy_model_files(model, scratch / "source")
        cache_dir = cache_root() / digested_name(copy, request.salt, request.prefix)
        return _Source(copy, cache_dir, origin=model)

    def _build(self, request: "_Request", source: "_Source", cache_dir: Path, scratch: Path) -> Built:
        """Optimizes the model into ``scratch`` and makes its backend, before the entry is kept.

        With an input example the backend runs it once: one that fails keeps
        no entry, so no later create is served a backend that fails. A backend
        that cannot be made from the new entry is its error, and the entry is
        kept for the next create.
        """
        started = time.perf_counter()
        model, external_data = _loaded(source)
        optimized, example = self._optimize(model, request)
        path = scratch / self._MODEL_FILENAME
        checksums = self._store(optimized, path, external_data)
        del optimized, model  # the engine reads the stored file: no second copy in memory
        optimization_time = time.perf_counter() - started
        started = time.perf_counter()
        # The files are this build's own: its backend trusts them as it trusts a current entry's.
        stored = CheckedPath.of(path, checksums)
        built = self._new_backend(stored, cache_dir, example, request)
        if built.error is not None:
            return built._replace(checksums=checksums)
        made = _Made(built.result, cache_dir, time.perf_counter() - started, optimization_time)
        return Built(result=made, checksums=checksums)

    def _new_backend(self, model: Path, cache_dir: Path, example: dict[str, Any] | None, request: "_Request") -> Built:
        """The backend of a new entry, run once on the caller's ``example`` when there is one.

        A failed run raises; a backend that cannot be made is its error.
        """
        try:
            backend = self.create_backend(model=model, cache_dir=cache_dir, **request.kwargs)
        except Exception as error:
            _note_model(error, request.model, cache_dir)
            return Built(error=error)
        if example is not None:
            names = [info.name for info in backend.get_inputs()]
            try:
                backend({name: example[name] for name in names if name in example})
            except Exception as error:
                error.add_note(_trial_note(self.BACKEND_TYPE, cache_dir))
                raise
        return Built(result=backend)

    def _load_stored(
        self, cache_dir: Path, request: "_Request", entry: CacheEntry, directory: Path, extra: Mapping[str, Any]
    ) -> "_Made":
        """The backend made from the current entry in ``directory``."""
        started = time.perf_counter()
        model = CheckedPath.of(
            directory / self._MODEL_FILENAME, entry.recorded_checksums(), verified=not self._ENGINE_CHECKS_ENTRY
        )
        try:
            backend = self.create_backend(model=model, cache_dir=cache_dir, **request.kwargs)
        except Exception as error:
            _note_model(error, request.model, cache_dir)
            raise
        return _Made(backend, cache_dir, time.perf_counter() - started)

    def _entry(self, cache_dir: Path, deferred: Callable[[], str] | None = None) -> CacheEntry:
        """The entry of the optimized model in ``cache_dir``; with ``deferred``, its
        directory is a guess and ``deferred`` computes the name the model's digest gives."""
        name = self._MODEL_FILENAME
        key = self._entry_key(cache_dir)
        checked = self._ENGINE_CHECKS_ENTRY
        if deferred is None:
            return CacheEntry(cache_dir, name, key, files=(name,), checked_by_loader=checked)
        key = {part: value for part, value in key.items() if part != "model"}
        return CacheEntry(
            cache_dir, name, key, deferred_key={"model": deferred}, files=(name,), checked_by_loader=checked
        )

    def _load_from(self, entry: CacheEntry, cache_dir: Path, request: "_Request") -> Callable:
        return functools.partial(self._load_stored, cache_dir, request, entry)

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

    def _optimize(self, loaded: ModelProto, request: "_Request") -> tuple[ModelProto, dict[str, Any] | None]:
        """The optimized model, and the input example as numpy arrays.

        An example that does not fit the model is refused first, before an optimizer is made.
        """
        input_example = request.input_example
        if input_example is not None:
            input_example = normalize_input_example(input_example, loaded)
        optimizer = OptimizerFactory().create(backend_type=self.BACKEND_TYPE, model_type=request.model_type)
        if input_example is not None:
            input_example = {name: get_array_bridges(data).to_np_array(data) for name, data in input_example.items()}
        return optimizer(model=loaded, input_example=input_example, **request.kwargs), input_example

    def _store(self, model: ModelProto, path: Path, source_external_data: bool) -> dict[str, str]:
        """Saves the optimized model at ``path``; returns the checksums of the files written, by name.

        A large model keeps its weights in a data file beside the entry's
        model file, as does one whose source file had them apart: ONNX
        Runtime reads them from there much faster than from inside the model.
        """
        external = source_external_data or _tensor_data_above(model, _LARGE_MODEL_BYTES)
        written = _save_model(model, path, external_data=external, location=self._MODEL_DATA_FILENAME)
        if written is not None:
            return {path.name: _core.xxh3_128(written)}  # from the bytes in hand, not read back
        names = sorted(entry.name for entry in os.scandir(path.parent) if entry.is_file(follow_symlinks=False))
        return dict(zip(names, file_checksums([path.parent / name for name in names])))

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


class _Request(NamedTuple):
    """One create: the caller's model, model type, example and options, with the salt and prefix they give."""

    model: TModelOrPath
    model_type: ModelType | None
    input_example: Any
    kwargs: Mapping[str, Any]
    salt: bytes | None
    prefix: str
    # Whether a builder that handed the model on checked its path already.
    path_checked: bool
    # The model file's identity for a guess of its entry (None: no guess).
    identity: tuple | None


class _Lookup(NamedTuple):
    """The entry a model's digest names, and what one load of it gave."""

    cache_dir: Path
    attempt: LoadAttempt


class _Source(NamedTuple):
    """The model a new entry is optimized from: the caller's file as read, a copy of it, or the model in memory.

    ``cache_dir``: the entry the digest of what was read names (None for a model in memory).
    """

    model: ModelProto | Path
    cache_dir: Path | None = None
    # The caller's file, to name in errors about what was read of it.
    origin: Any = None
    # A model this create read itself: the passes may rewrite it in place.
    owned: bool = False


class _Made(NamedTuple):
    """A backend made from an entry, and how long that took (the optimization too, for a new entry)."""

    backend: Backend
    cache_dir: Path
    build_time: float
    optimization_time: float | None = None


def _trial_note(backend_type: BackendType, cache_dir: Path) -> str:
    return (
        f"{backend_type.name} backend: the engine built for {cache_dir} failed a trial run "
        "on the input example; the cache entry was not kept"
    )


def _prefix(backend_type: BackendType, model_type: ModelType | None) -> str:
    """The cache directory prefix: the backend type's name, and the model type's after a "-"."""
    if not model_type:
        return backend_type.name
    try:
        return f"{backend_type.name}-{model_type.name}"
    except AttributeError as error:
        error.add_note(f"model_type must be a ModelType member ({_members(ModelType)}) or None, got {model_type!r}")
        raise


def _members(enumeration: type) -> str:
    return ", ".join(f"{enumeration.__name__}.{member.name}" for member in enumeration)


def _digested_name(request: _Request) -> str:
    """The entry's name from the model's digest; a model file is checked in the same read, unless it was already."""
    return digested_name(request.model, request.salt, request.prefix, request.identity, checked=not request.path_checked)


def _note_model(error: BaseException, model: TModelOrPath, cache_dir: Path, kept: bool = True) -> None:
    """Notes on an engine's error that the file it read is the cache entry of the caller's model
    (``kept``: the entry stays for the next create; else it goes with this error)."""
    described = repr(os.fspath(model)) if isinstance(model, (str, os.PathLike)) else "the model given in memory"
    if kept:
        error.add_note(f"The engine read the optimized model of {described}, kept in the cache entry {str(cache_dir)!r}")
    else:
        error.add_note(
            f"The engine read the optimized model of {described} built for the cache entry {str(cache_dir)!r}, "
            "which was not kept"
        )


def _loaded(source: _Source) -> tuple[ModelProto, bool]:
    """The model to optimize, the passes' own (they rewrite it in place), and whether
    the caller's file kept tensors in external data files."""
    if source.owned:
        return source.model, False
    if isinstance(source.model, ModelProto):
        loaded = ModelProto()
        loaded.CopyFrom(source.model)
        return loaded, False
    from onnx.external_data_helper import load_external_data_for_model

    path = os.fspath(source.model)
    try:
        loaded = onnx.load(path, load_external_data=False)
    except DecodeError as error:
        error.add_note(f"Model file {os.fspath(source.origin)!r} is not a valid ONNX model")
        raise
    external = has_external_data(loaded)
    if external:
        load_external_data_for_model(loaded, model_directory(path))
    return loaded, external


def _parsed(data: bytes, origin: TModelOrPath) -> ModelProto:
    try:
        return onnx.load_model_from_string(data)
    except DecodeError as error:
        error.add_note(f"Model file {os.fspath(origin)!r} is not a valid ONNX model")
        raise


def _tensor_data_above(model: ModelProto, limit: int) -> bool:
    """Whether the tensors of ``model`` hold more than ``limit`` bytes."""
    total = 0
    for tensor in model_tensors(model):
        # A tensor's own size: the model's would encode it whole.
        total += tensor.ByteSize()
        if total > limit:
            return True
    return False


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


class OrtCpuBackendBuilder(BaseBackendBuilder):
    BACKEND_TYPE = BackendType.ORT_CPU
    PROVIDER = "CPUExecutionProvider"

    def create_backend(self, model: TModelOrPath, cache_dir: Path, **kwargs) -> Backend:
        return OrtCpuBackend(model, **kwargs)


class OrtCudaBackendBuilder(BaseBackendBuilder):
    BACKEND_TYPE = BackendType.ORT_CUDA
    PROVIDER = "CUDAExecutionProvider"

    def create_backend(self, model: TModelOrPath, cache_dir: Path, **kwargs) -> Backend:
        return OrtCudaBackend(model, **kwargs)


# Why a backend type has no builder here: the name of the builder its group
# would define, and the import error of the group.
_UNAVAILABLE: dict[BackendType, tuple[str, ImportError]] = {}


def _unavailable(error: ImportError, *builders: tuple[str, BackendType]) -> None:
    for name, backend_type in builders:
        _UNAVAILABLE[backend_type] = (name, error)


def unavailable_reason(backend_type: BackendType) -> ImportError | None:
    """The error that left ``backend_type`` without a builder here, or None."""
    found = _UNAVAILABLE.get(backend_type)
    return None if found is None else found[1]


# Each engine group imports what it uses and defines its builders; when an
# import fails, its builder names are bound to StubBackendBuilder itself.
try:
    from morvane.backend.ort_tensorrt import OrtTensorrtBackend
    from morvane.utils.tensorrt import get_platform_info
except ImportError as error:
    _unavailable(
        error,
        ("OrtTensorrtBackendBuilder", BackendType.ORT_TENSORRT),
        ("OrtTensorrtFp16BackendBuilder", BackendType.ORT_TENSORRT_FP16),
    )
    OrtTensorrtBackendBuilder = OrtTensorrtFp16BackendBuilder = _AutoOrtTensorrtBackendBuilder = StubBackendBuilder
else:

    class OrtTensorrtBackendBuilder(BaseBackendBuilder):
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

        def _create(
            self,
            model: TModelOrPath,
            model_type: ModelType | None,
            input_example: Any,
            kwargs: dict,
            path_checked: bool,
        ) -> Backend:
            if not path_checked:
                _check_model_path(model)
            builder = self._builder_fp16 if kwargs.pop("enable_fp16", True) else self._builder_fp32
            return _create_with(builder, model, model_type, input_example, kwargs)

        def _absent_engine(self) -> str | None:
            return self._builder_fp16._absent_engine()


try:
    from morvane.backend.tensorrt import PrecisionBuilderConfigCallback, TensorrtBackend
    from morvane.utils.tensorrt import get_platform_info
except ImportError as error:
    _unavailable(
        error,
        ("TensorrtBackendBuilder", BackendType.TENSORRT),
        ("TensorrtFp16BackendBuilder", BackendType.TENSORRT_FP16),
    )
    TensorrtBackendBuilder = TensorrtFp16BackendBuilder = StubBackendBuilder
else:

    class TensorrtBackendBuilder(BaseBackendBuilder):
        BACKEND_TYPE = BackendType.TENSORRT
        _ENGINE_FILENAME = "model.engine"
        _ENGINE_CHECKS_ENTRY = True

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


try:
    from morvane.backend.ort_openvino import OrtOpenvinoBackend, _new_blobs_removed_on_error
    from morvane.utils.openvino import is_openvino_available
except ImportError as error:
    _unavailable(error, ("OrtOpenvinoBackendBuilder", BackendType.ORT_OPENVINO))
    OrtOpenvinoBackendBuilder = StubBackendBuilder
else:

    class OrtOpenvinoBackendBuilder(BaseBackendBuilder):
        BACKEND_TYPE = BackendType.ORT_OPENVINO
        PROVIDER = "OpenVINOExecutionProvider"

        def _absent_engine(self) -> str | None:
            if not is_openvino_available():
                return f"{self.PROVIDER} needs the openvino package, which is not installed here"
            return super()._absent_engine()

        def _refuse_absent_engine(self, kwargs: Mapping[str, Any]) -> None:
            if not is_openvino_available():
                raise RuntimeError("OpenVINO backend is not available")
            super()._refuse_absent_engine(kwargs)

        def create_backend(self, model: TModelOrPath, cache_dir: Path, **kwargs) -> Backend:
            return OrtOpenvinoBackend(model, model_cache_dir=cache_dir, **kwargs)

        def _new_backend(
            self, model: Path, cache_dir: Path, example: dict[str, Any] | None, request: _Request
        ) -> Built:
            # The blobs a session compiled go with it when it fails its trial run.
            with _new_blobs_removed_on_error(cache_dir):
                return super()._new_backend(model, cache_dir, example, request)


try:
    import openvino

    from morvane.backend.openvino import OpenvinoBackend
except ImportError as error:
    _unavailable(error, ("OpenvinoBackendBuilder", BackendType.OPENVINO))
    OpenvinoBackendBuilder = StubBackendBuilder
else:

    class OpenvinoBackendBuilder(BaseBackendBuilder):
        BACKEND_TYPE = BackendType.OPENVINO
        _ENGINE_CHECKS_ENTRY = True

        def create_backend(self, model: TModelOrPath, cache_dir: Path, **kwargs) -> Backend:
            return OpenvinoBackend(model, model_cache_dir=cache_dir, **kwargs)

        def _new_backend(
            self, model: Path, cache_dir: Path, example: dict[str, Any] | None, request: _Request
        ) -> Built:
            # The backend runs the example itself while it chooses how to read
            # the model, before its IR is kept: a failure with an example may be that run's.
            try:
                backend = OpenvinoBackend(model, model_cache_dir=cache_dir, input_example=example, **request.kwargs)
            except Exception as error:
                # With an example the failure may be its run's: the entry is not kept then.
                _note_model(error, request.model, cache_dir, kept=example is None)
                if example is not None:
                    raise
                return Built(error=error)
            return Built(result=backend)

        @staticmethod
        def _entry_key(cache_dir: Path) -> dict:
            # A hit builds a missing IR without inputs to try it on: an OpenVINO
            # release of its own (whose IR differs) makes a new entry instead.
            return {**BaseBackendBuilder._entry_key(cache_dir), "openvino": openvino.get_version()}


def usable_builder(builder_class: type[BackendBuilder], backend_type: BackendType) -> BackendBuilder:
    """An object of ``builder_class``, the stub for a group that failed to import,
    with the import error logged."""
    builder = builder_class()
    found = _UNAVAILABLE.get(backend_type)
    if found is not None and isinstance(builder, StubBackendBuilder):
        name, reason = found
        _LOGGER.info("%s cannot be used here: %s: %s", name, type(reason).__name__, reason)
    return builder


class _AutoBackendBuilder(_PathCheckingBuilder):
    """Consistently tries to build a backend instance from builders list."""

    def _create(
        self, model: TModelOrPath, model_type: ModelType | None, input_example: Any, kwargs: dict, path_checked: bool
    ) -> Backend:
        # Checked once here: a path that names no model is its own error, not every builder's.
        if not path_checked:
            _check_model_path(model)
            if isinstance(model, ModelProto):
                refuse_unloaded_external_data(model)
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
            except InputExampleError:
                raise  # the caller's example fits no builder's model: the next one refuses it too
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

    BUILDERS = [OrtOpenvinoBackendBuilder(), OrtCpuBackendBuilder()]


class AutoGpuBackendBuilder(_AutoBackendBuilder):
    """Creates best GPU backend."""

    BUILDERS = [_AutoOrtTensorrtBackendBuilder(), OrtCudaBackendBuilder()]
