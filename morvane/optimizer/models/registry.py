"""Model-specific optimizers, by model type."""

from collections.abc import Callable

from morvane.optimizer.pass_core import IdentityModelOptimizer, ModelOptimizer
from morvane.type import ModelType

__all__ = ["PASS_CORE_REGISTRY"]

# Each entry makes a new optimizer for its model type. No model kind needs a
# rewrite of its own yet.
PASS_CORE_REGISTRY: dict[ModelType, Callable[[], ModelOptimizer]] = {
    model_type: IdentityModelOptimizer for model_type in ModelType
}
