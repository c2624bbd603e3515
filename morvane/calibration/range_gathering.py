"""INT8 calibration driver over ONNX Runtime's calibrator."""

import itertools
import os
import tempfile
import warnings
from typing import Dict, Iterable, Tuple

import numpy as np
import onnx
from onnx import ModelProto
from onnxruntime.quantization import CalibrationDataReader, create_calibrator
from onnxruntime.quantization.calibrate import CalibrationMethod, TensorData

from morvane.calibration.scale_ledgers import CalibrationTableTensorrt
from morvane.utils.onnx import TModelOrPath, maybe_load_model
from morvane.utils.torch import is_torch_tensor

__all__ = ["calibrate"]

# File names inside the private working directory of one calibration.
_AUGMENTED_MODEL_PATH = ".augmented_model.onnx"
_MODEL_PATH = "model.onnx"
_MODEL_DATA_PATH = "model.onnx.data"

# Largest model protobuf serialises in one message.
_PROTOBUF_LIMIT = 2**31 - 1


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


def _input_name(model: ModelProto) -> str:
    return model.graph.input[0].name


def _input_batch_size(model: ModelProto) -> int:
    """Model can have dynamic batch size, in which case function returns zero."""
    return model.graph.input[0].type.tensor_type.shape.dim[0].dim_value


def _save_model(model: ModelProto, path: str) -> bool:
    """Saves ``model`` at ``path``; returns True when it needed external data."""
    if model.ByteSize() <= _PROTOBUF_LIMIT:
        onnx.save_model(model, path)
        return False
    # Saving with external data rewrites the tensors of the proto it is given.
    copy = ModelProto()
    copy.CopyFrom(model)
    onnx.save_model(
        copy,
        path,
        save_as_external_data=True,
        all_tensors_to_one_file=True,
        location=_MODEL_DATA_PATH,
    )
    return True


def _ranges(tensors_data) -> Dict[str, Tuple[float, float]]:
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
        Batches for the model's first input; every batch must have ``shape``,
        whose first element is the batch size.
    method : str
        Calibration method, "MinMax" or "Entropy".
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
    with tempfile.TemporaryDirectory(prefix="morvane_calib_", ignore_cleanup_errors=True) as work_dir:
        model_path = os.path.join(work_dir, _MODEL_PATH)
        external_data = _save_model(model, model_path)
        options = {"use_external_data_format": True} if external_data else {}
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
    return CalibrationTableTensorrt.from_calibration_cache(ranges)
