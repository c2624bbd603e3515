"""ONNX Runtime backend: one inference session, run plainly or through I/O binding."""

import os
import threading
from functools import partial
from typing import Any

import numpy as np
import onnxruntime as ort

from morvane._core import BufferKey, array_address, array_in_place
from morvane.backend import Backend
from morvane.utils.array_bridges import native_byte_order
from morvane.utils.cache_entry import CheckedPath
from morvane.utils.common import TensorInfo
from morvane.utils.onnx import TModelOrPath, _check_model_path, serialize_model
from morvane.utils.openvino import is_openvino_available
from morvane.utils.ort_internals import c_device, native_binding, native_session
from morvane.utils.per_thread import PerThread
from morvane.utils.session_views import (
    NumpyArrayOrtBinding,
    OrtBinding,
    TorchTensorOrtBinding,
    as_session_views,
    host_tensor_layout,
)
from morvane.utils.torch import _np_dtype_of, _tensor_type, is_torch_tensor

__all__ = ["OrtBackend"]

_NDARRAY = np.ndarray
# Element kinds that ONNX Runtime's numpy binding takes without a copy:
# booleans, integers, floats.
_NUMERIC_KINDS = frozenset("biuf")
_HOST_LAYOUT = TorchTensorOrtBinding._host_layout
_CALL_STATE_LOCK = threading.Lock()


class _CallState:
    """One name of what an OrtBackend's calls use, read from its session on
    first use: the first read sets all of it at once, under the lock, so that
    threads calling first meet one state. A descriptor without ``__set__``:
    once set, the instance's own value is read like any attribute (a
    ``__getattr__`` on the class would slow down every attribute read)."""

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    def __get__(self, instance: "OrtBackend | None", owner: type | None = None) -> Any:
        if instance is None:
            return self
        with _CALL_STATE_LOCK:
            if self.name not in instance.__dict__:
                instance._read_call_state()
        return instance.__dict__[self.name]


class OrtBackend(Backend):
    """Generic version of ORT based backend.

    The presets are ``OrtCpuBackend``, ``OrtCudaBackend``, ``OrtTensorrtBackend``
    and ``OrtOpenvinoBackend``.
    """

    def __init__(
        self,
        model: TModelOrPath,
        provider_name: str,
        provider_options: dict[str, Any] | None = None,
        session_options: ort.SessionOptions | None = None,
        **kwargs,
    ):
        """
        Parameters
        ----------
        model : TModelOrPath or bytes
            Filename or serialized ONNX format model in a byte string.
        provider_name : str
            Name of an ORT execution provider which will be used in inference.
        provider_options : dict, optional
            Execution provider options or None.
        session_options : onnxruntime.SessionOptions, optional
            Session options or None.
        **kwargs
            ``disable_fallback`` (default True): fail unless the session puts the
            requested provider first, and switch off ONNX Runtime's fallback.
            Everything else goes to ``onnxruntime.InferenceSession``.
        """
        _check_model_path(model)
        if provider_name is not None and not isinstance(provider_name, str):
            raise TypeError(
                f"provider_name must be a str, got {type(provider_name)} instead"
            )
        super().__init__()

        if session_options is None:
            session_options = ort.SessionOptions()
        if provider_options is None:
            provider_options = {}

        if provider_name == "OpenVINOExecutionProvider" and not is_openvino_available():
            raise RuntimeError("OpenVINO backend is not available")

        disable_fallback = kwargs.pop("disable_fallback", True)

        # A cache entry's own file is no link: it is read where it lies.
        path_or_bytes = os.fspath(model) if isinstance(model, CheckedPath) else serialize_model(model)
        self._session = ort.InferenceSession(
            path_or_bytes=path_or_bytes,
            sess_options=session_options,
            providers=[provider_name],
            provider_options=[provider_options],
            **kwargs,
        )

        if disable_fallback:
            if self._session.get_providers()[0] != provider_name:
                raise RuntimeError(f"Provider {provider_name} is not supported")
            self._session.disable_fallback()
        self._disable_fallback = disable_fallback
        # Whether any thread has set a binding, which run() must then drop:
        # without one, run() need not look at the thread's state.
        self._public_bindings = False
        # What the calls use is read from the session on first use (``_CallState``).

    _input_names = _CallState()
    _input_name_set = _CallState()
    _output_names = _CallState()
    _output_name_list = _CallState()
    _native_run = _CallState()
    _native_run_binding = _CallState()
    _per_thread = _CallState()

    def _read_call_state(self) -> None:
        # The session never changes: its input and output names are read once.
        input_names = tuple(node.name for node in self._session.get_inputs())
        output_names = tuple(node.name for node in self._session.get_outputs())
        # InferenceSession.run checks the feed's names again in Python on every
        # call; the feed is checked here already, so with the fallback off (its
        # only other job) host arrays go straight to the native session.
        native = native_session(self._session)
        state = {
            "_input_names": input_names,
            "_input_name_set": frozenset(input_names),
            "_output_names": output_names,
            "_output_name_list": list(output_names),
            "_native_run": native.run if self._disable_fallback and native is not None else None,
            # run_with_iobinding only checks in Python that the binding is the
            # session's own and whether WebGPU graph capture is on; a binding bound
            # natively (see _Binder) is both, so it runs on the native session.
            "_native_run_binding": None if native is None else native.run_with_iobinding,
            # Binding state is per calling thread: the binding of set_io_bindings,
            # and the last binding that run() made, kept for the same buffers.
            "_per_thread": PerThread(_ThreadBindings),
        }
        self.__dict__.update(state)

    # The binding of set_io_bindings on the calling thread, or None.
    @property
    def _session_views(self) -> Any:
        binding = self._per_thread.state.binding
        return None if binding is None else binding.io_binding

    @property
    def _bound_inputs(self) -> dict[str, OrtBinding] | None:
        binding = self._per_thread.state.binding
        return None if binding is None else binding.views()[0]

    @property
    def _bound_outputs(self) -> dict[str, OrtBinding | None] | None:
        binding = self._per_thread.state.binding
        return None if binding is None else binding.views()[1]

    @staticmethod
    def _ort_to_morv_tensor_info(ort_tensor_info: Any) -> TensorInfo:
        return TensorInfo(name=ort_tensor_info.name, shape=ort_tensor_info.shape)

    def get_inputs(self) -> list[TensorInfo]:
        return [self._ort_to_morv_tensor_info(node) for node in self._session.get_inputs()]

    def get_outputs(self) -> list[TensorInfo]:
        return [self._ort_to_morv_tensor_info(node) for node in self._session.get_outputs()]

    def run(self, inputs: Any, outputs: Any = None, **kwargs) -> list[Any]:
        """Runs the model; one value per model output, in output order.

        Host arrays without supplied outputs go through the session's ``run``
        (``kwargs`` reach it). Torch tensors, ORT values or supplied outputs go
        through I/O binding on the callers' buffers (``kwargs`` are not used);
        with outputs supplied for some model outputs only, the result holds
        one value per supplied output, in model order. Arrays in foreign byte
        order are read from a native-order copy.

        Safe to call from several threads at once. The last binding made on
        each thread is kept (with references to its buffers) and run again
        while the same buffers come with the same layout.
        """
        state = self._per_thread.state
        binding = state.kept
        if binding is not None:
            # Whether the call binds exactly the kept binding's objects, each
            # with the same layout (and so of the same kinds, which the plain
            # path would not take). The keys take the caller's own forms (list,
            # dict, single value): such a call skips everything else.
            key = binding.output_key
            if (outputs is None if key is None else key.matches(outputs)) and binding.input_key.matches(inputs):
                if self._public_bindings:
                    state.binding = None
                try:
                    return self._run_binding(binding)
                except BaseException:
                    state.kept = None
                    self._keep_failed(state, binding)
                    raise

        if outputs is None:
            kind = type(inputs)
            if kind is not dict or inputs.keys() != self._input_name_set:
                if (kind is list or kind is tuple) and len(inputs) == len(self._input_names):
                    inputs = dict(zip(self._input_names, inputs))
                else:
                    inputs = self._inputs_ensure_dict(inputs)
            foreign = False
            for value in inputs.values():
                if type(value) is _NDARRAY or isinstance(value, _NDARRAY):
                    if not value.dtype.isnative:
                        foreign = True
                elif isinstance(value, ort.OrtValue) or is_torch_tensor(value):
                    break
            else:
                if self._public_bindings:
                    state.binding = None
                if foreign:
                    inputs = {name: _native_order(value) for name, value in inputs.items()}
                if self._native_run is not None and not kwargs:
                    return self._native_run(self._output_name_list, inputs, None)
                return self._session.run(None, inputs, **kwargs)

        if self._public_bindings:
            state.binding = None
        if binding is not None:
            state.kept = None
        binding = self._bind(inputs, outputs, recycled=binding)
        try:
            result = self._run_binding(binding)
        except BaseException:
            self._keep_failed(state, binding)
            raise
        if binding.input_key is not None and (outputs is None or binding.output_key is not None):
            state.kept = binding
        return result

    def _keep_failed(self, state: "_ThreadBindings", binding: "_Binding") -> None:
        # As with set_io_bindings: the failed binding stays in place.
        self._public_bindings = True
        state.binding = binding

    def set_io_bindings(self, inputs: Any, outputs: Any) -> None:
        """Binds inputs and outputs to the callers' buffers, for the calling thread.

        Parameters
        ----------
        inputs
            List or dict of numpy arrays or torch tensors or ort values, which will be bind to inputs.
        outputs
            None, or list or dict of numpy arrays or torch tensors or ort values, which will be
            bind to outputs (written in place; a dict may name some outputs only). With None,
            every output is allocated by ONNX Runtime on the device of the first input.
        """
        binding = self._bind(self._inputs_ensure_dict(inputs), outputs)
        self._public_bindings = True
        self._per_thread.state.binding = binding

    def _input_values(self, inputs: Any) -> tuple[tuple[str, ...], Any]:
        """Input names and values in model order: the first input gives the
        default device."""
        names = self._input_names
        kind = type(inputs)
        if (kind is list or kind is tuple) and len(inputs) == len(names):
            return names, inputs
        if kind is not dict or tuple(inputs) != names:
            inputs = self._inputs_ensure_dict(inputs)
        return tuple(inputs), list(inputs.values())

    def _output_values(self, outputs: Any) -> tuple[tuple[str, ...], Any]:
        """Names and values of the supplied outputs, in model order."""
        names = self._output_names
        kind = type(outputs)
        if (kind is list or kind is tuple) and len(outputs) == len(names):
            return names, outputs
        outputs = self._outputs_ensure_dict(outputs)
        return tuple(outputs), list(outputs.values())

    def _bind(self, inputs: Any, outputs: Any, recycled: "_Binding | None" = None) -> "_Binding":
        """A new binding; it takes over the ``_Binding`` and ONNX Runtime
        binding object of ``recycled`` (which must no longer be used) instead
        of making new ones."""
        input_names, input_values = self._input_values(inputs)
        if not input_names:
            raise ValueError("I/O binding needs at least one model input")
        if outputs is None:
            output_names, output_values = self._output_names, None
        else:
            output_names, output_values = self._output_values(outputs)
        if recycled is None:
            binding = _Binding(_Binder(self._session, self._native_run_binding))
        else:
            binding = recycled
            binding.has_run = False
            binding.view_maps = None
            if output_names != binding.output_names:
                # Every bound name must belong to this binding: an output bound
                # before would be written into a buffer nothing holds any more.
                binding.binder.io_binding.clear_binding_outputs()
        # A failure part-way leaves a binding object that nothing uses again:
        # set_io_bindings makes a new one, and run() no longer keeps this one.
        binder = binding.binder
        tensor_type = _tensor_type()
        binding.input_names = input_names
        binding.inputs, binding.input_key = binder.bind_all(
            input_names, input_values, tensor_type, False, True)
        binding.output_names = output_names
        if output_values is None:
            # Allocated on the first input's device, of its kind.
            first = as_session_views(binding.inputs[0])
            binding.converter = first.value_from_ort_value
            binding.device = (first.device_type, first.device_index)
            binding.outputs = binding.output_key = None
            binding.bind_allocated_outputs()
        else:
            binding.outputs, binding.output_key = binder.bind_all(
                output_names, output_values, tensor_type, True, len(output_names) == len(self._output_names))
        return binding

    def reset_io_binding(self) -> None:
        """Resets current ort io bindings (of the calling thread)."""
        self._per_thread.state.binding = None

    def run_with_io_binding(self, **kwargs) -> list[Any]:
        """Runs the model on the bound buffers; one value per bound output, in model order.

        Supplied outputs come back as the callers' own objects, filled in place
        (for a torch tensor that was not contiguous, the contiguous copy that was
        bound in its place); the others are converted to the kind of the first
        input.
        """
        binding = self._per_thread.state.binding
        if binding is None:
            raise RuntimeError("IO bindings is None")
        return self._run_binding(binding, kwargs)

    def _run_binding(self, binding: "_Binding", kwargs: dict[str, Any] | None = None) -> list[Any]:
        supplied = binding.outputs
        if supplied is None:
            return self._run_allocating(binding, kwargs)
        if kwargs:
            self._session.run_with_iobinding(binding.binder.io_binding, **kwargs)
        else:
            binding.binder.run()
        return list(supplied)

    def _run_allocating(self, binding: "_Binding", kwargs: dict[str, Any] | None) -> list[Any]:
        """Runs a binding whose outputs ONNX Runtime allocates; returns them
        converted to the kind of the first input."""
        binder = binding.binder
        if binding.has_run:
            # A rerun would write into the buffers ONNX Runtime allocated last
            # time, which the previous results may still view (or fail where an
            # output's shape changes): bind those outputs anew so that it
            # allocates fresh ones.
            binding.bind_allocated_outputs()
        if kwargs:
            self._session.run_with_iobinding(binder.io_binding, **kwargs)
        else:
            binder.run()
        binding.has_run = True
        convert = binding.converter
        # One value per bound output, in binding order: the outputs' model order.
        return [convert(value) for value in binder.io_binding.get_outputs()]


class _ThreadBindings:
    """A thread's bindings: that of set_io_bindings, and the last one run() made."""

    __slots__ = ("binding", "kept")

    def __init__(self):
        self.binding: _Binding | None = None
        self.kept: _Binding | None = None


class _Binding:
    """One I/O binding: the binder of its ONNX Runtime binding object, the
    names and bound objects of its inputs and outputs (the callers' values, or
    copies in their place), and the keys a later call is matched against
    (None where a copy is bound, which a later call must make anew)."""

    __slots__ = ("binder", "input_names", "inputs", "output_names", "outputs", "input_key",
                 "output_key", "converter", "device", "has_run", "view_maps")

    def __init__(self, binder: "_Binder"):
        self.binder = binder
        self.output_names = None
        self.has_run = False
        self.view_maps = None
        # ``outputs`` holds the supplied output objects, or None when ONNX
        # Runtime allocates every output (on ``device``, the first input's,
        # converted to its kind by ``converter``).

    @property
    def io_binding(self) -> Any:
        return self.binder.io_binding

    def views(self) -> tuple[dict[str, OrtBinding], dict[str, OrtBinding | None]]:
        """The views of the bound inputs and outputs by name (None for an
        allocated output), made on first use."""
        if self.view_maps is None:
            inputs = {name: as_session_views(value) for name, value in zip(self.input_names, self.inputs)}
            if self.outputs is None:
                outputs = dict.fromkeys(self.output_names)
            else:
                outputs = {name: as_session_views(value) for name, value in zip(self.output_names, self.outputs)}
            self.view_maps = inputs, outputs
        return self.view_maps

    def bind_allocated_outputs(self) -> None:
        self.binder.bind_allocated_outputs(self.output_names, *self.device)


def _native_order(value: Any) -> Any:
    if isinstance(value, _NDARRAY) and not value.dtype.isnative:
        return native_byte_order(value)
    return value


class _Binder:
    """Binds values on an ONNX Runtime binding object.

    ``IOBinding.bind_input`` and ``bind_output`` build a device object in
    Python on every call, more than half of a bind's cost: an ``IOBinding``
    of the CPU build's kind is bound through its native binding object with
    devices made once. The native numpy bind borrows the array's memory
    without a reference: the binding's bound objects keep the arrays alive.
    Without that native object, the binding's public methods bind.
    """

    __slots__ = ("io_binding", "native", "cpu", "run")

    def __init__(self, session: ort.InferenceSession, native_run_binding: Any):
        self.io_binding = io_binding = session.io_binding()
        self.native = native = native_binding(io_binding)
        self.cpu = None if native is None else c_device("cpu", 0)
        # Runs the session on the binding, without keywords. A binding bound
        # natively runs on the native session (see _read_call_state).
        if native is not None and native_run_binding is not None:
            self.run = partial(native_run_binding, native, None)
        else:
            self.run = partial(session.run_with_iobinding, io_binding)

    def bind_all(self, names: tuple[str, ...], values: Any, tensor_type: Any, output: bool,
                 whole: bool) -> tuple[list[Any], BufferKey | None]:
        """Binds each value as an input or an output; returns the bound objects
        (the values, or copies in their place) and the key a later call is
        matched against (None when a copy is bound: a later call must copy
        anew). ``whole``: the names are all of the model's inputs or outputs."""
        bound = []
        layouts = []
        copied = False
        native = self.native
        for name, value in zip(names, values):
            # Host arrays and tensors bound as they are, natively, inline and
            # without a view: a call costs as much as their other work here.
            if native is not None:
                if type(value) is _NDARRAY and array_in_place(value, output):
                    if output or value.dtype.kind not in _NUMERIC_KINDS:
                        (native.bind_output if output else native.bind_input)(
                            name, self.cpu, value.dtype, value.shape, array_address(value))
                    else:
                        native.bind_input(name, value)
                    bound.append(value)
                    layouts.append(None)  # the key reads the array's layout itself
                    continue
                if type(value) is tensor_type and (layout := host_tensor_layout(value)) is not None:
                    address, shape, dtype = layout[:3]
                    (native.bind_output if output else native.bind_input)(
                        name, self.cpu, _np_dtype_of(dtype), shape, address)
                    bound.append(value)
                    layouts.append((_HOST_LAYOUT, layout))
                    continue
            view = as_session_views(value, output=output)
            layouts.append(self._bind_view(name, view, output))
            bound_value = view.value
            bound.append(bound_value)
            if bound_value is not value:
                copied = True
        if copied:
            return bound, None
        return bound, BufferKey(names, bound, layouts, whole)

    def _bind_view(self, name: str, view: OrtBinding, output: bool) -> Any:
        """Binds the buffer of ``view``; returns what the key holds for it: None
        for an array (the key reads its layout), else the function that reads
        its layout and that layout (unused when a copy is bound)."""
        value = view.value
        if isinstance(view, NumpyArrayOrtBinding):
            if output or value.dtype.kind not in _NUMERIC_KINDS:
                self._bind_address(name, output, "cpu", 0, value.dtype, value.shape, array_address(value))
            elif self.native is not None:
                self.native.bind_input(name, value)
            else:
                self.io_binding.bind_cpu_input(name, value)
            return None
        layout = view._layout(value)
        if self.native is not None and type(view) is TorchTensorOrtBinding:
            # From the layout read for the key: the view's properties read it again.
            address, shape, dtype, _, device = layout
            index = device.index
            self._bind_address(name, output, device.type, 0 if index is None else index,
                               _np_dtype_of(dtype), shape, address)
        else:
            self._bind_address(name, output, view.device_type, view.device_index,
                               view.dtype, view.shape, view.ptr)
        return view._layout, layout

    def bind_allocated_outputs(self, names: tuple[str, ...], device_type: str, device_id: int) -> None:
        """Binds outputs that ONNX Runtime allocates on the device at the run."""
        native = self.native
        if native is not None:
            device = c_device(device_type, device_id)
            for name in names:
                native.bind_output(name, device)
        else:
            bind = self.io_binding.bind_output
            for name in names:
                bind(name=name, device_type=device_type, device_id=device_id)

    def _bind_address(self, name: str, output: bool, device_type: str, device_id: int,
                      dtype: np.dtype, shape: Any, address: int) -> None:
        """Binds a dense buffer by its device, element type, shape and address."""
        if self.native is not None:
            (self.native.bind_output if output else self.native.bind_input)(
                name, c_device(device_type, device_id), dtype, shape, address)
        else:
            (self.io_binding.bind_output if output else self.io_binding.bind_input)(
                name=name, device_type=device_type, device_id=device_id, shape=shape,
                element_type=dtype, buffer_ptr=address)
