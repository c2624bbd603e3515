"""The documented texts of the public interface, as ``help()`` shows them."""

import importlib
import inspect
from typing import NamedTuple

import pytest

from support.tensorrt_stand_in import mod, trt  # noqa: F401  (fixtures)


class Opens(NamedTuple):
    """The docstring begins with ``text`` (whole lines) and holds each of ``also``."""

    text: str
    also: tuple[str, ...] = ()


class Is(NamedTuple):
    """The docstring, indentation removed as ``help()`` does, is ``text``."""

    text: str


class Raw(NamedTuple):
    """``__doc__`` is ``text``, character for character."""

    text: str


def _opens(text: str, *also: str) -> Opens:
    return Opens(text, also)


_NUMPY_CONVERT = """
    {summary}

    Parameters
    ----------
    {name} : {type}
        {meaning}

    Returns
    -------
    {result}
        {result_meaning}
"""

_DOCSTRINGS = {
    # Temporary directories
    "morvane.utils.scratch_spaces:TempdirManager": _opens("Singleton manager for temporary directories."),
    "morvane.utils.scratch_spaces:TempdirManager.tempdir": _opens("Creates new temporary directory."),
    "morvane.utils.scratch_spaces:TempdirManager.clear_all": _opens("Clears all temporary directories."),
    # Model utilities
    "morvane.utils.onnx:maybe_load_model": _opens("Check input argument and load model if one is path to the model."),
    "morvane.utils.onnx:serialize_model": _opens(
        "Serializes model with care.",
        "The Path where model will be serialized if ``SerializeToString`` fails.\n        Includes filename.",
    ),
    "morvane.utils.onnx:shape_from_value_info": _opens(
        "Extracts shape from onnx value info. Returns None if shape is unknown."
    ),
    "morvane.utils.onnx:dim_from_value_info": _opens("Returns number of dimensions of value info tensor."),
    "morvane.utils.onnx:dynamic_axis_from_onnx_model": _opens("Extracts names of dynamic axis for every input."),
    "morvane.utils.onnx:model_inputs_info": _opens("Returns model input information (names, sizes, types, etc)."),
    "morvane.utils.onnx:IOMapping.get_tensor_targets": _opens("Returns targets (NodeProto) of tensor by its name."),
    "morvane.utils.onnx:IOMapping.get_tensor_origin": _opens("Returns origin (NodeProto) of tensor by its name."),
    "morvane.utils.onnx:calc_node_index": _opens("Calculates index of node in model.graph.node."),
    "morvane.utils.onnx:discard_node": _opens("Remove node from model (graph) if possible."),
    "morvane.utils.onnx:uid": _opens("Generates unique name by template (template_name + '_' + str(n))."),
    "morvane.utils.onnx:uid_node": _opens("Generates node unique name by template (template_name + '_' + str(n))."),
    "morvane.utils.onnx:uid_tensor": _opens(
        "Generates tensor unique name by template (template_name + '_' + str(n))."
    ),
    "morvane.utils.onnx:map_initializer_names_to_tensor_proto": _opens(
        "Creates mapping from initializer names to model initializer tensors (TensorProto)."
    ),
    "morvane.utils.onnx:remove_initializers_from_input": _opens("Removes initializers from graph input."),
    "morvane.utils.onnx:has_fake_quantization_pattern": _opens(
        "Returns True if model contains fake quantization pattern (QuantizeLinear + DequantizeLinear),\n"
        "False otherwise."
    ),
    # Cache keys
    "morvane.utils.cache_keys:model_md5": _opens("Calculates model md5."),
    "morvane.utils.cache_keys:glue_salt": _opens(
        "Slices objects into serializable chunks, glues them and returns bytes-salt."
    ),
    "morvane.utils.cache_keys:is_serializable": _opens("Whether ``obj`` is serializable or not."),
    "morvane.utils.cache_keys:model_cache_dir": _opens("Returns unique cache directory for model."),
    # Torch helpers
    "morvane.utils.torch:torch_dtype_to_np_dtype": _opens("Converts torch dtype to corresponding numpy dtype."),
    "morvane.utils.torch:np_dtype_to_torch_dtype": _opens("Converts numpy dtype to corresponding torch dtype."),
    "morvane.utils.torch:ort_value_to_torch_tensor": _opens("Creates torch tensor from ort value."),
    # Data converters
    "morvane.utils.array_bridges:DataConverter": _opens("Abstract interface for conversion from/to numpy array."),
    "morvane.utils.array_bridges:NumpyArrayDataConverter": _opens("Dummy converter for numpy arrays."),
    "morvane.utils.array_bridges:TorchTensorDataConverter": _opens(
        "Torch tensor converter (torch tensor -> numpy array, numpy array -> torch tensor)."
    ),
    "morvane.utils.array_bridges:OrtValueDataConverter": _opens(
        "Ort value converter (ort value -> numpy array, numpy array -> ort value)."
    ),
    "morvane.utils.array_bridges:DataConverter.to_np_array": Is(
        _NUMPY_CONVERT.format(
            summary="Converts input data to numpy array.",
            name="value",
            type="Any",
            meaning="Input value.",
            result="np.ndarray",
            result_meaning="Result of conversion.",
        )
    ),
    "morvane.utils.array_bridges:DataConverter.from_np_array": Is(
        _NUMPY_CONVERT.format(
            summary="Converts numpy array to target data type.",
            name="value",
            type="np.ndarray",
            meaning="Input value.",
            result="Any",
            result_meaning="Result of conversion.",
        )
    ),
    "morvane.utils.array_bridges:get_array_bridges": _opens(
        "Returns converter interface for input value.",
        "Parameters\n----------\nvalue : Any\n    Input value.\n",
        "Returns\n-------\nType[DataConverter]\n    Converter interface.\n",
    ),
    # ONNX Runtime binding views
    "morvane.utils.session_views:OrtBinding": _opens("Abstract interface for ort bindings."),
    "morvane.utils.session_views:OrtValueOrtBinding": _opens("Ort binding interface for ort value."),
    "morvane.utils.session_views:NumpyArrayOrtBinding": _opens("Ort binding interface for numpy array."),
    "morvane.utils.session_views:TorchTensorOrtBinding": _opens("Ort binding interface for torch tensor."),
    "morvane.utils.session_views:OrtBinding.value_from_ort_value": Is(
        _NUMPY_CONVERT.format(
            summary="Converts ort value to binding underlying data type.",
            name="ort_value",
            type="ort.OrtValue",
            meaning="Ort value data.",
            result="Any",
            result_meaning="Converted value.",
        )
    ),
    "morvane.utils.session_views:OrtBinding.ptr": Is("Pointer to raw data."),
    "morvane.utils.session_views:OrtBinding.dtype": Is("Numpy dtype of underlying data."),
    "morvane.utils.session_views:OrtBinding.shape": Is("Shape of underlying data."),
    "morvane.utils.session_views:OrtBinding.device_type": Is("Device type ('cpu' or 'cuda')."),
    "morvane.utils.session_views:OrtBinding.device_index": Is("Device index."),
    "morvane.utils.session_views:OrtBinding.value": Is("Original value."),
    "morvane.utils.session_views:as_session_views": _opens(
        "Returns ort binding interface for input value.",
        "Parameters\n----------\nvalue : Any\n    Input value.\n",
        "Returns\n-------\nOrtBinding\n    Binding interface.",
    ),
    # TensorRT binding views
    "morvane.utils.device_views:TrtBinding": _opens("Abstract interface for tensorrt bindings."),
    "morvane.utils.device_views:OrtValueTrtBinding": _opens("Tensorrt binding interface for ort value."),
    "morvane.utils.device_views:NumpyArrayTrtBinding": _opens("Tensorrt binding interface for numpy array."),
    "morvane.utils.device_views:TorchTensorTrtBinding": _opens("Tensorrt binding interface for torch tensor."),
    "morvane.utils.device_views:TrtBinding.create_empty": Is(
        """
        Returns binding with empty tensor.

        Parameters
        ----------
        shape : Tuple[int, ...]
            Shape of underlying data.
        dtype : np.dtype
            Numpy dtype of underlying data.

        Returns
        -------
        TrtBinding
            Binding interface of new data.
        """
    ),
    "morvane.utils.device_views:TrtBinding.cuda_ptr": Is("Pointer to raw data in GPU memory."),
    "morvane.utils.device_views:TrtBinding.dtype": Is("Numpy dtype of underlying data."),
    "morvane.utils.device_views:TrtBinding.shape": Is("Shape of underlying data."),
    "morvane.utils.device_views:TrtBinding.value": Is("Original value."),
    "morvane.utils.device_views:as_device_views": _opens(
        "Returns tensorrt binding interface for input value.",
        "Parameters\n----------\nvalue : Any\n    Input value.\n",
        "Returns\n-------\nTrtBinding\n    Binding interface.\n",
    ),
    # Backends
    "morvane.backend.ort_cpu:OrtCpuBackend": _opens("ORT backend with a CPU execution provider."),
    "morvane.backend.ort_cuda:OrtCudaBackend": _opens("ORT backend with a CUDA execution provider."),
    "morvane.backend.ort_openvino:OrtOpenvinoBackend": _opens("ORT backend with a OpenVINO execution provider."),
    "morvane.backend.openvino:OpenvinoBackend": _opens("Pure OpenVINO backend without ORT overhead."),
    # Optimizer interface and chaining
    "morvane.optimizer.pass_core:ModelOptimizer": _opens("Interface for optimizing models (ModelProto)."),
    "morvane.optimizer.pass_core:ModelOptimizer.__call__": Is(
        """
        Transforms model and returns the result.

        Parameters
        ----------
        model : ModelProto
            Model to be optimized.
        input_example : Optional[Dict[str, Any]]
            Example of input data.
        **kwargs
            Additional parameters which will be handled by specific model optimizer.

        Returns
        -------
        ModelProto
            Optimized model.
        """
    ),
    "morvane.optimizer.pass_core:CompoundModelOptimizer": Is(
        """
    Creates sequence of optimizers and applies them one by one.
    The output from ``n``-th optimizer is fed into input of the ``n + 1``-th optimizers and so on.
        """
    ),
    "morvane.optimizer.pass_core:CompoundModelOptimizer.__init__": Is(
        """
        Parameters
        ----------
        optimizers : List[ModelOptimizer]
            Optimizers to compound.
        """
    ),
    # Optimizer builders and factory
    "morvane.optimizer.pass_recipes:OptimizerBuilder": _opens(
        "Optimizer builder base class.\n\n"
        "If it is possible, do not override __call__ method, implement main_optimizer and model_type_optimizer "
        "instead."
    ),
    "morvane.optimizer.pass_recipes:OptimizerBuilder.__call__": _opens("Produces optimizer by function arguments."),
    "morvane.optimizer.pass_recipes:OptimizerBuilder.main_optimizer": _opens("Returns optimizer for specified backend."),
    "morvane.optimizer.pass_recipes:OptimizerBuilder.model_type_optimizer": _opens("Returns model-specific optimizer."),
    "morvane.optimizer.pass_recipes:StubOptimizerBuilder": _opens("Stub for optimizer builders."),
    "morvane.optimizer.pass_catalog:OptimizerFactory": _opens("Produces optimizer."),
    "morvane.optimizer.pass_catalog:OptimizerFactory.register_builder": Is(
        """
        Registers optimizer builder for specified backend.

        Parameters
        ----------
        backend_type : BackendType
            Backend type for which the builder will be registered.
        builder : OptimizerBuilder
            Builder which will construct optimizer.
        """
    ),
    "morvane.optimizer.pass_catalog:OptimizerFactory.create": _opens(
        "Creates optimizer.",
        "model_type : Optional[ModelType]\n    Apply or not model-specific optimizer.\n",
        "Returns\n-------\nModelOptimizer\n    Optimizer for specified backend.",
    ),
    # Graph rewrite passes
    "morvane.optimizer.graph_tidy:GeneralModelOptimizer": _opens("Applies necessary for all-type models optimizations."),
    "morvane.optimizer.graph_tidy:GeneralModelOptimizer.__init__": _opens(
        "Parameters",
        "ort_optimization_level : Optional[ort.GraphOptimizationLevel]\n"
        "    Optimization level. ORT_ENABLE_BASIC by default.\n",
        "ort_disabled_optimizers : Optional[List[str]]\n    List of ORT transformations, which must be disabled.\n",
        "simplify_kwargs : Optional[Dict[str, Any]]\n    Additional kwargs which will be passed into simplifier.",
    ),
    "morvane.optimizer.prune_passes:DeadEndNodesModelOptimizer": _opens("Removes unused nodes."),
    "morvane.optimizer.suppress_pass:TensorrtNmsOptimizer": Raw(
        "\n"
        "    Prepare NonMaxSuppression nodes for tensorrt backend. It is set score_threshold\n"
        "    parameter to 0.0.\n"
        "\n"
        "    Current tensorrt NMS plugin output has fixed shape and is padded to\n"
        "    [max_output_boxes_per_class, 3]. Empty values is equal to [-1, -1, -1],\n"
        "    such values can lead to crash in case of node combination NMS + ScatterND + ...\n"
        "    "
    ),
    "morvane.optimizer.half_float_pass:FP16ModelOptimizer": Raw(
        "\n    Clips all initializers with FP32 and FP64 (double) data type to FP16 range.\n    "
    ),
    "morvane.optimizer.feed_pass:InputModelOptimizer": _opens("Removes initializers from graph input."),
    # Backend factory and builders
    "morvane.backend.engine_catalog:BackendFactory": Is(
        """
    BackendFactory produces :class:`~morvane.backend.backend.Backend` instances via :func:`create` method.

    Note, BackendFactory is a singleton, to get an instance call constructor: ``BackendFactory()``.

    Examples
    --------

    Inference on YOLOv5s model on GPU with YOLO-specific optimizations:

    >>> from morvane.backend import BackendFactory
    >>> from morvane.type import BackendType, ModelType
    ...
    >>> backend = BackendFactory().create(
    ...     model='path/to/yolov5s.onnx',
    ...     backend_type=BackendType.AUTO_GPU,
    ...     model_type=ModelType.YOLO_V5,
    ...     input_example=np.ones((1, 3, 640, 640), dtype=np.float32),
    ... )
    >>> prediction = backend(inputs)
        """
    ),
    "morvane.backend.engine_catalog:BackendFactory.register_builder": Is(
        """
        Registers builder for specified backend.

        Parameters
        ----------
        backend_type : BackendType
            Backend for which the builder will be registered.
        builder : BackendBuilder
            Builder for backend.
        """
    ),
    "morvane.backend.engine_catalog:BackendFactory.create": Is(
        """
        Creates :class:`~morvane.backend.backend.Backend` instance.

        Parameters
        ----------
        model : Path, str or ModelProto
            Model for inference. It can be path to ONNX or ModelProto.
        backend_type : ~morvane.type.internal.BackendType
            The type of the backend to be created.
            Allows to choose among different inference technologies.
        model_type : ModelType or None
            Specifying the type of the model allows to apply model-specific optimizations.
        input_example : Any or None
            Example of input data (only required if the model has dynamic axes).
            Text, images or some other typical input for model.
        **kwargs
            Additional keyword arguments.

        Returns
        -------
        ~morvane.backend.backend.Backend
            :class:`~morvane.backend.backend.Backend` instance ready-to-use for inference.
        """
    ),
    "morvane.backend.engine_assembly:BackendBuilder": _opens("Backend builder interface."),
    "morvane.backend.engine_assembly:BackendBuilder.__call__": _opens(
        "Produces backend by function arguments.",
        "Example of input data (only required if the model has dynamic axes).",
    ),
    "morvane.backend.engine_assembly:BaseBackendBuilder": _opens(
        "Backend builder base class, implements general backend building scheme.\n\n"
        "If it is possible, do not override __call__ method, implement create_backend and _salt instead."
    ),
    "morvane.backend.engine_assembly:BaseBackendBuilder.create_backend": _opens(
        "Constructs backend.\n\nDo all work for creating backend here."
    ),
    "morvane.backend.engine_assembly:BaseBackendBuilder._salt": _opens("Returns glued objects hash as bytes."),
    "morvane.backend.engine_assembly:StubBackendBuilder": _opens(
        "Stub for BackendBuilder, used for filter out backends that cannot be created."
    ),
    "morvane.backend.engine_assembly:_AutoBackendBuilder": _opens(
        "Consistently tries to build a backend instance from builders list."
    ),
    "morvane.backend.engine_assembly:AutoCpuBackendBuilder": _opens("Creates best CPU backend."),
    "morvane.backend.engine_assembly:AutoGpuBackendBuilder": _opens("Creates best GPU backend."),
}


def _resolve(target: str):
    module_name, _, qualified_name = target.partition(":")
    value = importlib.import_module(module_name)
    for name in qualified_name.split("."):
        value = getattr(value, name)
    return value


def check_docstring(value, expected) -> None:
    if isinstance(expected, Raw):
        assert value.__doc__ == expected.text
        return
    doc = inspect.getdoc(value)
    assert doc is not None
    if isinstance(expected, Is):
        assert doc == inspect.cleandoc(expected.text.rstrip())
        return
    # Whole lines: the opening is followed by the end or by a line break.
    assert doc == expected.text or doc.startswith(expected.text + "\n"), doc
    for text in expected.also:
        assert text in doc, doc


@pytest.mark.parametrize("target, expected", list(_DOCSTRINGS.items()), ids=list(_DOCSTRINGS))
def test_documented_texts(target, expected):
    check_docstring(_resolve(target), expected)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("PrecisionBuilderConfigCallback", _opens("Builder config callback object. Used to set precision flags.")),
        ("TensorrtBackend", _opens("Pure TensorRT backend without ORT overhead.")),
    ],
)
def test_documented_texts_of_the_tensorrt_backend(mod, name, expected):
    check_docstring(getattr(mod, name), expected)


def test_documented_texts_of_the_tensorrt_builders(fake_cuda):
    # Defined only where TensorRT can be imported: on the stand-in here.
    from support import engine_doubles as doubles

    module, _, _, saved = doubles.import_with_tensorrt_stand_in()
    try:
        check_docstring(module._AutoOrtTensorrtBackendBuilder, _opens("Helper builder for AutoGpuBackendBuilder."))
    finally:
        doubles.restore_engine_modules(saved)
