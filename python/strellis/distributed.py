"""The same walks from a cluster, on Ray.

:class:`DistributedStrellis` keeps one :class:`~strellis.Strellis` replica of
the window in each of ``num_workers`` Ray actors. A batch is put once into
Ray's object store and ingested by every replica; a walk request has its start
list prepared (and shuffled) once, is split into contiguous row ranges, one
per replica, and the parts come back concatenated in row order. Walk row w
depends only on the request's seed, w and its start entry, so the result is
exactly the one a single :class:`~strellis.Strellis` gives for the same batches
and request.

A replica whose process dies is rebuilt from a surviving replica's window and
the call that met the loss completes as if nothing had happened; when every
replica is lost, calls raise :class:`ReplicasLostError`.

Needs Ray: ``pip install 'strellis[distributed]'``.
"""

import os
import socket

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


class ReplicasLostError(RuntimeError):
    """Every replica was lost: no window is left to rebuild one from."""


class _Replica:
    """One Ray actor: a Strellis replica of the window."""

    def __init__(self, ctor, state=None):
        from strellis import Strellis as _Strellis

        self._g = _Strellis(**ctor)
        if state is not None:
            self._g._restore_window(**state)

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
        """The seed, the row count and the start list cut into `parts` row ranges, each
        its own object, so that a worker fetches only the rows it walks."""
        starts, seed = self._g._walk_starts(request, node_ids, **kwargs)
        ranges = _row_ranges(len(starts), parts)
        slices = [starts[lo:hi] for lo, hi in ranges] + [starts[:0]] * (parts - len(ranges))
        return (seed, len(starts), *slices)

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


def _unwrap(err):
    """The exception a replica raised, as a local call would have raised it."""
    cause = getattr(err, "cause", None)
    return cause if isinstance(cause, BaseException) else err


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


class DistributedStrellis:
    """A Strellis whose window is replicated on ``num_workers`` Ray actors.

    ``address`` None uses the Ray runtime this process is connected to, or starts
    a local one; otherwise it names a running cluster ("host:port", "ray://host:port"
    or "auto"). The keyword arguments after it are those of :class:`~strellis.Strellis`.
    ``replica_options`` are Ray actor options for each replica (default
    ``{"num_cpus": 1}``; ``{"num_gpus": 1}`` for GPU replicas). Each replica must
    be placed within ``ready_timeout`` seconds.
    """

    def __init__(self, num_workers=2, address=None, *, is_directed, use_gpu=False, max_time_capacity=-1,
                 enable_node2vec=False, node2vec_p=1.0, node2vec_q=1.0, timescale_bound=1.0,
                 replica_options=None, ready_timeout=120.0, connect_timeout=10.0):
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
        self._replicas = []
        self._lost = False

        self._started_runtime = False
        if ray.is_initialized():
            if address is not None:
                raise RuntimeError("Ray is already initialised in this process; pass address=None to use its cluster")
        elif address is None:
            # A runtime of our own serves this machine only: keep it on loopback.
            ray.init(num_cpus=max(num_workers, os.cpu_count() or 1), include_dashboard=False,
                     _node_ip_address="127.0.0.1")
            self._started_runtime = True
        else:
            _check_reachable(address, connect_timeout)
            ray.init(address=address)

        actors = [self._spawn(None) for _ in range(num_workers)]
        try:
            self._wait_ready(actors)
        except BaseException:
            for a in actors:
                ray.kill(a)
            raise
        self._replicas = actors

    # -- lifecycle -------------------------------------------------------------------------------

    @property
    def num_workers(self):
        return len(self._replicas)

    def close(self):
        """Stops the replicas (and the local Ray runtime if this instance started it)."""
        for a in self._replicas:
            try:
                ray.kill(a)
            except Exception:  # already gone
                pass
        self._replicas = []
        self._lost = True
        if self._started_runtime and ray.is_initialized():
            ray.shutdown()
        self._started_runtime = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"DistributedStrellis(num_workers={self.num_workers}, {', '.join(f'{k}={v!r}' for k, v in self._ctor.items())})"

    # -- the Strellis API --------------------------------------------------------------------------

    def add_edges(self, sources, targets, timestamps, features=None):
        """Adds a batch to every replica; the batch enters the object store once."""
        batch = ray.put((sources, targets, timestamps, features))
        self._broadcast("add_edges", batch)

    def clear(self):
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
        return bool(self._ctor["is_directed"])

    @property
    def use_gpu(self):
        return bool(self._ctor["use_gpu"])

    @property
    def max_time_capacity(self):
        return int(self._ctor["max_time_capacity"])

    @property
    def enable_node2vec(self):
        return bool(self._ctor["enable_node2vec"])

    # -- replicas and their losses -----------------------------------------------------------------

    def _spawn(self, state):
        return _replica_actor().options(**self._options).remote(self._ctor, state)

    def _wait_ready(self, actors):
        try:
            ray.get([a.pid.remote() for a in actors], timeout=self._ready_timeout)
        except _ray_errors.GetTimeoutError:
            raise RuntimeError(
                f"could not place {len(actors)} Strellis replica(s) on the Ray cluster within "
                f"{self._ready_timeout} s; does it have the free resources {self._options}?") from None

    def _check_alive(self):
        if self._lost:
            raise ReplicasLostError(
                "every replica of this DistributedStrellis was lost (or it was closed); its window cannot be "
                "rebuilt: create a new instance and ingest the stream again")

    def _all_lost(self):
        self._lost = True
        self._check_alive()

    def _alive(self, i):
        try:
            ray.get(self._replicas[i].pid.remote())
            return True
        except _ray_errors.RayActorError:
            return False

    def _rebuild(self, lost):
        """Replaces the replicas at indices `lost` by copies of a surviving replica's window."""
        lost = set(lost)
        for i in lost:
            ray.kill(self._replicas[i])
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
                    self._wait_ready([fresh])
                except _ray_errors.RayError:
                    ray.kill(fresh)
                    if not self._alive(source):
                        lost.add(source)
                        break  # take the window from another survivor
                    raise
                self._replicas[i] = fresh
                lost.discard(i)
        if lost:
            raise RuntimeError("replicas keep dying while being rebuilt; giving up")

    def _broadcast(self, method, *args):
        """Runs one call on every replica and keeps them identical: a replica lost on the
        way, or one that failed where others succeeded, is rebuilt from one that made
        the call. A failure every live replica shares is raised."""
        self._check_alive()
        refs = [getattr(r, method).remote(*args) for r in self._replicas]
        done, failed, lost = [], [], set()
        for i, ref in enumerate(refs):
            try:
                done.append((i, ray.get(ref)))
            except _ray_errors.RayActorError:
                lost.add(i)
            except _ray_errors.RayTaskError as err:
                failed.append((i, err))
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
            except _ray_errors.RayActorError:
                self._rebuild({0})
            except _ray_errors.RayTaskError as err:
                raise _unwrap(err) from None
        raise RuntimeError("replicas keep dying; giving up")

    def _walk(self, request, node_ids, kwargs):
        self._check_alive()
        kwargs = {k: v for k, v in kwargs.items() if k != "self"}
        node_ref = None if node_ids is None else ray.put(node_ids)
        # The start list is built, shuffled and its seed resolved once, by one replica.
        parts = len(self._replicas)
        for _ in range(parts + 1):
            seed, n, *slices = self._replicas[0].walk_starts.options(num_returns=parts + 2).remote(
                request, node_ref, kwargs, parts)
            try:
                seed, n = ray.get([seed, n])
                break
            except _ray_errors.RayActorError:
                self._rebuild({0})
            except _ray_errors.RayTaskError as err:
                raise _unwrap(err) from None
            self._check_alive()
        else:
            raise RuntimeError("replicas keep dying; giving up")

        row_kwargs = {k: kwargs[k] for k in _ROW_KEYS}
        ranges = _row_ranges(n, parts)
        results = [None] * len(ranges)
        for _ in range(3 * parts + 1):
            todo = [j for j, r in enumerate(results) if r is None]
            if not todo:
                return _concat(results)
            # Range j goes to replica j; a rebuilt replica takes its range again.
            refs = {j: self._replicas[j].walk_rows.remote(slices[j], ranges[j][0], seed, row_kwargs) for j in todo}
            lost = set()
            for j, ref in refs.items():
                try:
                    results[j] = ray.get(ref)
                except _ray_errors.RayActorError:
                    lost.add(j)
                except _ray_errors.RayTaskError as err:
                    raise _unwrap(err) from None
            if lost:
                self._rebuild(lost)
        raise RuntimeError("replicas keep dying; giving up")
