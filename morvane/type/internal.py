"""Engine kinds and model kinds."""

from enum import Enum

__all__ = ["BackendType", "ModelType"]


class BackendType(Enum):
    """Kind of inference engine a backend runs on."""

    ORT_CPU = "ort_cpu"
    ORT_CUDA = "ort_cuda"
    ORT_OPENVINO = "ort_openvino"
    ORT_TENSORRT = "ort_tensorrt"
    ORT_TENSORRT_FP16 = "ort_tensorrt_fp16"
    OPENVINO = "openvino"
    TENSORRT = "tensorrt"
    TENSORRT_FP16 = "tensorrt_fp16"
    AUTO_CPU = "auto_cpu"
    AUTO_GPU = "auto_gpu"


class ModelType(Enum):
    """Kind of model, for model-specific graph rewrites."""

    YOLO_V5 = "yolo_v5"
    YOLO_V5_NMS = "yolo_v5_nms"
