"""Compress (or decompress) a tree of images on a Dask cluster, one task per file.

    python3 -m korvanta.batch SRC_DIR DST_DIR [--ratio R | --quality Q | --target-psnr D] [--drop-alpha]
                              [--scheduler ADDRESS] [--workers N] [--report F] [--decompress [--format F]]

BMP, TIFF and GeoTIFF files under SRC_DIR (and PNG, JPEG and PNM files where the library has its
image import) become .cmp files at the same place under DST_DIR (with --decompress, .cmp files
become images again, in the format they were made from or the one --format names). Outputs that
are already complete, valid and newer than their source are skipped, so a rerun after a crash
finishes the rest. Exit status 1 when any file failed.
"""

from __future__ import annotations

import argparse
import json
import os
import struct
import sys
import time
from dataclasses import asdict, dataclass, field
from typing import Iterable, List, Optional

IMAGE_SUFFIXES = (".bmp", ".tif", ".tiff")
COMPRESSED_SUFFIX = ".cmp"
FILE_MAGIC = 0x4D43
FILE_HEADER_SIZE = 112
SOURCE_SUFFIX = {0x4D42: ".bmp", 42: ".tif", 129: ".tif"}
FORMAT_SUFFIX = {"png": ".png", "tiff": ".tif", "bmp": ".bmp"}


@dataclass
class Job:
    src: str
    dst: str
    rel: str


@dataclass
class Outcome:
    rel: str
    status: str  # "done", "skipped" or "failed"
    bytes_in: int = 0
    bytes_out: int = 0
    reason: str = ""
    seconds: float = 0.0


@dataclass
class Summary:
    files: int = 0
    done: int = 0
    skipped: int = 0
    failed: int = 0
    bytes_in: int = 0
    bytes_out: int = 0
    seconds: float = 0.0
    failures: List[dict] = field(default_factory=list)

    @property
    def ratio(self) -> float:
        return self.bytes_in / self.bytes_out if self.bytes_out else 0.0


# ---------------------------------------------------------------------------- the tree

def _wanted(name: str, decompress: bool) -> bool:
    from korvanta import IMPORT_SUFFIXES

    lower = name.lower()
    return lower.endswith(COMPRESSED_SUFFIX) if decompress else lower.endswith(IMAGE_SUFFIXES + IMPORT_SUFFIXES)


def source_suffix(path: str) -> str:
    """Image suffix for a compressed file, from the source format in its header."""
    with open(path, "rb") as f:
        head = f.read(4)
    if len(head) == 4:
        magic, fmt = struct.unpack("<HH", head)
        if magic == FILE_MAGIC and fmt in SOURCE_SUFFIX:
            return SOURCE_SUFFIX[fmt]
    return ".img"


def find_jobs(src_dir: str, dst_dir: str, decompress: bool, format: Optional[str] = None) -> List[Job]:
    """One job per wanted file, mirrored under dst_dir; names that would clash keep their suffix.
    Decompressed images are named for format, else for the format they were made from."""
    jobs: List[Job] = []
    taken = set()
    for root, dirs, files in os.walk(src_dir):
        dirs.sort()
        for name in sorted(files):
            if not _wanted(name, decompress):
                continue
            src = os.path.join(root, name)
            rel = os.path.relpath(src, src_dir)
            stem = os.path.splitext(rel)[0]
            if not decompress:
                suffix = COMPRESSED_SUFFIX
            else:
                suffix = FORMAT_SUFFIX[format] if format else source_suffix(src)
            out = stem + suffix
            if out in taken:
                out = rel + suffix
            taken.add(out)
            jobs.append(Job(src, os.path.join(dst_dir, out), rel))
    return jobs


# ---------------------------------------------------------------------------- one file

def compressed_file_complete(path: str, setting: dict) -> bool:
    """True when path is a whole compressed file made with this ratio or quality (any, for a PSNR target)."""
    try:
        with open(path, "rb") as f:
            head = f.read(FILE_HEADER_SIZE)
            size = os.fstat(f.fileno()).st_size
    except OSError:
        return False
    if len(head) < FILE_HEADER_SIZE:
        return False
    magic, fmt = struct.unpack_from("<HH", head, 0)
    bands, bpp = struct.unpack_from("<IB", head, 16)
    stored_value, mode, has_thumb = struct.unpack_from("<fII", head, 28)
    block_offset, block_size = struct.unpack_from("<IH", head, 72)
    tiles, = struct.unpack_from("<I", head, 88)
    thumb_h, thumb_w = struct.unpack_from("<II", head, 96)
    if magic != FILE_MAGIC or fmt not in SOURCE_SUFFIX or tiles == 0:
        return False
    if "target_psnr" not in setting:  # drop_alpha leaves no trace in the file
        quality_mode = "quality" in setting
        value = float(setting.get("quality", setting.get("ratio", 1.0)))
        if struct.pack("<f", value) != struct.pack("<f", stored_value) or bool(mode) != quality_mode:
            return False
    expected = block_offset + block_size
    if has_thumb:
        expected += thumb_h * thumb_w * (3 if bpp == 24 else 1)
    return block_offset >= FILE_HEADER_SIZE + 52 * tiles and size == expected


def _up_to_date(job: Job, decompress: bool, setting: dict) -> bool:
    try:
        if os.stat(job.dst).st_mtime_ns < os.stat(job.src).st_mtime_ns:
            return False
    except OSError:
        return False
    if decompress:
        # Outputs appear whole or not at all; a present, non-empty one is complete.
        return os.path.getsize(job.dst) > 0
    return compressed_file_complete(job.dst, setting)


def run_job(job: Job, decompress: bool, setting: dict, threads: int) -> Outcome:
    """Runs on a worker: one file, never raising for a bad file."""
    import korvanta

    start = time.monotonic()
    out = Outcome(job.rel, "done")
    try:
        out.bytes_in = os.path.getsize(job.src)
        if _up_to_date(job, decompress, setting):
            out.status = "skipped"
        else:
            os.makedirs(os.path.dirname(job.dst) or ".", exist_ok=True)
            if decompress:
                korvanta.decompress_file(job.src, job.dst, threads=threads, **setting)
            else:
                korvanta.compress_file(job.src, job.dst, threads=threads, **setting)
        out.bytes_out = os.path.getsize(job.dst)
    except (korvanta.KorvantaError, OSError, ValueError, NotImplementedError) as e:
        out.status, out.reason = "failed", str(e)
    out.seconds = time.monotonic() - start
    return out


# ---------------------------------------------------------------------------- the run

class ProgressBar:
    """A one-line bar on a terminal; silent elsewhere."""

    def __init__(self, total: int, stream=sys.stderr):
        self.total, self.stream, self.count = total, stream, 0
        self.enabled = hasattr(stream, "isatty") and stream.isatty() and total > 0

    def step(self, failed: int) -> None:
        self.count += 1
        if not self.enabled:
            return
        width = 30
        filled = width * self.count // self.total
        bad = f", {failed} failed" if failed else ""
        self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.count}/{self.total} files{bad}")
        if self.count == self.total:
            self.stream.write("\n")
        self.stream.flush()


def _client(scheduler: Optional[str], workers: Optional[int]):
    from distributed import Client, LocalCluster

    if scheduler:
        return Client(scheduler), None
    n = workers or os.cpu_count() or 1
    cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None)
    return Client(cluster), cluster


def run(jobs: List[Job], decompress: bool, setting: dict, scheduler: Optional[str] = None,
        workers: Optional[int] = None, threads: int = 1) -> List[Outcome]:
    """Every job as one task on the cluster; outcomes in job order."""
    from distributed import as_completed

    client, cluster = _client(scheduler, workers)
    try:
        futures = [client.submit(run_job, job, decompress, setting, threads, pure=False,
                                 key=f"korvanta-{n}-{os.path.basename(job.src)}-{time.time_ns()}")
                   for n, job in enumerate(jobs)]
        index = {f.key: n for n, f in enumerate(futures)}
        outcomes: List[Optional[Outcome]] = [None] * len(jobs)
        bar = ProgressBar(len(jobs))
        failed = 0
        for future in as_completed(futures):
            n = index[future.key]
            try:
                outcome = future.result()
            except Exception as e:  # the task itself was lost, e.g. its workers kept dying
                outcome = Outcome(jobs[n].rel, "failed", reason=f"task failed: {type(e).__name__}: {e}")
            outcomes[n] = outcome
            failed += outcome.status == "failed"
            bar.step(failed)
        return outcomes  # type: ignore[return-value]
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def summarise(outcomes: Iterable[Outcome], seconds: float) -> Summary:
    s = Summary(seconds=seconds)
    for o in outcomes:
        s.files += 1
        if o.status == "failed":
            s.failed += 1
            s.failures.append({"file": o.rel, "reason": o.reason})
            continue
        s.done += o.status == "done"
        s.skipped += o.status == "skipped"
        s.bytes_in += o.bytes_in
        s.bytes_out += o.bytes_out
    return s


def print_summary(s: Summary, decompress: bool, stream=sys.stdout) -> None:
    verb = "decompressed" if decompress else "compressed"
    p = lambda text: print(text, file=stream)  # noqa: E731
    p(f"files:     {s.files} ({s.done} {verb}, {s.skipped} already done, {s.failed} failed)")
    p(f"bytes:     {s.bytes_in} in, {s.bytes_out} out")
    if s.bytes_out:
        p(f"ratio:     {s.ratio:.2f}" if not decompress else f"ratio:     1:{s.bytes_out / max(s.bytes_in, 1):.2f}")
    p(f"time:      {s.seconds:.1f} s")
    for f in s.failures:
        p(f"failed:    {f['file']}: {f['reason']}")


def write_report(path: str, s: Summary, outcomes: List[Outcome], args: argparse.Namespace) -> None:
    report = {
        "source": os.path.abspath(args.src_dir), "target": os.path.abspath(args.dst_dir),
        "mode": "decompress" if args.decompress else "compress",
        "setting": args.setting,
        "summary": {k: v for k, v in asdict(s).items()}, "ratio": s.ratio,
        "results": [asdict(o) for o in outcomes],
    }
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(report, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def parse_args(argv: Optional[List[str]]) -> argparse.Namespace:
    ap = argparse.ArgumentParser(prog="korvanta-batch", description=__doc__.split("\n\n")[0])
    ap.add_argument("src_dir", metavar="SRC_DIR", help="folder walked for image files (.cmp with --decompress)")
    ap.add_argument("dst_dir", metavar="DST_DIR", help="folder receiving the mirrored outputs")
    setting = ap.add_mutually_exclusive_group()
    setting.add_argument("--ratio", type=float, help="compression ratio, at least 1 (default 1: lossless)")
    setting.add_argument("--quality", type=float, help="quality level 1..10 (10: lossless)")
    setting.add_argument("--target-psnr", type=float, metavar="D",
                         help="the smallest coding whose image reaches D dB PSNR (needs rate control)")
    ap.add_argument("--scheduler", metavar="ADDRESS", help="an existing Dask scheduler (default: a local cluster)")
    ap.add_argument("--workers", type=int, metavar="N", help="worker processes of the local cluster (default: cores)")
    ap.add_argument("--threads", type=int, default=1, metavar="N", help="coding threads per file (default 1)")
    ap.add_argument("--report", metavar="F", help="write a JSON report to F")
    ap.add_argument("--drop-alpha", action="store_true",
                    help="drop the alpha channel of imported images (default: such images fail)")
    ap.add_argument("--decompress", action="store_true", help="turn .cmp files back into images")
    ap.add_argument("--format", choices=sorted(FORMAT_SUFFIX),
                    help="with --decompress: write every image in this format (needs the image import)")
    args = ap.parse_args(argv)
    args.setting = {k: v for k, v in (("ratio", args.ratio), ("quality", args.quality),
                                      ("target_psnr", args.target_psnr)) if v is not None}
    if args.decompress and (args.setting or args.drop_alpha):
        ap.error("--decompress takes no --ratio, --quality, --target-psnr or --drop-alpha")
    if args.format and not args.decompress:
        ap.error("--format goes with --decompress")
    if args.drop_alpha:
        args.setting["drop_alpha"] = True
    if args.format:
        args.setting["format"] = args.format
    if args.workers is not None and args.workers < 1:
        ap.error("--workers must be at least 1")
    if not os.path.isdir(args.src_dir):
        ap.error(f"{args.src_dir}: not a folder")
    import korvanta
    if args.format and not korvanta.HAS_IMPORT:
        ap.error("--format needs the library's image import, which this build lacks")
    try:
        if args.target_psnr is not None:
            korvanta._target_psnr(args.target_psnr, None, None)
        else:
            korvanta._setting(args.ratio, args.quality)
    except (ValueError, NotImplementedError) as e:
        ap.error(str(e))
    return args


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(argv)
    start = time.monotonic()
    jobs = find_jobs(args.src_dir, args.dst_dir, args.decompress, args.format)
    try:
        outcomes = run(jobs, args.decompress, args.setting, args.scheduler, args.workers, args.threads) if jobs else []
    except (OSError, TimeoutError) as e:  # no cluster to run on
        print(f"korvanta-batch: cannot use the cluster: {e}", file=sys.stderr)
        return 1
    summary = summarise(outcomes, time.monotonic() - start)
    print_summary(summary, args.decompress)
    if args.report:
        write_report(args.report, summary, outcomes, args)
    return 1 if summary.failed else 0


if __name__ == "__main__":
    sys.exit(main())
