"""Base class of every backend."""

from abc import ABC, abstractmethod
from collections.abc import Iterable, Mapping
from typing import Any

from morvane.utils.common import TensorInfo

__all__ = ["Backend"]


class Backend(ABC):
    """Runs a model: ``backend(inputs)`` is ``backend.run(inputs)``."""

    def __init__(self):
        pass

    @abstractmethod
    def get_inputs(self) -> list[TensorInfo]:
        """Model inputs, in model order."""

    @abstractmethod
    def get_outputs(self) -> list[TensorInfo]:
        """Model outputs, in model order."""

    @abstractmethod
    def run(self, inputs: Any, outputs: Any = None, **kwargs) -> list[Any]:
        """Runs the model; one value per model output, in output order."""

    def __call__(self, *args, **kwargs) -> list[Any]:
        return self.run(*args, **kwargs)

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # Calling a backend runs it: bind the call to the class's own run, which
        # saves a Python frame per call on the hot path.
        if "__call__" not in cls.__dict__ and cls.run is not Backend.run:
            cls.__call__ = cls.run

    # Names are read from the engine once per backend object; subclasses may
    # skip Backend.__init__, so the cache lives in the instance dict.
    def _io_names(self, key: str) -> tuple:
        names = self.__dict__.get(key)
        if names is None:
            infos = self.get_inputs() if key == "_morvane_input_names" else self.get_outputs()
            names = tuple(info.name for info in infos)
            self.__dict__[key] = names
        return names

    def _inputs_ensure_dict(self, inputs: Any) -> dict[str, Any]:
        """Inputs as a mapping from input name to value, in model input order.

        Accepts one value (for a model with one input), a sequence in model
        order, or a mapping by input name covering every input.
        """
        names = self._io_names("_morvane_input_names")
        kind = type(inputs)
        if kind is dict and tuple(inputs) == names:
            return inputs
        if (kind is list or kind is tuple) and len(inputs) == len(names):
            return dict(zip(names, inputs))
        if isinstance(inputs, Mapping):
            return dict(zip(names, self._every_by_name(inputs, names, "input")))
        return dict(zip(names, self._as_sequence(inputs, names, "input")))

    def _outputs_ensure_dict(self, outputs: Any) -> dict[str, Any]:
        """Supplied outputs as a mapping from output name to value, in model order.

        A mapping may name any subset of the outputs; a sequence or a single
        value must cover every output.
        """
        names = self._io_names("_morvane_output_names")
        kind = type(outputs)
        if (kind is list or kind is tuple) and len(outputs) == len(names):
            return dict(zip(names, outputs))
        if isinstance(outputs, Mapping):
            unknown = [k for k in outputs if k not in names]
            if unknown:
                raise ValueError(
                    f"Unknown output names {unknown}; the model outputs are {list(names)}"
                )
            return {name: outputs[name] for name in names if name in outputs}
        return dict(zip(names, self._as_sequence(outputs, names, "output")))

    def _outputs_ensure_list(self, outputs: Any) -> Iterable[Any]:
        """Supplied outputs as a list in model output order, one per output."""
        names = self._io_names("_morvane_output_names")
        if isinstance(outputs, Mapping):
            return self._every_by_name(outputs, names, "output")
        return list(self._as_sequence(outputs, names, "output"))

    @staticmethod
    def _every_by_name(values: Mapping, names: tuple, what: str) -> list:
        """The values of a mapping in the order of ``names``; it must name each of them and nothing else."""
        unknown = [k for k in values if k not in names]
        missing = [n for n in names if n not in values]
        if unknown or missing:
            raise ValueError(
                f"{what.capitalize()}s do not match the model {what}s {list(names)}: "
                f"unknown {unknown}, missing {missing}"
            )
        return [values[name] for name in names]

    @staticmethod
    def _as_sequence(values: Any, names: tuple, what: str):
        """A list or tuple of one value per name, or one value for a model with one ``what``."""
        if isinstance(values, (list, tuple)):
            if len(values) != len(names):
                raise ValueError(
                    f"Expected {len(names)} {what}s {list(names)}, got {len(values)}"
                )
            return values
        if len(names) != 1:
            raise ValueError(
                f"Got a single {what} value, but the model has {len(names)} {what}s {list(names)}"
            )
        return (values,)
