"""Strellis: GPU-accelerated streaming temporal random walks"""

from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from strellis.types import DirectionName, EdgeDict, KernelModeName, PickerName, WalkDict

_IntArray = npt.ArrayLike

class DeviceError(RuntimeError):
    """A CUDA runtime call of a use_gpu instance failed (no usable device, an invalid
    argument, ...): "CUDA error at FILE:LINE in CALL: DESCRIPTION". Base of the two below."""

class DeviceMemoryError(DeviceError, MemoryError):
    """The GPU ran out of memory; the call changed nothing."""

class DeviceFaultError(DeviceError):
    """The GPU faulted; the instance's device data is lost and every later call that would
    use the device raises this again until clear()."""

class Strellis:
    def __init__(
        self,
        is_directed: bool,
        use_gpu: bool = False,
        max_time_capacity: int = -1,
        enable_node2vec: bool = False,
        node2vec_p: float = 1.0,
        node2vec_q: float = 1.0,
        timescale_bound: float = 1.0,
        fast_sampling: bool = False,
    ) -> None:
        """max_time_capacity: window length in timestamp units; 0 or any negative value keeps
        every edge (no eviction). node2vec_p and node2vec_q must be finite and, with
        enable_node2vec, greater than 0 (ValueError otherwise); without it they are ignored.

        fast_sampling: ReservoirExponential and TemporalNode2Vec choose in O(log groups) per hop
        from cumulative weights kept per node (TemporalNode2Vec by rejection), with the same
        distribution as the default pickers but other draws.

        Every walk request raises ValueError for num_walks_per_node or num_walks_total
        below 1; a request with nothing to walk returns 0 rows of width max_walk_len.
        An instance whose __init__ never ran raises TypeError on every method.

        With use_gpu, a failed device call raises DeviceMemoryError (out of GPU memory;
        nothing changed), DeviceFaultError (the GPU faulted; the device data is lost until
        clear()) or DeviceError (any other CUDA failure). A batch or walk request that
        cannot fit in the GPU's memory at all is refused with MemoryError before any
        change."""
    def add_edges(
        self, sources: _IntArray, targets: _IntArray, timestamps: _IntArray, features: Optional[Any] = None
    ) -> None: ...
    def get_walks(
        self,
        max_walk_len: int = 10,
        num_walks_per_node: int = 1,
        walk_bias: PickerName = "Uniform",
        direction: DirectionName = "Forward",
        start_bias: PickerName = "Uniform",
        kernel_mode: KernelModeName = "NodeGrouped",
        seed: int = 0,
        shuffle_walks: bool = True,
        padding_value: int = -1,
    ) -> WalkDict: ...
    def get_walks_for_nodes(
        self,
        node_ids: _IntArray,
        max_walk_len: int = 10,
        walk_bias: PickerName = "Uniform",
        direction: DirectionName = "Forward",
        start_bias: PickerName = "Uniform",
        kernel_mode: KernelModeName = "NodeGrouped",
        seed: int = 0,
        shuffle_walks: bool = True,
        padding_value: int = -1,
    ) -> WalkDict: ...
    def get_walks_for_last_batch(
        self,
        max_walk_len: int = 10,
        num_walks_per_node: int = 1,
        walk_bias: PickerName = "Uniform",
        direction: DirectionName = "Forward",
        start_bias: PickerName = "Uniform",
        kernel_mode: KernelModeName = "NodeGrouped",
        seed: int = 0,
        shuffle_walks: bool = True,
        padding_value: int = -1,
    ) -> WalkDict: ...
    def get_walks_global(
        self,
        num_walks_total: int,
        max_walk_len: int = 10,
        walk_bias: PickerName = "Uniform",
        direction: DirectionName = "Forward",
        start_bias: PickerName = "Uniform",
        kernel_mode: KernelModeName = "NodeGrouped",
        seed: int = 0,
        shuffle_walks: bool = True,
        padding_value: int = -1,
    ) -> WalkDict: ...
    def get_node_ids(self) -> npt.NDArray[np.int32]: ...
    def get_edges(self) -> EdgeDict: ...
    def edge_count(self) -> int: ...
    def node_count(self) -> int: ...
    def clear(self) -> None: ...
    def release_device_pool(self) -> None: ...
    @property
    def feature_dim(self) -> int: ...
    @property
    def is_directed(self) -> bool: ...
    @property
    def use_gpu(self) -> bool: ...
    @property
    def max_time_capacity(self) -> int: ...
    @property
    def enable_node2vec(self) -> bool: ...
    @property
    def last_batch_sources(self) -> npt.NDArray[np.int32]: ...
    @property
    def last_batch_targets(self) -> npt.NDArray[np.int32]: ...
    # Hooks for replicas of one stream (strellis.distributed); not public API.
    @staticmethod
    def _check_walk_request(request: str, node_ids: Optional[_IntArray] = ..., num_walks_total: int = ...,
                            max_walk_len: int = ..., num_walks_per_node: int = ..., walk_bias: str = ...,
                            direction: str = ..., start_bias: str = ..., kernel_mode: str = ..., seed: int = ...,
                            shuffle_walks: bool = ..., padding_value: int = ...) -> Optional[npt.NDArray[np.int32]]: ...
    @staticmethod
    def _convert_batch(sources: _IntArray, targets: _IntArray, timestamps: _IntArray, features: Optional[Any] = ...
                       ) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int32], npt.NDArray[np.int64],
                                  Optional[npt.NDArray[np.float32]]]: ...
    @staticmethod
    def _walk_memory_bytes(num_walks: int, max_walk_len: int, feature_dim: int) -> float: ...
    @staticmethod
    def _check_walk_memory(num_walks: int, max_walk_len: int, feature_dim: int) -> None: ...
    @staticmethod
    def _machine_memory_bytes() -> int: ...
    def _walk_starts(self, request: str, node_ids: Optional[_IntArray] = ..., num_walks_total: int = ...,
                     max_walk_len: int = ..., num_walks_per_node: int = ..., walk_bias: str = ...,
                     direction: str = ..., start_bias: str = ..., kernel_mode: str = ..., seed: int = ...,
                     shuffle_walks: bool = ..., padding_value: int = ...) -> tuple[npt.NDArray[np.int32], int]: ...
    def _walks_for_start_rows(self, starts: _IntArray, first_row: int, seed: int, max_walk_len: int = ...,
                              walk_bias: str = ..., direction: str = ..., start_bias: str = ...,
                              kernel_mode: str = ..., padding_value: int = ...) -> WalkDict: ...
    def _window_state(self) -> dict[str, Any]: ...
    def _restore_window(self, sources: _IntArray, targets: _IntArray, timestamps: _IntArray,
                        features: Optional[npt.ArrayLike], feature_dim: int, last_batch_sources: _IntArray,
                        last_batch_targets: _IntArray, latest_timestamp: int, has_timestamp: bool) -> None: ...

def set_num_threads(n: int) -> None: ...
def get_num_threads() -> int: ...
def set_walks_in_flight(n: int) -> None: ...
def get_walks_in_flight() -> int: ...
