#!/usr/bin/env python3
"""The OCR worker (velk-ocr-worker) against Tesseract's command line, image by image.

For each image of bench/images/ (or those named), rounds interleave one command line run (the
service's 14 arguments, the image by its path) and one reply of a warm worker (started once per
language, its first image not counted); each figure is min/median/max of the rounds, in ms of
wall time. Every reply is compared with the command line's output, byte for byte. With
--clients N, N command lines at a time and N workers at a time read the snippet --count times:
images per second of each.

    python3 bench/ocr_worker.py --worker build/velk-ocr-worker [--rounds 5] [--clients 2]
"""

import argparse
import os
import statistics
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

TESSERACT_ARGS = ["stdout", "-l", "LANG", "--psm", "6", "--oem", "3", "-c", "tessedit_create_hocr=0",
                  "-c", "tessedit_create_tsv=0", "-c", "tessedit_create_pdf=0"]
ENV = dict(os.environ, OMP_THREAD_LIMIT="1")
MAX_IMAGE_BYTES = 64 << 20


def command_line(image, lang):
    args = ["tesseract", str(image)] + [lang if a == "LANG" else a for a in TESSERACT_ARGS]
    start = time.perf_counter()
    run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENV, check=True)
    return time.perf_counter() - start, run.stdout


class Worker:
    def __init__(self, program, lang):
        self.process = subprocess.Popen([program, lang, str(MAX_IMAGE_BYTES)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=ENV)
        kind, _ = self.frame()
        if kind != b"H":
            sys.exit("the worker did not start")

    def frame(self):
        (length,) = struct.unpack("<I", self.process.stdout.read(4))
        payload = self.process.stdout.read(length)
        return payload[:1], payload[1:]

    def read(self, data, psm=6):
        start = time.perf_counter()
        self.process.stdin.write(struct.pack("<I", len(data) + 2) + b"I" + bytes([psm]) + data)
        self.process.stdin.flush()
        kind, rest = self.frame()
        elapsed = time.perf_counter() - start
        peak, resident = struct.unpack("<QQ", rest[:16])
        if kind != b"T":
            sys.exit("worker error: " + rest[16:].decode(errors="replace"))
        return elapsed, rest[16:], peak

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def spread(values):
    ms = [v * 1000 for v in values]
    return f"{min(ms):.0f}/{statistics.median(ms):.0f}/{max(ms):.0f}"


def throughput(program, image, lang, clients, count):
    data = image.read_bytes()
    results = {}
    for road in ("command line", "worker"):
        left = [count]
        lock = threading.Lock()

        def client():
            worker = Worker(program, lang) if road == "worker" else None
            if worker:
                worker.read(data)  # warm
            barrier.wait()
            while True:
                with lock:
                    if left[0] == 0:
                        break
                    left[0] -= 1
                if worker:
                    worker.read(data)
                else:
                    command_line(image, lang)
            if worker:
                worker.close()

        barrier = threading.Barrier(clients + 1)
        threads = [threading.Thread(target=client) for _ in range(clients)]
        for t in threads:
            t.start()
        barrier.wait()
        start = time.perf_counter()
        for t in threads:
            t.join()
        results[road] = count / (time.perf_counter() - start)
    return results


def main():
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", default=str(here.parent / "build" / "velk-ocr-worker"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--clients", type=int, default=0)
    parser.add_argument("--count", type=int, default=24)
    parser.add_argument("--lang", default="eng")
    parser.add_argument("images", nargs="*")
    args = parser.parse_args()
    images = [Path(p) for p in args.images] or [here / "images" / f"{n}.png"
                                                 for n in ("snippet", "dialog", "paragraph", "fullhd")]

    worker = Worker(args.worker, args.lang)
    print("| image | command line (ms) | warm worker (ms) | speed-up | worker peak (MiB) | same text |")
    print("|---|---|---|---|---|---|")
    mismatches = 0
    for image in images:
        data = image.read_bytes()
        worker.read(data)  # the first image of a kind costs a little more; not counted
        cli_times, worker_times, peaks = [], [], []
        same = True
        for _ in range(args.rounds):
            elapsed, text = command_line(image, args.lang)
            cli_times.append(elapsed)
            elapsed, reply, peak = worker.read(data)
            worker_times.append(elapsed)
            peaks.append(peak)
            same = same and reply == text
        mismatches += not same
        speedup = statistics.median(cli_times) / statistics.median(worker_times)
        print(f"| {image.name} | {spread(cli_times)} | {spread(worker_times)} | {speedup:.1f}x | "
              f"{max(peaks) / 2**20:.0f} | {'yes' if same else 'NO'} |", flush=True)
    worker.close()
    if args.clients:
        rates = throughput(args.worker, images[0], args.lang, args.clients, args.count)
        print(f"\n{images[0].name}, {args.clients} at a time, {args.count} images: command line "
              f"{rates['command line']:.1f} images/s, workers {rates['worker']:.1f} images/s")
    load = os.getloadavg()
    print(f"\nload average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; {os.cpu_count()} cores")
    sys.exit(1 if mismatches else 0)


if __name__ == "__main__":
    main()
