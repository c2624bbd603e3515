"""Enumerations shared by the factories, builders and optimizers."""

from morvane.type.internal import BackendType, ModelType

__all__ = ["BackendType", "ModelType"]
