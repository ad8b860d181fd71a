"""Many books on a Dask cluster of worker processes: the same results as a
serial loop in this process."""

import functools
import random

import pytest

import put_risk

distributed = pytest.importorskip("distributed")
dask_bag = pytest.importorskip("dask.bag")


def generated_books(count, seed=2026):
    """Books of one to five legs: puts and calls, bought and written, at
    strikes around the spot, expiring at the horizon or up to two years
    later, and stock; on markets of several vols, rates and dividends."""
    draw = random.Random(seed)
    books = []
    for _ in range(count):
        horizon = draw.choice([10 / 252, 0.25, 0.5])
        legs = []
        for _ in range(draw.randint(1, 5)):
            kind = draw.choice(["put", "call", "call", "put", "stock"])
            quantity = draw.choice([-3, -2, -1, -0.5, 0.5, 1, 2])
            if kind == "stock":
                legs.append({"type": "stock", "quantity": quantity})
            else:
                legs.append({"type": kind, "strike": draw.uniform(60, 150),
                             "expiry": horizon + draw.choice([0, 0.25, 1, 2]),
                             "quantity": quantity})
        books.append({"rate": draw.uniform(-0.01, 0.06), "horizon": horizon,
                      "underlyings": [{"name": "S", "spot": 100,
                                       "drift": draw.uniform(-0.05, 0.15),
                                       "vol": draw.uniform(0.05, 0.6),
                                       "dividend": draw.choice([0, 0.02])}],
                      "legs": legs})
    return books


def test_a_local_cluster_gives_the_serial_results():
    books = generated_books(3000)
    evaluate = functools.partial(put_risk.evaluate, levels=(0.99, 0.999),
                                 methods=("exact", "delta_gamma"))
    serial = [evaluate(book) for book in books]
    with distributed.LocalCluster(n_workers=3, threads_per_worker=2, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        workers = client.run(lambda: __import__("os").getpid())
        assert len(set(workers.values())) == 3
        spread = dask_bag.from_sequence(books, npartitions=24).map(evaluate).compute()
    assert spread == serial
    # The books are of every kind: some with a two-sided tail, some monotone.
    assert all(result["quantile"] is not None for results in serial for result in results)
