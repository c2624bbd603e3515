"""Removal of empty Concat inputs and of nodes whose outputs nothing reads."""

from collections import Counter
from collections.abc import Mapping
from typing import Any

from onnx import GraphProto, ModelProto, NodeProto, TensorProto, ValueInfoProto

from morvane.optimizer.pass_core import ModelOptimizer
from morvane.utils.onnx import map_initializer_names_to_tensor_proto, node_subgraphs

__all__ = ["DeadConcatInputsModelOptimizer", "DeadEndNodesModelOptimizer"]


class DeadConcatInputsModelOptimizer(ModelOptimizer):
    """Removes empty Concat inputs (for example the ones left by constant folding).

    An input is removed when its extent along the Concat's axis is known to be 0;
    a Concat keeps at least one input.
    """

    def __call__(self, model: ModelProto, input_example: dict[str, Any] | None = None, **kwargs) -> ModelProto:
        graph = model.graph
        initializers = map_initializer_names_to_tensor_proto(model)
        inputs = {value_info.name: value_info for value_info in graph.input}
        nodes_by_outputs = {name: node for node in graph.node for name in node.output}
        concat_nodes = [node for node in graph.node if node.op_type == "Concat"]
        value_infos: dict[str, ValueInfoProto] = {}
        for value_info in reversed(graph.value_info):  # the first entry of a name wins
            value_infos[value_info.name] = value_info

        for concat_node in concat_nodes:
            axis = next((a.i for a in concat_node.attribute if a.name == "axis"), 1)
            for position in range(len(concat_node.input) - 1, -1, -1):
                if len(concat_node.input) == 1:
                    break
                if self._is_empty_input(
                    input_name=concat_node.input[position],
                    axis=axis,
                    nodes_by_outputs=nodes_by_outputs,
                    initializers=initializers,
                    inputs=inputs,
                    value_infos=value_infos,
                ):
                    del concat_node.input[position]
        return model

    @staticmethod
    def _is_empty_input(
        input_name: str,
        axis: int,
        nodes_by_outputs: Mapping[str, NodeProto],
        initializers: Mapping[str, TensorProto],
        inputs: Mapping[str, ValueInfoProto],
        value_infos: Mapping[str, ValueInfoProto],
    ) -> bool:
        if input_name in nodes_by_outputs:
            input_node = nodes_by_outputs[input_name]
            return DeadConcatInputsModelOptimizer._is_empty_constant_node(
                input_node, axis
            ) or DeadConcatInputsModelOptimizer._is_empty_tensor(input_name, axis, value_infos)
        if input_name in initializers:
            return _extent_is_zero(list(initializers[input_name].dims), axis)
        if input_name in inputs:
            return False
        raise KeyError(f'Cannot find node "{input_name}"')

    @staticmethod
    def _is_empty_constant_node(node: NodeProto, axis: int) -> bool:
        if node.op_type != "Constant":
            return False
        for attribute in node.attribute:
            if attribute.name == "value":
                return _extent_is_zero(list(attribute.t.dims), axis)
        return False

    @staticmethod
    def _is_empty_tensor(tensor_name: str, axis: int, value_infos: Mapping[str, ValueInfoProto]) -> bool:
        """Whether the value_info of ``tensor_name`` records a fixed extent of 0 along ``axis``."""
        value_info = value_infos.get(tensor_name)
        if value_info is None:
            return False
        dims = [dim.dim_value if dim.HasField("dim_value") else None for dim in value_info.type.tensor_type.shape.dim]
        return _extent_is_zero(dims, axis)


def _extent_is_zero(dims: list[int | None], axis: int) -> bool:
    """Whether a shape (None for an unknown extent) has a known extent of 0 along ``axis``."""
    if not -len(dims) <= axis < len(dims):
        return False
    return dims[axis] == 0


class DeadEndNodesModelOptimizer(ModelOptimizer):
    """Removes unused nodes."""

    def __call__(self, model: ModelProto, input_example: dict[str, Any] | None = None, **kwargs) -> ModelProto:
        # One pass reaches the fixed point: a node left without consumers by a
        # removal is removed in the same pass.
        self._remove_dead_nodes(model)
        return model

    @staticmethod
    def _remove_dead_nodes(model: ModelProto) -> int:
        """Removes every node whose outputs nothing reads, also through other
        removed nodes, and that gives no graph output; returns how many nodes
        left their node lists.

        A tensor read inside a subgraph counts as read. A dead node inside a
        subgraph leaves that subgraph's own node list.
        """
        graphs: list[GraphProto] = []
        # Per walked node, by walk index: its graph and its position there; the
        # nodes of its subgraphs for the nodes that have any. The input and output
        # names of node i are names[starts[i]:starts[i + 1]] of two flat lists
        # (a tuple per node would leave the garbage collector more to scan).
        node_graph: list[int] = []
        node_position: list[int] = []
        input_names: list[str] = []
        input_starts: list[int] = [0]
        output_names: list[str] = []
        output_starts: list[int] = [0]
        inner_nodes: dict[int, list[int]] = {}
        producers: dict[str, int] = {}
        graph_outputs: set[str] = set()

        def collect_inputs_outputs(graph: GraphProto, owner_nodes: list[int] | None) -> None:
            graph_index = len(graphs)
            graphs.append(graph)
            graph_outputs.update(output.name for output in graph.output)
            for position, node in enumerate(graph.node):
                index = len(node_graph)
                node_graph.append(graph_index)
                node_position.append(position)
                input_names.extend(node.input)
                input_starts.append(len(input_names))
                first_output = len(output_names)
                output_names.extend(node.output)
                output_starts.append(len(output_names))
                for name in output_names[first_output:]:
                    producers[name] = index
                if owner_nodes is not None:
                    owner_nodes.append(index)
                if node.attribute:
                    for subgraph in node_subgraphs(node):
                        collect_inputs_outputs(subgraph, inner_nodes.setdefault(index, []))

        collect_inputs_outputs(model.graph, None)
        consumers = Counter(input_names)

        def is_dead(index: int) -> bool:
            # Empty names stand for outputs left out: they neither keep a node nor make it dead.
            outputs = [name for name in output_names[output_starts[index] : output_starts[index + 1]] if name]
            return bool(outputs) and all(
                consumers[name] == 0 and name not in graph_outputs and producers[name] == index for name in outputs
            )

        pending = list(
            {index for name, index in producers.items() if name and consumers[name] == 0 and name not in graph_outputs}
        )
        pending = [index for index in pending if is_dead(index)]
        removed: set[int] = set()
        dropped: dict[int, list[int]] = {}  # graph index -> positions of the nodes to delete there
        while pending:
            index = pending.pop()
            if index in removed:
                continue
            dropped.setdefault(node_graph[index], []).append(node_position[index])
            # A node goes with the nodes of its subgraphs: none of them reads anything any more.
            gone = [index]
            while gone:
                current = gone.pop()
                removed.add(current)
                gone.extend(inner for inner in inner_nodes.get(current, ()) if inner not in removed)
                for name in input_names[input_starts[current] : input_starts[current + 1]]:
                    consumers[name] -= 1
                    if consumers[name] == 0:
                        producer = producers.get(name)
                        if producer is not None and producer not in removed and is_dead(producer):
                            pending.append(producer)

        n_dead_nodes = 0
        for graph_index, positions in dropped.items():
            _delete_positions(graphs[graph_index].node, positions)
            n_dead_nodes += len(positions)
        return n_dead_nodes


def _delete_positions(nodes, positions: list[int]) -> None:
    """Deletes the entries at ``positions`` from a repeated field in one sweep
    (deleting them one by one would shift the tail once per entry)."""
    doomed = set(positions)
    kept = [node for position, node in enumerate(nodes) if position not in doomed]
    del nodes[:]
    nodes.extend(kept)
