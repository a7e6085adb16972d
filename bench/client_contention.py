"""How long a read and an update take through the reference client, and what
writers on one store cost each other: the figures docs/protocol.md gives.

    KAVRI_HELPER=build/release/kavri-secure-helper scripts/with-keyring.sh \
        python3 bench/client_contention.py [WRITERS [INCREMENTS [BACKOFF,...]]]

Every run has a throwaway home. Prints the median and the slowest of 50 reads
and of 50 updates one after another; then, for each first backoff bound in
seconds (by default 0, that is none, and 0.05, the client's), WRITERS threads
(8) each incrementing a counter INCREMENTS times (25) through the revision
loop: the time, the conflicts per stored update and the attempts an update
took; last, the same number of updates one after another."""

import concurrent.futures
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "clients/python"))
import kavri_helper as kh  # noqa: E402


def fresh_helper(home):
    shutil.rmtree(home, ignore_errors=True)
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "XDG_DATA_HOME"}
    env["HOME"] = str(home)
    return kh.Helper(os.path.abspath(os.environ["KAVRI_HELPER"]), env=env)


def timed(action, times=50):
    spans = []
    for _ in range(times):
        start = time.perf_counter()
        action()
        spans.append(time.perf_counter() - start)
    return f"median {statistics.median(spans) * 1000:.1f} ms, slowest {max(spans) * 1000:.1f} ms"


class Counting(kh.Helper):
    """Counts the conflicts its compare-and-swaps meet."""

    conflicts = 0

    def compare_and_swap(self, expected_revision, state):
        try:
            return super().compare_and_swap(expected_revision, state)
        except kh.ReloadAndRetry:
            Counting.conflicts += 1
            raise


def contention(home, writers, increments, backoff):
    base = fresh_helper(home)
    helper = Counting(base.path, env=base.env)
    Counting.conflicts = 0
    attempts = []  # per stored update, how many tries it took

    def increment(_):
        for _ in range(increments):
            tries = [0]

            def change(state):
                tries[0] += 1
                return {**state, "counter": state.get("counter", 0) + 1}

            helper.update(change, attempts=1000, backoff=backoff)
            attempts.append(tries[0])

    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(writers) as pool:
        list(pool.map(increment, range(writers)))
    spent = time.perf_counter() - start
    assert helper.read_state()["counter"] == writers * increments
    return (f"{spent:.1f} s, {Counting.conflicts / (writers * increments):.2f} conflicts per stored update, "
            f"at most {max(attempts)} attempts, {sum(a > 8 for a in attempts)} updates needed more than 8")


def main():
    writers = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    increments = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    backoffs = [float(b) for b in (sys.argv[3] if len(sys.argv) > 3 else "0,0.05").split(",")]
    home = pathlib.Path(tempfile.mkdtemp(prefix="kavri-bench.")) / "home"
    try:
        helper = fresh_helper(home)
        helper.compare_and_swap(0, {"schemaVersion": 1, "connections": {"home": {"host": "example.org"}}})
        print("read:", timed(helper.read_state))
        revision = [1]

        def update():
            revision[0] = helper.compare_and_swap(revision[0], {"schemaVersion": 1})["revision"]

        print("update:", timed(update))
        for backoff in backoffs:
            print(f"{writers} writers x {increments} increments, backoff from {backoff * 1000:.0f} ms:",
                  contention(home, writers, increments, backoff))
        start = time.perf_counter()
        contention(home, 1, writers * increments, 0)
        print(f"the same {writers * increments} updates one after another: {time.perf_counter() - start:.1f} s")
    finally:
        shutil.rmtree(home.parent)


if __name__ == "__main__":
    main()
