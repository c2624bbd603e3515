"""ONNX Runtime backend: one inference session, run plainly or through I/O binding."""

import os
import threading
from typing import Any

import numpy as np
import onnxruntime as ort

from morvane._core import array_address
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
    host_tensor_binding,
)
from morvane.utils.torch import _np_dtype_of, _tensor_type, is_torch_tensor

__all__ = ["OrtBackend"]

_NDARRAY = np.ndarray
# Element kinds that ONNX Runtime's numpy binding takes without a copy:
# booleans, integers, floats.
_NUMERIC_KINDS = frozenset("biuf")
_HOST_LAYOUT = TorchTensorOrtBinding._host_layout
# What an OrtBackend's calls use, read from its session on first use; set
# under the lock, all at once, so that threads calling first meet one state.
_CALL_STATE = frozenset(
    {
        "_input_names", "_input_name_set", "_output_names", "_output_name_list", "_output_name_set",
        "_native_run", "_native_run_binding", "_per_thread",
    }
)  # fmt: skip
_CALL_STATE_LOCK = threading.Lock()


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
        # What the calls use is read from the session on first use (``_CALL_STATE``).

    def __getattr__(self, name: str) -> Any:
        # Reached only while the instance has no such attribute.
        if name not in _CALL_STATE or "_session" not in self.__dict__:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        with _CALL_STATE_LOCK:
            if name not in self.__dict__:
                self._read_call_state()
        return self.__dict__[name]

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
            "_output_name_set": frozenset(output_names),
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
        return None if binding is None else binding.inputs

    @property
    def _bound_outputs(self) -> dict[str, OrtBinding | None] | None:
        binding = self._per_thread.state.binding
        return None if binding is None else binding.outputs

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
        kind = type(inputs)
        if kind is not dict or inputs.keys() != self._input_name_set:
            if (kind is list or kind is tuple) and len(inputs) == len(self._input_names):
                inputs = dict(zip(self._input_names, inputs))
            else:
                inputs = self._inputs_ensure_dict(inputs)
        if outputs is None:
            foreign = False
            for value in inputs.values():
                if type(value) is _NDARRAY or isinstance(value, _NDARRAY):
                    if not value.dtype.isnative:
                        foreign = True
                elif isinstance(value, ort.OrtValue) or is_torch_tensor(value):
                    break
            else:
                if self._public_bindings:
                    self._per_thread.state.binding = None
                if foreign:
                    inputs = {name: _native_order(value) for name, value in inputs.items()}
                if self._native_run is not None and not kwargs:
                    return self._native_run(self._output_name_list, inputs, None)
                return self._session.run(None, inputs, **kwargs)

        if len(inputs) > 1 and tuple(inputs) != self._input_names:
            # Binding order matters: the first input gives the default device.
            inputs = self._inputs_ensure_dict(inputs)
        state = self._per_thread.state
        if self._public_bindings:
            state.binding = None
        binding = state.kept
        if binding is not None and binding.serves(inputs, outputs, self._output_names):
            kept = True
        else:
            if binding is not None:
                state.kept = None
            binding = self._bind(inputs, outputs, recycled=binding)
            kept = False
        try:
            result = self._run_binding(binding)
        except BaseException:
            # As with set_io_bindings: the failed binding stays in place.
            state.kept = None
            self._public_bindings = True
            state.binding = binding
            raise
        if not kept and binding.reusable:
            state.kept = binding
        return result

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

    def _bind(self, inputs: dict[str, Any], outputs: Any,
              recycled: "_Binding | None" = None) -> "_Binding":
        """A new binding of inputs already in model order; it takes over the
        ``_Binding`` and ONNX Runtime binding object of ``recycled`` (which
        must no longer be used) instead of making new ones."""
        if not inputs:
            raise ValueError("I/O binding needs at least one model input")
        if outputs is not None:
            output_names = self._output_names
            kind = type(outputs)
            if (kind is list or kind is tuple) and len(outputs) == len(output_names):
                outputs = dict(zip(output_names, outputs))
            else:
                outputs = self._outputs_ensure_dict(outputs)
        if recycled is None:
            binding = _Binding()
            binding.io_binding = self._session.io_binding()
            binder = binding.binder = _Binder(binding.io_binding)
        else:
            binding = recycled
            binding.has_run = False
            binding.supplied = None
            binder = binding.binder
            if recycled.outputs.keys() != (
                self._output_name_set if outputs is None else outputs.keys()
            ):
                # Every bound name must belong to this binding: an output bound
                # before would be written into a buffer nothing holds any more.
                binding.io_binding.clear_binding_outputs()
        # A failure part-way leaves a binding object that nothing uses again:
        # set_io_bindings makes a new one, and run() no longer keeps this one.
        tensor_type = _tensor_type()
        binding.inputs, binding.input_keys = _bind_values(binder, tensor_type, inputs, False)

        first_input = next(iter(binding.inputs.values()))
        binding.converter = first_input.value_from_ort_value
        if outputs is None:
            binding.outputs = dict.fromkeys(self._output_names)
            binding.output_keys = None
            binding.device = (first_input.device_type, first_input.device_index)
            binding.bind_allocated_outputs()
        else:
            binding.outputs, binding.output_keys = _bind_values(binder, tensor_type, outputs, True)
            binding.supplied = [view.value for view in binding.outputs.values()]
        binding.reusable = binding.input_keys is not None and (
            outputs is None or binding.output_keys is not None
        )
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
        io_binding = binding.io_binding
        if binding.has_run and binding.supplied is None:
            # A rerun would write into the buffers ONNX Runtime allocated last
            # time, which the previous results may still view: bind those
            # outputs anew so that it allocates fresh ones.
            binding.bind_allocated_outputs()
        native = binding.binder.native
        if kwargs:
            self._session.run_with_iobinding(io_binding, **kwargs)
        elif native is not None and self._native_run_binding is not None:
            self._native_run_binding(native, None)
        else:
            self._session.run_with_iobinding(io_binding)
        binding.has_run = True

        if binding.supplied is not None:
            return list(binding.supplied)
        convert = binding.converter
        # The binding returns its outputs in binding order, which is the order of
        # the bound outputs: pair them by name, not by model position.
        result = []
        for view, ort_value in zip(binding.outputs.values(), io_binding.get_outputs()):
            result.append(convert(ort_value) if view is None else view.value)
        return result


class _ThreadBindings:
    """A thread's bindings: that of set_io_bindings, and the last one run() made."""

    __slots__ = ("binding", "kept")

    def __init__(self):
        self.binding: _Binding | None = None
        self.kept: _Binding | None = None


class _Binding:
    """One I/O binding: the ONNX Runtime binding object and the views of its buffers."""

    __slots__ = ("io_binding", "binder", "inputs", "outputs", "has_run", "supplied", "converter",
                 "device", "reusable", "input_keys", "output_keys")

    def __init__(self):
        self.has_run = False
        # The callers' output objects when every output is supplied; None when
        # ONNX Runtime allocates them all (on ``device``, the first input's).
        self.supplied = None

    def bind_allocated_outputs(self) -> None:
        device_type, device_id = self.device
        bind = self.binder.bind_allocated_output
        for name in self.outputs:
            bind(name, device_type, device_id)

    def serves(self, inputs: dict[str, Any], outputs: Any, output_names: tuple) -> bool:
        """Whether a call binds exactly the objects of this binding, with the
        same layout (so without a copy): address, shape, element type, ..."""
        # Iterators rather than zip, whose call costs more than a loop step here.
        keys = iter(self.input_keys)
        for value in inputs.values():
            _, bound, layout_of, layout = next(keys)
            if value is not bound or layout_of(value) != layout:
                return False
        keys = self.output_keys
        if outputs is None or keys is None:
            return outputs is None and keys is None
        kind = type(outputs)
        if kind is list or kind is tuple:
            if len(outputs) != len(output_names) or len(keys) != len(output_names):
                return False
            values = outputs
        elif kind is dict:
            if len(outputs) != len(keys):
                return False
            values = [outputs.get(name) for name, _, _, _ in keys]
        else:
            return False
        keys = iter(keys)
        for value in values:
            _, bound, layout_of, layout = next(keys)
            if value is not bound or layout_of(value) != layout:
                return False
        return True


def _native_order(value: Any) -> Any:
    if isinstance(value, _NDARRAY) and not value.dtype.isnative:
        return native_byte_order(value)
    return value


class _Binder:
    """Binds views on an ONNX Runtime binding object.

    ``IOBinding.bind_input`` and ``bind_output`` build a device object in
    Python on every call, more than half of a bind's cost: an ``IOBinding``
    of the CPU build's kind is bound through its native binding object with
    devices made once. The native numpy bind borrows the array's memory
    without a reference: the views of the binding keep the arrays alive.
    Without that native object, the binding's public methods bind.
    """

    __slots__ = ("io_binding", "native", "cpu")

    def __init__(self, io_binding):
        self.io_binding = io_binding
        self.native = native_binding(io_binding)
        self.cpu = None if self.native is None else c_device("cpu", 0)

    def bind_input(self, name: str, view: OrtBinding) -> None:
        native = self.native
        if type(view) is NumpyArrayOrtBinding and view.value.dtype.kind in _NUMERIC_KINDS:
            if native is not None:
                native.bind_input(name, view.value)
            else:
                self.io_binding.bind_cpu_input(name, view.value)
        elif native is not None:
            native.bind_input(name, c_device(view.device_type, view.device_index),
                              view.dtype, view.shape, view.ptr)
        else:
            _bind_by_address(self.io_binding.bind_input, name, view)

    def bind_output(self, name: str, view: OrtBinding) -> None:
        native = self.native
        if native is None:
            _bind_by_address(self.io_binding.bind_output, name, view)
        elif type(view) is NumpyArrayOrtBinding:
            array = view.value
            native.bind_output(name, self.cpu, array.dtype, array.shape, array_address(array))
        else:
            native.bind_output(name, c_device(view.device_type, view.device_index),
                               view.dtype, view.shape, view.ptr)


    def bind_allocated_output(self, name: str, device_type: str, device_id: int) -> None:
        """Binds an output that ONNX Runtime allocates on the device at the run."""
        if self.native is not None:
            self.native.bind_output(name, c_device(device_type, device_id))
        else:
            self.io_binding.bind_output(name=name, device_type=device_type, device_id=device_id)


# What _bind_view returns for a value bound through a copy.
_COPIED = object()


def _bind_values(binder: "_Binder", tensor_type: Any, values: dict[str, Any], output: bool) -> tuple:
    """Binds each value as an input or an output; returns the views by name, and
    the keys a later call is matched against (None when a copy is bound)."""
    views = {}
    keys = []
    for name, value in values.items():
        view, layout, layout_of = _bind_value(binder, tensor_type, name, value, output)
        views[name] = view
        if keys is not None:
            if layout is _COPIED:
                keys = None  # a copy is bound: a later call must copy anew
            else:
                keys.append((name, value, layout_of, layout))
    return views, keys


def _bind_value(binder: "_Binder", tensor_type: Any, name: str, value: Any, output: bool) -> tuple:
    """Binds ``value`` as an input or an output; returns its view, its layout
    (or ``_COPIED``) and the function that reads that layout."""
    if type(value) is tensor_type and (found := host_tensor_binding(value)) is not None:
        # A host tensor bound as it is, from the layout its key holds.
        view, layout = found
        native = binder.native
        if native is not None:
            (native.bind_output if output else native.bind_input)(
                name, binder.cpu, _np_dtype_of(layout[2]), layout[1], layout[0])
        else:
            (binder.bind_output if output else binder.bind_input)(name, view)
        return view, layout, _HOST_LAYOUT
    view = as_session_views(value, output=output)
    return view, _bind_view(binder, name, value, view, output), view._layout


def _bind_view(binder: "_Binder", name: str, value: Any, view: OrtBinding, output: bool) -> Any:
    """Binds ``view`` of ``value`` as an input or an output; returns the view's
    layout of ``value``, or ``_COPIED`` when a copy is bound in its place."""
    bind = binder.bind_output if output else binder.bind_input
    if view.value is not value:
        bind(name, view)
        return _COPIED
    layout = view._layout(value)
    native = binder.native
    if native is not None and type(view) is TorchTensorOrtBinding:
        # A torch tensor bound as it is goes from the layout read for the key.
        address, shape, dtype, _, device = layout
        index = device.index
        (native.bind_output if output else native.bind_input)(
            name, c_device(device.type, 0 if index is None else index),
            _np_dtype_of(dtype), shape, address)
    else:
        bind(name, view)
    return layout


def _bind_by_address(bind_function, name: str, view: OrtBinding) -> None:
    """Binds the view's buffer by device, shape, element type and address; each
    property is read once."""
    bind_function(
        name=name,
        device_type=view.device_type,
        device_id=view.device_index,
        shape=view.shape,
        element_type=view.dtype,
        buffer_ptr=view.ptr,
    )
