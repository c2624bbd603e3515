"""INT8 calibration driver over ONNX Runtime's calibrator."""

import itertools
import os
import warnings
from collections.abc import Iterable

import numpy as np
import onnx
from onnx import ModelProto
from onnxruntime.quantization import CalibrationDataReader, create_calibrator
from onnxruntime.quantization.calibrate import CalibrationMethod, TensorData

from morvane.calibration.scale_ledgers import CalibrationTableTensorrt
from morvane.utils.cache_root import cache_root
from morvane.utils.cache_scratch import scratch_directory
from morvane.utils.onnx import TModelOrPath, _save_model, maybe_load_model
from morvane.utils.torch import is_torch_tensor

__all__ = ["calibrate"]

# File names inside the private working directory of one calibration.
_AUGMENTED_MODEL_PATH = ".augmented_model.onnx"
_MODEL_PATH = "model.onnx"

# Entropy search as TensorRT's entropy calibration does it: a histogram of 2048
# bins, thresholds tried for 128 quantized levels. (ONNX Runtime's default of
# 128 bins for 128 levels leaves one candidate: the MinMax range.)
_ENTROPY_OPTIONS = {"num_bins": 2048, "num_quantized_bins": 128}


def _check_str_or_none(value, argument: str) -> None:
    if value is not None and type(value) is not str:
        raise TypeError(f"Expected type of {argument} is str or None, got {type(value)} instead")


def _calibration_method(calibration_method: str) -> CalibrationMethod:
    _check_str_or_none(calibration_method, "calibration_method")
    if calibration_method == "MinMax":
        return CalibrationMethod.MinMax
    if calibration_method == "Entropy":
        return CalibrationMethod.Entropy
    raise ValueError(f"calibration_method should be 'MinMax' or 'Entropy', got {calibration_method}.")


def _data_input(model: ModelProto) -> onnx.ValueInfoProto:
    """The graph's first input that is not an initializer (IR 3 models list their weights as inputs)."""
    initializers = {initializer.name for initializer in model.graph.initializer}
    for graph_input in model.graph.input:
        if graph_input.name not in initializers:
            return graph_input
    raise ValueError(
        f"Model has no input to calibrate: its {len(model.graph.input)} graph inputs are all initializers"
    )


def _input_name(model: ModelProto) -> str:
    return _data_input(model).name


def _input_batch_size(model: ModelProto) -> int:
    """Model can have dynamic batch size, in which case function returns zero."""
    return _data_input(model).type.tensor_type.shape.dim[0].dim_value


def _graph_order(model: ModelProto, ranges: dict[str, tuple[float, float]]) -> dict[str, tuple[float, float]]:
    """``ranges`` in the graph's order (inputs, then node outputs node by node), the rest by name.

    The calibrator hands its tensors over in set order, which changes from run to run.
    """
    ordered = {}
    names = itertools.chain(
        (graph_input.name for graph_input in model.graph.input),
        (output for node in model.graph.node for output in node.output),
        sorted(ranges),
    )
    for name in names:
        if name in ranges and name not in ordered:
            ordered[name] = ranges[name]
    return ordered


def _ranges(tensors_data) -> dict[str, tuple[float, float]]:
    """Mapping name -> (low, high) as plain floats from the calibrator's result."""
    ranges = {}
    for name, data in tensors_data.items():
        low, high = data.range_value if isinstance(data, TensorData) else (data[0], data[1])
        ranges[name] = (float(np.min(low)), float(np.max(high)))
    return ranges


class _CalibrationDataReader(CalibrationDataReader):
    """Implementation of ``onnxruntime.quantization.CalibrationDataReader`` interface.

    This class is used to generate input data for calibration.
    """

    def __init__(self, dataset: Iterable, input_name: str, batches_count_for_calibration: int):
        super().__init__()
        _check_str_or_none(input_name, "input_name")
        self._dataset_iter = iter(dataset)
        self._input_name = input_name
        self._batches_count_for_calibration = batches_count_for_calibration
        self._n = 0

    def get_next(self) -> dict:
        if self._n >= self._batches_count_for_calibration:
            return None
        try:
            batch = next(self._dataset_iter)
        except StopIteration:
            warnings.warn(
                f"Not enough data in dataset. Calibration process was interrupted at {self._n} batches, "
                f"required number of batches is {self._batches_count_for_calibration}.",
                RuntimeWarning,
            )
            return None
        if is_torch_tensor(batch):
            batch = batch.detach().cpu().numpy()
        elif hasattr(batch, "numpy"):
            batch = batch.numpy()
        result = {self._input_name: batch}
        self._n += 1
        return result


def calibrate(
    model: TModelOrPath,
    dataset: Iterable,
    method: str = "MinMax",
    batches_count_for_calibration: int = 128,
) -> CalibrationTableTensorrt:
    """Gathers INT8 activation ranges of ``model`` on ``dataset`` with ONNX Runtime's calibrator.

    Parameters
    ----------
    model : str, Path or ModelProto
        Model to calibrate.
    dataset : Iterable
        Batches for the model's first input that is not an initializer;
        every batch must have ``shape``, whose first element is the batch size.
    method : str
        Calibration method, "MinMax" (the observed range) or "Entropy" (the
        threshold of least information loss, searched over 2048 histogram bins
        for 128 quantized levels).
    batches_count_for_calibration : int
        Most batches fed to the calibrator.

    Returns
    -------
    CalibrationTableTensorrt
        Threshold max(|low|, |high|) of every calibrated tensor.
    """
    _check_str_or_none(method, "method")
    model = maybe_load_model(model)
    input_name = _input_name(model)
    input_batch_size = _input_batch_size(model)

    try:
        dataset_iter = iter(dataset)
        try:
            first_batch = next(dataset_iter)
        except StopIteration:
            raise ValueError("Dataset is empty: calibration needs at least one batch") from None
        dataset_batch_size = first_batch.shape[0]
    except AttributeError as error:
        raise AttributeError("Samples in dataset should implement shape method") from error

    if input_batch_size == 0:
        input_batch_size = dataset_batch_size
        warnings.warn(
            f"Input batch size was taken from dataloader ({dataset_batch_size}) "
            "because the model has dynamic batch size",
            RuntimeWarning,
            stacklevel=2,
        )
    if not input_batch_size == dataset_batch_size:
        raise RuntimeError(
            f"Dataset batch size ({dataset_batch_size}) should equal to model input batch size ({input_batch_size})"
        )

    calibration_method = _calibration_method(method)
    # In the cache root's scratch area: what a killed calibration left goes with the next create or calibration.
    with scratch_directory(cache_root()) as work_dir:
        model_path = os.path.join(work_dir, _MODEL_PATH)
        external_data = _save_model(model, model_path) is None
        options = {"use_external_data_format": True} if external_data else {}
        if calibration_method == CalibrationMethod.Entropy:
            options["extra_options"] = dict(_ENTROPY_OPTIONS)
        calibrator = create_calibrator(
            model=model_path,
            calibrate_method=calibration_method,
            augmented_model_path=os.path.join(work_dir, _AUGMENTED_MODEL_PATH),
            **options,
        )
        try:
            # The probed batch goes first, then the rest of the same iterator.
            reader = _CalibrationDataReader(
                dataset=itertools.chain((first_batch,), dataset_iter),
                input_name=input_name,
                batches_count_for_calibration=batches_count_for_calibration,
            )
            calibrator.collect_data(reader)
            ranges = _ranges(calibrator.compute_data())
        finally:
            # Let go of the session (and its file handles) before the directory goes.
            del calibrator
    return CalibrationTableTensorrt.from_calibration_cache(_graph_order(model, ranges))
