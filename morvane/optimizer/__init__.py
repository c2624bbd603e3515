"""Graph optimizers."""

from morvane.optimizer.pass_catalog import OptimizerFactory

__all__ = ["OptimizerFactory"]
