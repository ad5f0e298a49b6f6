"""Decoding from Python threads: the codec runs without the GIL, so two threads take about half
the wall time of one for the same work.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_threads.py [--streams N] [--size S] [--repeat R]

Each decode uses one codec thread (threads=1), so any speed-up comes from the Python threads
running the codec at the same time. Also times reader windows when the library has the reader.
"""

import argparse
import statistics
import threading
import time

import numpy as np

import korvanta


def picture(size, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[:size, :size]
    base = np.stack([(x + y) % 200, (x * 2) % 180, (y * 3) % 220], -1)
    return (base + rng.integers(0, 24, base.shape)).astype(np.uint8)


def wall_time(work, items, threads):
    """Seconds to run work over items split across the given number of Python threads."""
    parts = [items[n::threads] for n in range(threads)]
    pool = [threading.Thread(target=lambda part=part: [work(i) for i in part]) for part in parts]
    start = time.perf_counter()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return time.perf_counter() - start


def report(name, work, items, repeat):
    one = statistics.median(wall_time(work, items, 1) for _ in range(repeat))
    two = statistics.median(wall_time(work, items, 2) for _ in range(repeat))
    print(f"{name:<28} 1 thread {one:7.3f} s   2 threads {two:7.3f} s   2-thread time / 1-thread time {two / one:5.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--streams", type=int, default=8)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    streams = [korvanta.encode(picture(a.size, n), ratio=4, threads=1) for n in range(a.streams)]
    report("decode", lambda s: korvanta.decode(s, threads=1), streams, a.repeat)
    images = [picture(a.size, n) for n in range(a.streams)]
    report("encode", lambda im: korvanta.encode(im, ratio=4, threads=1), images, a.repeat)
    if korvanta._korvanta.HAVE_READER:
        with korvanta.open(streams[0], cache_tiles=0) as r:
            windows = [(y, x) for y in range(0, a.size - 256, 128) for x in range(0, a.size - 256, 128)]
            report("reader windows (one reader)", lambda w: r[w[0]:w[0] + 256, w[1]:w[1] + 256], windows, a.repeat)


if __name__ == "__main__":
    main()
