"""The same walks from a cluster, on Ray.

:class:`DistributedStrellis` keeps one :class:`~strellis.Strellis` replica of
the window in each of ``num_workers`` Ray actors. A batch is checked and
converted where it is given, put once into Ray's object store and ingested by
every replica; a walk request is checked where it is made, has its start list
prepared (and shuffled) once, is split into contiguous row ranges, one per
replica, and the parts come back concatenated in row order. Walk row w depends
only on the request's seed, w and its start entry, so the result is exactly
the one a single :class:`~strellis.Strellis` gives for the same batches and
request, and so are the errors.

Memory: a walk request is refused with ``MemoryError`` before any replica
walks when its whole output would not fit in this machine's memory (the parts
are concatenated here), or when the shares of the replicas on one node (with
the whole output, when this process runs there too) would not fit in that
node's memory.

A replica whose process dies (Ray's out-of-memory killer included) is rebuilt
from a surviving replica's window, and the call that met the loss completes as
if nothing had happened, except a walk request whose own size made a replica
run out of memory: it raises ``MemoryError`` and the instance stays usable.
When every replica is lost, or after :meth:`DistributedStrellis.close`, calls
raise :class:`ReplicasLostError`.

Needs Ray: ``pip install 'strellis[distributed]'``.
"""

import os
import socket
import threading
import weakref
from typing import Any, Optional

import numpy as np

from . import Strellis

try:
    import ray
    from ray import exceptions as _ray_errors
except ImportError:  # an optional extra
    ray = None  # type: ignore[assignment]
    _ray_errors = None  # type: ignore[assignment]

__all__ = ["DistributedStrellis", "ReplicasLostError"]

_ROW_KEYS = ("max_walk_len", "walk_bias", "direction", "start_bias", "kernel_mode", "padding_value")

# CPU slots of the runtime the class starts. A replica takes one slot (Ray's
# default) but walks on every hardware thread, so slots only count replicas:
# instances in one process must never wait for one another's slots.
_LOCAL_CPU_SLOTS = 1024


class ReplicasLostError(RuntimeError):
    """Every replica was lost, or the instance was closed: no window is left to walk on."""


class _Replica:
    """One Ray actor: a Strellis replica of the window."""

    def __init__(self, ctor, state=None):
        from strellis import Strellis as _Strellis

        self._g = _Strellis(**ctor)
        if state is not None:
            self._g._restore_window(**state)

    def placement(self):
        """Its process, its node and that node's memory (for the memory guard)."""
        return os.getpid(), _node_id(), int(self._g._machine_memory_bytes())

    def pid(self):
        return os.getpid()

    def add_edges(self, batch):
        sources, targets, timestamps, features = batch
        self._g.add_edges(sources, targets, timestamps, features=features)

    def call(self, name):
        return getattr(self._g, name)()

    def attr(self, name):
        return getattr(self._g, name)

    def walk_starts(self, request, node_ids, kwargs, parts):
        """The seed, the row count, the feature width and the start list cut into `parts`
        row ranges, each its own object, so that a worker fetches only the rows it walks."""
        starts, seed = self._g._walk_starts(request, node_ids, **kwargs)
        ranges = _row_ranges(len(starts), parts)
        slices = [starts[lo:hi] for lo, hi in ranges] + [starts[:0]] * (parts - len(ranges))
        return (seed, len(starts), self._g.feature_dim, *slices)

    def walk_rows(self, starts, first_row, seed, kwargs):
        return self._g._walks_for_start_rows(starts, first_row, seed, **kwargs)

    def window_state(self):
        return self._g._window_state()


_actor_class = None


def _replica_actor():
    global _actor_class
    if _actor_class is None:
        _actor_class = ray.remote(_Replica)
    return _actor_class


# -- the Ray runtime -------------------------------------------------------------------------------
# The runtime the class starts is shared by the instances of this process that
# use it, and stopped when the last of them closes; a runtime started by anyone
# else is never stopped here.

class _Runtime:
    address: Optional[str] = None  # of the runtime the class started, while it runs
    users = 0


_runtime_lock = threading.Lock()
_runtime = _Runtime()


def _gcs_address():
    """Names the runtime this process is connected to (None where Ray does not say, as over Ray Client)."""
    try:
        return ray.get_runtime_context().gcs_address
    except Exception:  # noqa: BLE001
        return None


def _node_id():
    try:
        return ray.get_runtime_context().get_node_id()
    except Exception:  # noqa: BLE001
        return None


def _start_local_runtime():
    """A runtime for this machine only: every one of its processes listens on loopback.

    Ray picks loopback addresses only when told it is not part of a cluster, a
    setting it reads from the environment when imported, so both are set."""
    var = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"
    saved_env = os.environ.get(var)
    constants: Any = getattr(getattr(ray, "_private", None), "ray_constants", None)
    saved_flag = getattr(constants, "ENABLE_RAY_CLUSTER", None)
    os.environ[var] = "0"
    if saved_flag is not None:
        constants.ENABLE_RAY_CLUSTER = False
    try:
        ray.init(num_cpus=_LOCAL_CPU_SLOTS, include_dashboard=False, _node_ip_address="127.0.0.1")
    finally:
        if saved_env is None:
            os.environ.pop(var, None)
        else:
            os.environ[var] = saved_env
        if saved_flag is not None:
            constants.ENABLE_RAY_CLUSTER = saved_flag


def _acquire_runtime(address, connect_timeout):
    """Connects this process to Ray; returns the address of the runtime the class
    started when the caller now shares it (release it with _release_runtime), else None."""
    with _runtime_lock:
        if ray.is_initialized():
            if address is not None:
                raise RuntimeError("Ray is already initialised in this process; pass address=None to use its cluster")
            current = _gcs_address()
            if _runtime.users > 0 and _runtime.address == current:
                _runtime.users += 1
                return current
            return None
        if address is None:
            _start_local_runtime()
            _runtime.address, _runtime.users = _gcs_address(), 1
            return _runtime.address
    _check_reachable(address, connect_timeout)
    ray.init(address=address)
    return None


def _release_runtime(address):
    """One user less of the runtime the class started at `address`; the last one stops it."""
    with _runtime_lock:
        if address is None or address != _runtime.address or _runtime.users == 0:
            return  # not ours, or already stopped (by someone else too)
        _runtime.users -= 1
        if _runtime.users > 0:
            return
        _runtime.address = None
        if ray.is_initialized() and _gcs_address() == address:
            ray.shutdown()


def _check_reachable(address, timeout):
    """Fails fast for a host:port nothing listens on (Ray itself would retry for minutes)."""
    target = address.split("://", 1)[-1]
    host, sep, port = target.rpartition(":")
    if not sep or not port.isdigit():
        return  # "auto", "local" and the like: Ray resolves and reports those itself
    try:
        socket.create_connection((host.strip("[]"), int(port)), timeout=timeout).close()
    except OSError as err:
        raise ConnectionError(f"cannot reach the Ray cluster at {address!r}: {err}") from None


# -- results and failures ----------------------------------------------------------------------------


def _unwrap(err):
    """The exception a replica raised, as a local call would have raised it."""
    cause = getattr(err, "cause", None)
    return cause if isinstance(cause, BaseException) else err


def _is_loss(err):
    """A failure of the replica's process or node, not an error of the engine."""
    return isinstance(err, _ray_errors.RayError) and not isinstance(err, _ray_errors.RayTaskError)


def _killed_for_memory(err):
    text = str(err)
    return (isinstance(err, _ray_errors.OutOfMemoryError) or "low on memory" in text
            or "out of memory" in text.lower())


def _settle(refs):
    """Waits for the results of `refs` and drops them, errors included, so that a failed
    call leaves no work behind and Ray reports no error as unhandled."""
    for ref in refs:
        try:
            ray.get(ref)
        except Exception:  # noqa: BLE001 - the call already failed for a reason of its own
            pass


def _kill(actor):
    try:
        ray.kill(actor)
    except Exception:  # noqa: BLE001 - already gone, or the runtime is
        pass


def _own(a):
    """Arrays read from the object store are read-only views; hand out owned copies."""
    return a if a is None or a.flags.writeable else a.copy()


def _concat(parts):
    if len(parts) == 1:
        return {k: _own(v) for k, v in parts[0].items()}
    with_features = [p["edge_features"] is not None for p in parts]
    if any(with_features) and not all(with_features):
        raise RuntimeError("replicas disagree on edge features; their windows have diverged")
    return {
        "nodes": np.concatenate([p["nodes"] for p in parts]),
        "timestamps": np.concatenate([p["timestamps"] for p in parts]),
        "walk_lens": np.concatenate([p["walk_lens"] for p in parts]),
        "edge_features": np.concatenate([p["edge_features"] for p in parts]) if all(with_features) else None,
    }


def _row_ranges(n, parts):
    """Contiguous [lo, hi) ranges covering 0..n, at most `parts` of them, none empty (one (0, 0) for n = 0)."""
    k = max(1, min(parts, n))
    cuts = [n * i // k for i in range(k + 1)]
    return list(zip(cuts[:-1], cuts[1:]))


def _gigabytes(n):
    return f"{n / 1e9:.1f} GB"


class _State:
    """What closing an instance needs, shared with its finalizer."""

    def __init__(self):
        self.replicas = []
        self.runtime = None  # address of the class's runtime this instance shares
        self.closed = False


def _shut(state):
    state.closed = True
    replicas, state.replicas = state.replicas, []
    if ray is not None and ray.is_initialized():
        for a in replicas:
            _kill(a)
    runtime, state.runtime = state.runtime, None
    _release_runtime(runtime)


class DistributedStrellis:
    """A Strellis whose window is replicated on ``num_workers`` Ray actors.

    ``address`` None uses the Ray runtime this process is connected to, or starts
    a local one that listens on loopback only and is shared by the instances of
    this process; otherwise it names a running cluster ("host:port",
    "ray://host:port" or "auto"). The keyword arguments after it are those of
    :class:`~strellis.Strellis`. ``replica_options`` are Ray actor options for
    each replica (default ``{"num_cpus": 1}``; ``{"num_gpus": 1}`` for GPU
    replicas). Each replica must be placed within ``ready_timeout`` seconds.
    """

    def __init__(self, num_workers=2, address=None, *, is_directed, use_gpu=False, max_time_capacity=-1,
                 enable_node2vec=False, node2vec_p=1.0, node2vec_q=1.0, timescale_bound=1.0,
                 replica_options=None, ready_timeout=120.0, connect_timeout=10.0):
        self._state = _State()
        self._lost = False
        if ray is None:
            raise ImportError("strellis.distributed needs Ray: pip install 'strellis[distributed]'")
        if isinstance(num_workers, bool) or not isinstance(num_workers, int) or num_workers < 1:
            raise ValueError(f"num_workers must be a positive int, got {num_workers!r}")
        self._ctor = dict(is_directed=is_directed, use_gpu=use_gpu, max_time_capacity=max_time_capacity,
                          enable_node2vec=enable_node2vec, node2vec_p=node2vec_p, node2vec_q=node2vec_q,
                          timescale_bound=timescale_bound)
        Strellis(**self._ctor)  # the argument errors of a local instance, before any cluster work
        self._options = {"num_cpus": 1, "scheduling_strategy": "SPREAD"}
        self._options.update(replica_options or {})
        self._ready_timeout = ready_timeout

        self._state.runtime = _acquire_runtime(address, connect_timeout)
        self._finalizer = weakref.finalize(self, _shut, self._state)
        self._address = _gcs_address()
        self._node = _node_id()
        actors = [self._spawn(None) for _ in range(num_workers)]
        try:
            self._placement = self._wait_ready(actors)
        except BaseException:
            for a in actors:
                _kill(a)
            self._finalizer()
            raise
        self._state.replicas[:] = actors

    # -- lifecycle -------------------------------------------------------------------------------

    @property
    def _replicas(self):
        return self._state.replicas

    @property
    def num_workers(self):
        return len(self._replicas)

    @property
    def closed(self):
        return self._state.closed

    def close(self):
        """Stops the replicas, and the local Ray runtime the class started once no other
        instance uses it. Every later call raises ReplicasLostError."""
        self._finalizer()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        args = ", ".join(f"{k}={v!r}" for k, v in self._ctor.items())
        return f"DistributedStrellis(num_workers={self.num_workers}, {args}){' (closed)' if self.closed else ''}"

    # -- the Strellis API --------------------------------------------------------------------------

    def add_edges(self, sources, targets, timestamps, features=None):
        """Adds a batch to every replica; the batch is checked and converted here, as one
        Strellis does, and enters the object store once."""
        self._check_alive()
        batch = ray.put(Strellis._convert_batch(sources, targets, timestamps, features))
        self._broadcast("add_edges", batch)

    def clear(self):
        self._check_alive()
        self._broadcast("call", "clear")

    def get_walks(self, max_walk_len=10, num_walks_per_node=1, walk_bias="Uniform", direction="Forward",
                  start_bias="Uniform", kernel_mode="NodeGrouped", seed=0, shuffle_walks=True, padding_value=-1):
        return self._walk("get_walks", None, locals())

    def get_walks_for_last_batch(self, max_walk_len=10, num_walks_per_node=1, walk_bias="Uniform",
                                 direction="Forward", start_bias="Uniform", kernel_mode="NodeGrouped", seed=0,
                                 shuffle_walks=True, padding_value=-1):
        return self._walk("get_walks_for_last_batch", None, locals())

    def get_walks_global(self, num_walks_total, max_walk_len=10, walk_bias="Uniform", direction="Forward",
                         start_bias="Uniform", kernel_mode="NodeGrouped", seed=0, shuffle_walks=True,
                         padding_value=-1):
        return self._walk("get_walks_global", None, locals())

    def get_walks_for_nodes(self, node_ids, max_walk_len=10, walk_bias="Uniform", direction="Forward",
                            start_bias="Uniform", kernel_mode="NodeGrouped", seed=0, shuffle_walks=True,
                            padding_value=-1):
        kwargs = locals()
        return self._walk("get_walks_for_nodes", kwargs.pop("node_ids"), kwargs)

    def get_edges(self):
        return {k: _own(v) for k, v in self._ask_one("call", "get_edges").items()}

    def get_node_ids(self):
        return _own(self._ask_one("call", "get_node_ids"))

    def edge_count(self):
        return self._ask_one("call", "edge_count")

    def node_count(self):
        return self._ask_one("call", "node_count")

    @property
    def feature_dim(self):
        return self._ask_one("attr", "feature_dim")

    @property
    def last_batch_sources(self):
        return _own(self._ask_one("attr", "last_batch_sources"))

    @property
    def last_batch_targets(self):
        return _own(self._ask_one("attr", "last_batch_targets"))

    @property
    def is_directed(self):
        self._check_alive()
        return bool(self._ctor["is_directed"])

    @property
    def use_gpu(self):
        self._check_alive()
        return bool(self._ctor["use_gpu"])

    @property
    def max_time_capacity(self):
        self._check_alive()
        return int(self._ctor["max_time_capacity"])

    @property
    def enable_node2vec(self):
        self._check_alive()
        return bool(self._ctor["enable_node2vec"])

    # -- replicas and their losses -----------------------------------------------------------------

    def _spawn(self, state):
        return _replica_actor().options(**self._options).remote(self._ctor, state)

    def _wait_ready(self, actors):
        """Each actor's (pid, node, node memory) once it runs."""
        try:
            return ray.get([a.placement.remote() for a in actors], timeout=self._ready_timeout)
        except _ray_errors.GetTimeoutError:
            raise RuntimeError(
                f"could not place {len(actors)} Strellis replica(s) on the Ray cluster within "
                f"{self._ready_timeout} s; does it have the free resources {self._options}?") from None

    def _check_alive(self):
        """Refuses every call once the window is gone, without touching Ray."""
        if self._state.closed:
            raise ReplicasLostError(
                "this DistributedStrellis was closed; create a new instance and ingest the stream again")
        if not self._lost and not (ray.is_initialized() and _gcs_address() == self._address):
            self._lost = True  # the runtime was shut down under this instance
        if self._lost:
            raise ReplicasLostError(
                "every replica of this DistributedStrellis was lost (or its Ray runtime was shut down); its window "
                "cannot be rebuilt: create a new instance and ingest the stream again")

    def _all_lost(self):
        self._lost = True
        self._check_alive()

    def _alive(self, i):
        try:
            ray.get(self._replicas[i].pid.remote())
            return True
        except _ray_errors.RayError:
            return False

    def _rebuild(self, lost):
        """Replaces the replicas at indices `lost` by copies of a surviving replica's window."""
        lost = set(lost)
        for i in lost:
            _kill(self._replicas[i])
        for _ in range(3 * len(self._replicas)):
            if not lost:
                return
            survivors = [i for i in range(len(self._replicas)) if i not in lost]
            if not survivors:
                self._all_lost()
            source = survivors[0]
            state = self._replicas[source].window_state.remote()
            for i in sorted(lost):
                fresh = self._spawn(state)
                try:
                    (placement,) = self._wait_ready([fresh])
                except _ray_errors.RayError:
                    _kill(fresh)
                    if not self._alive(source):
                        lost.add(source)
                        break  # take the window from another survivor
                    raise
                self._replicas[i] = fresh
                self._placement[i] = placement
                lost.discard(i)
        if lost:
            raise RuntimeError("replicas keep dying while being rebuilt; giving up")

    def _broadcast(self, method, *args):
        """Runs one call on every replica and keeps them identical: a replica lost on the
        way, or one that failed where others succeeded, is rebuilt from one that made
        the call. A failure every live replica shares is raised."""
        refs = [getattr(r, method).remote(*args) for r in self._replicas]
        done, failed, lost = [], [], set()
        for i, ref in enumerate(refs):
            try:
                done.append((i, ray.get(ref)))
            except _ray_errors.RayTaskError as err:
                failed.append((i, err))
            except _ray_errors.RayError as err:
                if not _is_loss(err):
                    raise
                lost.add(i)
        if not done and not failed:
            self._all_lost()
        if done:
            lost.update(i for i, _ in failed)
        if lost:
            self._rebuild(lost)
        if not done:
            raise _unwrap(failed[0][1]) from None
        return done[0][1]

    def _ask_one(self, method, *args):
        """One replica's answer to a query (they all hold the same window)."""
        for _ in range(len(self._replicas) + 1):
            self._check_alive()
            try:
                return ray.get(getattr(self._replicas[0], method).remote(*args))
            except _ray_errors.RayTaskError as err:
                raise _unwrap(err) from None
            except _ray_errors.RayError as err:
                if not _is_loss(err):
                    raise
                self._rebuild({0})
        raise RuntimeError("replicas keep dying; giving up")

    def _check_memory(self, n, max_walk_len, feature_dim, ranges):
        """Refuses a request whose output would not fit where it is held, before any replica walks."""
        # The parts are concatenated in this process: the whole must fit here, as in one process.
        Strellis._check_walk_memory(n, max_walk_len, feature_dim)
        # The replicas of one node share its memory, with this process when it runs there.
        need: dict[object, float] = {}
        share_count: dict[object, int] = {}
        memory: dict[object, int] = {}
        for (lo, hi), (_, node, node_memory) in zip(ranges, self._placement):
            need[node] = need.get(node, 0.0) + Strellis._walk_memory_bytes(hi - lo, max_walk_len, feature_dim)
            share_count[node] = share_count.get(node, 0) + 1
            memory[node] = node_memory
        if self._node in need:
            need[self._node] += Strellis._walk_memory_bytes(n, max_walk_len, feature_dim)
        for node, bytes_needed in need.items():
            if bytes_needed > memory[node]:
                here = " and this process" if node == self._node else ""
                raise MemoryError(
                    f"walk request: {n} walks of max_walk_len {max_walk_len} need about {_gigabytes(bytes_needed)} "
                    f"on one node ({share_count[node]} replica(s){here}), more than its memory "
                    f"({_gigabytes(memory[node])}); ask for fewer or shorter walks, or split the request")

    def _out_of_memory(self, n, max_walk_len):
        return MemoryError(
            f"walk request: a replica ran out of memory walking its share of {n} walks of max_walk_len "
            f"{max_walk_len} and was rebuilt; ask for fewer or shorter walks, or split the request")

    def _walk(self, request, node_ids, kwargs):
        self._check_alive()
        kwargs = {k: v for k, v in kwargs.items() if k != "self"}
        # Refused here as one Strellis refuses it, before anything is sent.
        node_ids = Strellis._check_walk_request(request, node_ids, **kwargs)
        node_ref = None if node_ids is None else ray.put(node_ids)
        max_walk_len = kwargs["max_walk_len"]

        # The start list is built, shuffled and its seed resolved once, by one replica.
        parts = len(self._replicas)
        for _ in range(parts + 1):
            refs = self._replicas[0].walk_starts.options(num_returns=parts + 3).remote(
                request, node_ref, kwargs, parts)
            slices = refs[3:]
            try:
                seed, n, dim = ray.get(refs[:3])
                break
            except _ray_errors.RayTaskError as err:
                _settle(refs)
                raise _unwrap(err) from None
            except _ray_errors.RayError as err:
                if not _is_loss(err):
                    raise
                _settle(refs)
                self._rebuild({0})
                if _killed_for_memory(err):
                    raise self._out_of_memory(0, max_walk_len) from None
            self._check_alive()
        else:
            raise RuntimeError("replicas keep dying; giving up")

        ranges = _row_ranges(n, parts)
        self._check_memory(n, max_walk_len, dim, ranges)
        row_kwargs = {k: kwargs[k] for k in _ROW_KEYS}
        results = [None] * len(ranges)
        for _ in range(3 * parts + 1):
            todo = [j for j, r in enumerate(results) if r is None]
            if not todo:
                return _concat(results)
            # Range j goes to replica j; a rebuilt replica takes its range again.
            refs = {j: self._replicas[j].walk_rows.remote(slices[j], ranges[j][0], seed, row_kwargs) for j in todo}
            lost, failure, for_memory = set(), None, False
            for j, ref in refs.items():
                try:
                    results[j] = ray.get(ref)
                except _ray_errors.RayTaskError as err:
                    failure = failure or err  # the other parts are awaited, then it is raised
                except _ray_errors.RayError as err:
                    if not _is_loss(err):
                        raise
                    lost.add(j)
                    for_memory = for_memory or _killed_for_memory(err)
            if lost:
                self._rebuild(lost)
            if failure is not None:
                raise _unwrap(failure) from None
            if for_memory:
                # The request itself made a replica run out of memory: another try would too.
                raise self._out_of_memory(n, max_walk_len)
        raise RuntimeError("replicas keep dying; giving up")
