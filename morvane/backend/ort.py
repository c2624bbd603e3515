"""ONNX Runtime backend: one inference session, run plainly or through I/O binding."""

from typing import Any, Dict, List, Optional

import numpy as np
import onnxruntime as ort

from morvane.backend import Backend
from morvane.utils.common import TensorInfo
from morvane.utils.onnx import TModelOrPath, serialize_model
from morvane.utils.openvino import is_openvino_available
from morvane.utils.session_views import OrtBinding, as_session_views
from morvane.utils.torch import is_torch_tensor

__all__ = ["OrtBackend"]

_NDARRAY = np.ndarray


class OrtBackend(Backend):
    """Generic version of ORT based backend.

    The presets are ``OrtCpuBackend``, ``OrtCudaBackend``, ``OrtTensorrtBackend``
    and ``OrtOpenvinoBackend``.
    """

    def __init__(
        self,
        model: TModelOrPath,
        provider_name: str,
        provider_options: Optional[Dict[str, Any]] = None,
        session_options: Optional[ort.SessionOptions] = None,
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

        self._session = ort.InferenceSession(
            path_or_bytes=serialize_model(model),
            sess_options=session_options,
            providers=[provider_name],
            provider_options=[provider_options],
            **kwargs,
        )

        if disable_fallback:
            if self._session.get_providers()[0] != provider_name:
                raise RuntimeError(f"Provider {provider_name} is not supported")
            self._session.disable_fallback()

        # The session never changes: its input and output names are read once.
        self._input_names = tuple(node.name for node in self._session.get_inputs())
        self._input_name_set = frozenset(self._input_names)
        self._output_names = tuple(node.name for node in self._session.get_outputs())
        self._output_name_list = list(self._output_names)
        # InferenceSession.run checks the feed's names again in Python on every
        # call; the feed is checked here already, so with the fallback off (its
        # only other job) host arrays go straight to the native session.
        native = getattr(self._session, "_sess", None)
        self._native_run = native.run if disable_fallback and hasattr(native, "run") else None

        self._session_views = None
        self._bound_inputs: Optional[Dict[str, OrtBinding]] = None
        self._bound_outputs: Optional[Dict[str, Optional[OrtBinding]]] = None
        # Whether the current binding has run (see run_with_io_binding), and
        # whether every bound output is a caller's buffer.
        self._binding_has_run = False
        self._all_outputs_supplied = False

    @staticmethod
    def _ort_to_morv_tensor_info(ort_tensor_info: Any) -> TensorInfo:
        return TensorInfo(name=ort_tensor_info.name, shape=ort_tensor_info.shape)

    def get_inputs(self) -> List[TensorInfo]:
        return [self._ort_to_morv_tensor_info(node) for node in self._session.get_inputs()]

    def get_outputs(self) -> List[TensorInfo]:
        return [self._ort_to_morv_tensor_info(node) for node in self._session.get_outputs()]

    def run(self, inputs: Any, outputs: Any = None, **kwargs) -> List[Any]:
        """Runs the model; one value per model output, in output order.

        Host arrays without supplied outputs go through the session's ``run``
        (``kwargs`` reach it). Torch tensors, ORT values or supplied outputs go
        through I/O binding on the callers' buffers (``kwargs`` are not used);
        with outputs supplied for some model outputs only, the result holds
        one value per supplied output, in model order.
        """
        if type(inputs) is not dict or inputs.keys() != self._input_name_set:
            inputs = self._inputs_ensure_dict(inputs)
        if outputs is None:
            for value in inputs.values():
                if type(value) is not _NDARRAY and (
                    isinstance(value, ort.OrtValue) or is_torch_tensor(value)
                ):
                    break
            else:
                if self._session_views is not None:
                    self.reset_io_binding()
                if self._native_run is not None and not kwargs:
                    return self._native_run(self._output_name_list, inputs, None)
                return self._session.run(None, inputs, **kwargs)

        if len(inputs) > 1 and tuple(inputs) != self._input_names:
            # Binding order matters: the first input gives the default device.
            inputs = self._inputs_ensure_dict(inputs)
        self._bind(inputs, outputs)
        result = self.run_with_io_binding()
        self.reset_io_binding()
        return result

    def set_io_bindings(self, inputs: Any, outputs: Any) -> None:
        """Binds inputs and outputs to the callers' buffers.

        Parameters
        ----------
        inputs
            List or dict of numpy arrays or torch tensors or ort values, which will be bind to inputs.
        outputs
            None, or list or dict of numpy arrays or torch tensors or ort values, which will be
            bind to outputs (written in place; a dict may name some outputs only). With None,
            every output is allocated by ONNX Runtime on the device of the first input.
        """
        self._bind(self._inputs_ensure_dict(inputs), outputs)

    def _bind(self, inputs: Dict[str, Any], outputs: Any) -> None:
        """``set_io_bindings`` for inputs already in model order."""
        bound_inputs = {name: as_session_views(value) for name, value in inputs.items()}
        if not bound_inputs:
            raise ValueError("I/O binding needs at least one model input")

        if outputs is None:
            bound_outputs = dict.fromkeys(self._output_names)
        else:
            output_names = self._output_names
            if type(outputs) is list and len(outputs) == len(output_names):
                outputs = dict(zip(output_names, outputs))
            else:
                outputs = self._outputs_ensure_dict(outputs)
            bound_outputs = {
                name: as_session_views(value, output=True) for name, value in outputs.items()
            }

        io_binding = self._session.io_binding()
        _bind_views(io_binding.bind_input, bound_inputs)
        if outputs is None:
            # Outputs left to ONNX Runtime go to the device of the first input.
            first_input = next(iter(bound_inputs.values()))
            device_type, device_id = first_input.device_type, first_input.device_index
            bind_output = io_binding.bind_output
            for name in bound_outputs:
                bind_output(name=name, device_type=device_type, device_id=device_id)
        else:
            _bind_views(io_binding.bind_output, bound_outputs)

        self._session_views = io_binding
        self._bound_inputs = bound_inputs
        self._bound_outputs = bound_outputs
        self._binding_has_run = False
        self._all_outputs_supplied = outputs is not None

    def reset_io_binding(self) -> None:
        """Resets current ort io bindings."""
        self._session_views = None
        self._bound_inputs = None
        self._bound_outputs = None

    def run_with_io_binding(self, **kwargs) -> List[Any]:
        """Runs the model on the bound buffers; one value per bound output, in model order.

        Supplied outputs come back as the callers' own objects, filled in place
        (for a torch tensor that was not contiguous, the contiguous copy that was
        bound in its place); the others are converted to the kind of the first
        input.
        """
        io_binding = self._session_views
        if io_binding is None:
            raise RuntimeError("IO bindings is None")
        bound_outputs = self._bound_outputs
        all_supplied = self._all_outputs_supplied
        if self._binding_has_run and not all_supplied:
            # A rerun would write into the buffers ONNX Runtime allocated last
            # time, which the previous results may still view: bind those
            # outputs anew so that it allocates fresh ones.
            first_input = next(iter(self._bound_inputs.values()))
            device_type, device_index = first_input.device_type, first_input.device_index
            for name, binding in bound_outputs.items():
                if binding is None:
                    io_binding.bind_output(name=name, device_type=device_type, device_id=device_index)
        if kwargs:
            self._session.run_with_iobinding(io_binding, **kwargs)
        else:
            self._session.run_with_iobinding(io_binding)
        self._binding_has_run = True

        if all_supplied:
            return [binding.value for binding in bound_outputs.values()]
        converter = type(next(iter(self._bound_inputs.values())))
        # The binding returns its outputs in binding order, which is the order of
        # _bound_outputs: pair them by name, not by model position.
        result = []
        for binding, ort_value in zip(bound_outputs.values(), io_binding.get_outputs()):
            if binding is None:
                result.append(converter.value_from_ort_value(ort_value))
            else:
                result.append(binding.value)
        return result


def _bind_views(bind_function, views: Dict[str, OrtBinding]) -> None:
    """Binds each view's buffer under its name; each property is read once."""
    for name, view in views.items():
        bind_function(
            name=name,
            device_type=view.device_type,
            device_id=view.device_index,
            shape=view.shape,
            element_type=view.dtype,
            buffer_ptr=view.ptr,
        )
