"""Model download: download_url against the plain requests streaming loop plus tarfile extraction.

    .venv-3.9/bin/python bench/fetch.py [--size-mib 100] [--rounds 7]

Builds an xz tar of about --size-mib MiB (a model directory of incompressible files, so the
archive is as large as its contents), serves it from a local HTTP server in its own process
and times, in alternating rounds: the plain loop (requests.get(stream=True), iter_content in
1 MiB chunks written to a file, tarfile.open("r:xz").extractall, the archive removed), the
kit's download_url, and the plain loop again. Prints the median of kit / plain (target within
1.10) with the noise band (plain / plain, the same calls measured twice), and the peak RSS of
one download by each side in a fresh process, against the archive size.
"""
import argparse
import http.server
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

MiB = 1048576
MODEL = "bench-model"


def build_archive(workdir, size_mib):
    path = os.path.join(workdir, MODEL + ".tar.xz")
    files = 10
    with tarfile.open(path, "w:xz", preset=0) as tar:
        info = tarfile.TarInfo(MODEL)
        info.type, info.mode = tarfile.DIRTYPE, 0o755
        tar.addfile(info)
        for i in range(files):
            data = os.urandom(size_mib * MiB // files)
            info = tarfile.TarInfo(f"{MODEL}/part{i}.bin")
            info.size = len(data)
            with tempfile.TemporaryFile() as f:
                f.write(data)
                f.seek(0)
                tar.addfile(info, f)
    return path


def start_server(directory):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                             "--directory", directory], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, f"http://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("storage server did not start")


def plain(url, base):
    """What a node program would write without the kit."""
    import requests

    os.makedirs(base, exist_ok=True)
    archive = os.path.join(base, url.rsplit("/", 1)[1].split("?")[0])
    with requests.get(url, stream=True, timeout=300) as reply:
        reply.raise_for_status()
        with open(archive, "wb") as f:
            for chunk in reply.iter_content(chunk_size=MiB):
                f.write(chunk)
    with tarfile.open(archive, "r:xz") as tar:
        tar.extractall(base)
    os.remove(archive)
    return os.path.join(base, MODEL)


def kit(url, base):
    from mirn_sdk.model import fetch

    fetch.BASE_MODEL_DIR = base
    return fetch.download_url(url)


def timed(side, url, scratch):
    base = tempfile.mkdtemp(dir=scratch)
    start = time.perf_counter()
    result = side(url, base)
    seconds = time.perf_counter() - start
    assert result == os.path.join(base, MODEL) and len(os.listdir(result)) == 10, result
    shutil.rmtree(base)
    return seconds


PEAK = """
import resource, sys, tempfile
sys.path.insert(0, {bench!r})
import fetch as bench
from mirn_sdk.model import fetch
base = tempfile.mkdtemp(dir={scratch!r})
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if {side!r} != "imports":
    getattr(bench, {side!r})({url!r}, base)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, before)
"""


def peak_rss_kib(side, url, scratch):
    code = PEAK.format(bench=os.path.dirname(os.path.abspath(__file__)), scratch=scratch, side=side, url=url)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    peak, _ = map(int, done.stdout.split())
    return peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    from mirn_sdk.logging import set_log_level

    set_log_level("WARNING")  # the progress lines are not what is measured
    workdir = tempfile.mkdtemp(prefix="bench-fetch-")
    try:
        print(f"building a {args.size_mib} MiB archive ...", flush=True)
        archive = build_archive(workdir, args.size_mib)
        size = os.path.getsize(archive)
        server, root = start_server(workdir)
        scratch = os.path.join(workdir, "scratch")
        os.makedirs(scratch)
        url = f"{root}/{MODEL}.tar.xz?X-Signature=bench"
        try:
            timed(plain, url, scratch)  # warm the page cache, the imports and the connection code
            timed(kit, url, scratch)
            ratios, noise = [], []
            for _ in range(args.rounds):
                a = timed(plain, url, scratch)
                k = timed(kit, url, scratch)
                b = timed(plain, url, scratch)
                ratios.append(k / a)
                noise.append(b / a)
            print(f"Python {sys.version.split()[0]}, archive {size / MiB:.1f} MiB, {args.rounds} rounds")
            print(f"  download_url / plain loop: median {statistics.median(ratios):.3f} "
                  f"(rounds {min(ratios):.3f} .. {max(ratios):.3f}; target within 1.10)")
            print(f"  noise band, plain / plain: median {statistics.median(noise):.3f} "
                  f"({min(noise):.3f} .. {max(noise):.3f})")
            print(f"  last plain loop: {a:.2f} s, last download_url: {k:.2f} s")
            base_rss = peak_rss_kib("imports", url, scratch)
            for side in ("kit", "plain"):
                peak = peak_rss_kib(side, url, scratch)
                print(f"  peak RSS, {side:<5}: {peak / 1024:7.1f} MiB ({(peak - base_rss) / 1024:+.1f} MiB over the "
                      f"imports alone; archive {size / MiB:.0f} MiB)")
        finally:
            server.terminate()
            server.wait()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
