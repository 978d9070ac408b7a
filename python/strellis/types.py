"""Names and dictionaries of the engine's Python surface, for type checkers."""

from __future__ import annotations

from typing import Literal, Optional, Tuple, TypedDict

import numpy as np
import numpy.typing as npt

PickerName = Literal["Uniform", "Linear", "ExponentialIndex", "ReservoirExponential", "TemporalNode2Vec"]
DirectionName = Literal["Forward", "Forward_In_Time", "Backward", "Backward_In_Time"]
KernelModeName = Literal["NodeGrouped", "FullWalk"]

PICKERS: Tuple[str, ...] = ("Uniform", "Linear", "ExponentialIndex", "ReservoirExponential", "TemporalNode2Vec")
DIRECTIONS: Tuple[str, ...] = ("Forward", "Forward_In_Time", "Backward", "Backward_In_Time")
KERNEL_MODES: Tuple[str, ...] = ("NodeGrouped", "FullWalk")


class WalkDict(TypedDict):
    """What the walk requests return; rows are padded past ``walk_lens``."""

    nodes: npt.NDArray[np.int32]
    timestamps: npt.NDArray[np.int64]
    walk_lens: npt.NDArray[np.int64]
    edge_features: Optional[npt.NDArray[np.float32]]


class EdgeDict(TypedDict):
    """What ``Strellis.get_edges`` returns, ascending in time."""

    sources: npt.NDArray[np.int32]
    targets: npt.NDArray[np.int32]
    timestamps: npt.NDArray[np.int64]
