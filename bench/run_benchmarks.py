#!/usr/bin/env python3
"""Runs every benchmark of the service and prints one table; optionally writes the results as
JSON and docs/benchmarks.md with a plot. Called by scripts/bench.sh, which builds first and runs
this inside a network namespace of its own (so the fixed ports 8765 and 11434 are free).

Every figure is the median of several runs, shown with its min and max. Ratios against a peer are
taken within one run (service and peer measured back to back) and then their median is shown.
Traffic goes to 127.0.0.1 only; every load loop is bounded in count and in time.
"""

import argparse
import base64
import datetime
import http.client
import json
import math
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SERVICE_PORT = 8765
STANDIN_PORT = 11434
GO_PORT = 18765
PEER_PORT = 18766  # the tesseract.js peer of ocr-peer
OCR_PEER_DIR = Path(__file__).resolve().parent / "peers" / "ocr-js"
OCR_PEER_CLASSES = ("small", "dark", "fullhd")
OCR_PEER_MAX_CER = 0.25  # above it an engine or the rendered corpus is broken, not merely slow
TESSDATA = "/usr/share/tesseract-ocr/5/tessdata"
CHROMIUM = "/usr/bin/chromium"
MODEL = "bench-model"
TESSERACT_ARGS = ["stdout", "-l", "eng", "--psm", "6", "--oem", "3", "-c", "tessedit_create_hocr=0",
                  "-c", "tessedit_create_tsv=0", "-c", "tessedit_create_pdf=0"]


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Processes and probes


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.01)
    raise RuntimeError(f"nothing answers on port {port}")


def wait_port_free(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end and not port_free(port):
        time.sleep(0.02)


class Proc:
    """A background program, ended (SIGTERM, then SIGKILL) when the block ends."""

    def __init__(self, args, port=None, env=None, cwd=None):
        self.port = port
        self.started = time.perf_counter()
        self.p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=env, cwd=cwd)
        if port:
            wait_port(port)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        if self.port:
            wait_port_free(self.port)

    def status(self, name):
        """A value of /proc/PID/status (kB for Vm*), or None."""
        try:
            with open(f"/proc/{self.p.pid}/status") as f:
                for line in f:
                    if line.startswith(name + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None


def run(args, timeout, env=None):
    out = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env)
    if out.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({out.returncode}): {out.stderr.strip()[:500]}")
    return out.stdout


def parse_pairs(line):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", line)}


def wrk(port, connections, seconds, path="/api/health"):
    """Requests/s and p99 (ms) from wrk."""
    threads = min(2, connections)
    out = run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency",
               f"http://127.0.0.1:{port}{path}"], timeout=seconds + 30)
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    m = re.search(r"^\s+99%\s+([0-9.]+)(us|ms|s)\s*$", out, re.M)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors or "Socket errors" in out:
        log(f"wrk reported errors: {out}")
    return rate, p99


class Bench:
    def __init__(self, args):
        self.a = args
        self.build = Path(args.build_dir).resolve()
        self.service = Path(args.service).resolve() if args.service else self.build / "velk-backend"
        self.standin = self.build / "tests" / "fake-ollama-server"
        self.load = self.build / "bench" / "velk-load"
        self.go_peer = self.build / "peers" / "go-health"
        self.peer_modules = self.build / "peers" / "ocr-js" / "node_modules"
        self.fixture = Path(args.fixture).resolve()
        self.tmp = Path(tempfile.mkdtemp(prefix="velk-bench-"))
        self.workdir = self.tmp / "service"
        self.workdir.mkdir()
        self.q = args.quick
        self.runs = 1 if self.q else args.runs
        self.results = {}
        self.curves = []

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    # -- helpers ---------------------------------------------------------------------------

    def start_service(self, env_extra=None, args=()):
        env = dict(os.environ)
        env.pop("OMP_THREAD_LIMIT", None)
        if env_extra:
            env.update(env_extra)
        return Proc([str(self.service), "--working-dir", str(self.workdir), *args], port=SERVICE_PORT, env=env)

    def start_standin(self, delay_ms=0, stream_pieces=0, piece_bytes=16):
        args = [str(self.standin), "--port", str(STANDIN_PORT), "--models", MODEL]
        if delay_ms:
            args += ["--delay-ms", str(delay_ms)]
        if stream_pieces:
            args += ["--stream-pieces", str(stream_pieces), "--stream-piece-bytes", str(piece_bytes)]
        # The stand-in keeps the memory it frees, as a warm long-running model service would: with
        # glibc's own thresholds it mapped and faulted in about 40 MB afresh for every 20 MB
        # generation body (some 10,000 page faults, 100-200 ms of the time on both roads alike),
        # which made the large-image figures swing by more than the service's whole share.
        env = dict(os.environ)
        env["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456"
        return Proc(args, port=STANDIN_PORT, env=env)

    def velk_load(self, port, steps, connections=1, seconds=2.0, warmup=0.5, max_iterations=0,
                  once=False, timeout=60, threads=1):
        args = [str(self.load), "--port", str(port), "--connections", str(connections),
                "--threads", str(threads), "--duration", str(seconds), "--warmup", str(warmup),
                "--timeout", str(timeout)]
        if max_iterations:
            args += ["--max-iterations", str(max_iterations)]
        if once:
            args += ["--once"]
        for method, path, body in steps:
            args += ["--step", method, path]
            if body:
                args += ["--body-file", str(body)]
        out = parse_pairs(run(args, timeout=seconds + warmup + timeout + 30))
        if out.get("errors", 0):
            log(f"velk-load: {int(out['errors'])} errors against port {port}")
        return out

    def record(self, key, values, unit, better):
        values = [v for v in values if v is not None]
        self.results[key] = {"median": statistics.median(values) if values else None,
                             "min": min(values) if values else None,
                             "max": max(values) if values else None,
                             "runs": values, "unit": unit, "better": better}
        r = self.results[key]
        log(f"  {key}: {fmt(r['median'])} {unit} (min {fmt(r['min'])}, max {fmt(r['max'])})")

    def write_bodies(self):
        d = self.tmp
        (d / "query.json").write_text(json.dumps({"prompt": "Hello", "model": MODEL}))
        prompt = "Hello\n\nText to analyze:\n"
        gen = {"model": MODEL, "prompt": prompt, "stream": False,
               "options": {"num_ctx": 4096, "num_predict": 2048, "temperature": 0.3, "top_p": 0.9}}
        (d / "generate.json").write_text(json.dumps(gen, separators=(",", ":")))
        # A conversation of three turns, and the chat request the service makes of it.
        turns = [{"role": "user", "content": "Hello"}, {"role": "assistant", "content": "Hi! How can I help?"},
                 {"role": "user", "content": "Name a colour."}]
        (d / "conversation.json").write_text(json.dumps({"messages": turns, "model": MODEL}))
        chat = {"model": MODEL, "messages": turns, "stream": False,
                "options": {"num_ctx": 4096, "num_predict": 2048, "temperature": 0.3, "top_p": 0.9}}
        (d / "chat.json").write_text(json.dumps(chat, separators=(",", ":")))
        size = 1_000_000 if self.q else 20_000_000  # base64 characters of imageData
        image = base64.b64encode(os.urandom(size * 3 // 4)).decode()[:size]
        self.image_size = len(image)
        (d / "query-image.json").write_text(
            '{"prompt":"Describe this image.","model":"%s","imageData":"%s"}' % (MODEL, image))
        (d / "generate-image.json").write_text(
            '{"model":"%s","prompt":"Describe this image.","stream":false,"images":["%s"],'
            '"options":{"num_ctx":4096,"num_predict":2048,"temperature":0.7,"top_p":0.9}}' % (MODEL, image))
        (d / "extract.json").write_text(json.dumps({"imagePath": str(self.fixture)}))
        (d / "extract-bytes.json").write_text(
            json.dumps({"imageData": base64.b64encode(self.fixture.read_bytes()).decode()}))

    # -- 1. health ---------------------------------------------------------------------------

    def health(self):
        log("health: /api/health with 50 keep-alive connections (wrk), against Go's net/http")
        secs = 1 if self.q else self.a.seconds
        rates, p99s, go_rates, go_p99s, ratios = [], [], [], [], []
        have_go = self.go_peer.exists()
        with self.start_service() as svc:
            wrk(SERVICE_PORT, 50, 1)  # warm-up
            threads_before = svc.status("Threads")
            go = Proc([str(self.go_peer), "-port", str(GO_PORT)], port=GO_PORT) if have_go else None
            try:
                if go:
                    wrk(GO_PORT, 50, 1)
                for _ in range(self.runs):
                    rate, p99 = wrk(SERVICE_PORT, 50, secs)
                    rates.append(rate)
                    p99s.append(p99)
                    if go:
                        grate, gp99 = wrk(GO_PORT, 50, secs)
                        go_rates.append(grate)
                        go_p99s.append(gp99)
                        ratios.append(rate / grate)
            finally:
                if go:
                    go.stop()
            self.results["io_threads"] = {"median": threads_before, "unit": "threads"}
        self.record("health_rate", rates, "req/s", "higher")
        self.record("health_p99", p99s, "ms", "lower")
        if have_go:
            self.record("go_health_rate", go_rates, "req/s", "higher")
            self.record("go_health_p99", go_p99s, "ms", "lower")
            self.record("health_ratio_vs_go", ratios, "x", "higher")
        else:
            log("  Go peer not built: the 28-30k req/s measured earlier on this kind of machine stands in")

    # -- 2. query path -------------------------------------------------------------------------

    def query(self):
        log("query: /api/query-llm text-only vs probe + generate straight to the instant stand-in")
        secs = 1 if self.q else self.a.seconds
        direct = [("GET", "/api/tags", None), ("POST", "/api/generate", self.tmp / "generate.json")]
        via = [("POST", "/api/query-llm", self.tmp / "query.json")]
        conc = self.a.query_connections
        rates, d_rates, ratios, p50s, d_p50s, added = [], [], [], [], [], []
        with self.start_standin(), self.start_service():
            self.velk_load(SERVICE_PORT, via, connections=conc, seconds=0.5, warmup=0)
            for _ in range(self.runs):
                d = self.velk_load(STANDIN_PORT, direct, connections=conc, seconds=secs)
                v = self.velk_load(SERVICE_PORT, via, connections=conc, seconds=secs)
                d_rates.append(d["rate"])
                rates.append(v["rate"])
                ratios.append(v["rate"] / d["rate"] if d["rate"] else None)
                d1 = self.velk_load(STANDIN_PORT, direct, connections=1, seconds=secs)
                v1 = self.velk_load(SERVICE_PORT, via, connections=1, seconds=secs)
                d_p50s.append(d1["p50_us"])
                p50s.append(v1["p50_us"])
                added.append(v1["p50_us"] - d1["p50_us"])
        self.record("query_rate", rates, "queries/s", "higher")
        self.record("direct_pair_rate", d_rates, "pairs/s", "higher")
        self.record("query_ratio_vs_direct", ratios, "x", "higher")
        self.record("query_p50_c1", p50s, "us", "lower")
        self.record("direct_pair_p50_c1", d_p50s, "us", "lower")
        self.record("query_added_p50", added, "us", "lower")
        self.conversation()

    def conversation(self):
        log("conversation: /api/query-llm with three turns vs probe + chat straight to the instant stand-in")
        secs = 1 if self.q else self.a.seconds
        direct = [("GET", "/api/tags", None), ("POST", "/api/chat", self.tmp / "chat.json")]
        via = [("POST", "/api/query-llm", self.tmp / "conversation.json")]
        prompt_via = [("POST", "/api/query-llm", self.tmp / "query.json")]
        prompt_direct = [("GET", "/api/tags", None), ("POST", "/api/generate", self.tmp / "generate.json")]
        added, prompt_added = [], []
        with self.start_standin(), self.start_service():
            self.velk_load(SERVICE_PORT, via, connections=1, seconds=0.5, warmup=0)
            for _ in range(self.runs):
                # Side by side in one run: the conversation's road and the prompt's, each against
                # the same requests sent straight to the stand-in.
                d = self.velk_load(STANDIN_PORT, direct, connections=1, seconds=secs)
                v = self.velk_load(SERVICE_PORT, via, connections=1, seconds=secs)
                pd = self.velk_load(STANDIN_PORT, prompt_direct, connections=1, seconds=secs)
                pv = self.velk_load(SERVICE_PORT, prompt_via, connections=1, seconds=secs)
                added.append(v["p50_us"] - d["p50_us"])
                prompt_added.append(pv["p50_us"] - pd["p50_us"])
        self.record("conversation_added_p50", added, "us", "lower")
        self.record("prompt_added_p50_beside_conversation", prompt_added, "us", "lower")

    # -- plot data: throughput and p99 against concurrency ----------------------------------

    def sweep(self):
        log("sweep: throughput and p99 against concurrency (one run per point)")
        secs = 0.5 if self.q else 2
        levels = [1, 16] if self.q else [1, 4, 16, 64, 256]
        via = [("POST", "/api/query-llm", self.tmp / "query.json")]
        with self.start_standin(), self.start_service():
            for c in levels:
                h_rate, h_p99 = wrk(SERVICE_PORT, c, max(1, int(secs)))
                v = self.velk_load(SERVICE_PORT, via, connections=c, seconds=secs, warmup=0.3)
                self.curves.append((c, h_rate, h_p99, v["rate"], v["p99_us"] / 1000.0))
                log(f"  c={c}: health {h_rate:.0f}/s p99 {h_p99:.2f} ms; query {v['rate']:.0f}/s "
                    f"p99 {v['p99_us'] / 1000:.2f} ms")
        self.results["curves"] = self.curves

    # -- 3. many pending queries ------------------------------------------------------------

    def pending(self):
        count, delay_ms = (50, 1000) if self.q else (1000, 20000)
        log(f"pending: {count} queries at once against a stand-in that takes {delay_ms / 1000:.0f} s")
        via = [("POST", "/api/query-llm", self.tmp / "query.json")]
        with self.start_standin(delay_ms=delay_ms), self.start_service() as svc:
            rss0, threads0 = svc.status("VmRSS"), svc.status("Threads")
            args = [str(self.load), "--port", str(SERVICE_PORT), "--connections", str(count), "--once",
                    "--timeout", str(delay_ms / 1000 + 60), "--step", "POST", "/api/query-llm",
                    "--body-file", str(self.tmp / "query.json")]
            started = time.monotonic()
            client = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(min(3.0, delay_ms / 4000))
            threads_during = svc.status("Threads")
            fds = len(os.listdir(f"/proc/{svc.p.pid}/fd"))
            # /api/health meanwhile: three runs of 4 s inside the stand-in's delay, median of them.
            health = [wrk(SERVICE_PORT, 10, 1 if self.q else 4) for _ in range(1 if self.q else 3)]
            h_rate = statistics.median(x[0] for x in health)
            h_p99 = statistics.median(x[1] for x in health)
            h_p99_range = (min(x[1] for x in health), max(x[1] for x in health))
            threads_during = max(threads_during or 0, svc.status("Threads") or 0)
            out, err = client.communicate(timeout=delay_ms / 1000 + 120)
            took = time.monotonic() - started
            peak = svc.status("VmHWM")
            res = parse_pairs(out)
        self.results["pending"] = {"count": count, "delay_s": delay_ms / 1000, "completed": int(res.get("iterations", 0)),
                                   "errors": int(res.get("errors", 0)), "seconds": took,
                                   "rss_before_kb": rss0, "peak_rss_kb": peak, "descriptors": fds,
                                   "threads_before": threads0, "threads_during": threads_during,
                                   "health_p99_ms": h_p99, "health_p99_range_ms": h_p99_range,
                                   "health_rate": h_rate}
        log(f"  {json.dumps(self.results['pending'])}")

    # -- 4. large image ----------------------------------------------------------------------

    def large_image(self):
        log(f"large image: one query with {self.image_size / 1e6:.0f} MB of base64 imageData")
        direct = [("POST", "/api/generate", self.tmp / "generate-image.json")]
        via = [("POST", "/api/query-llm", self.tmp / "query-image.json")]
        cold, warm, d_times, added, added_cold, growth = [], [], [], [], [], []

        def once(port, steps):
            return self.velk_load(port, steps, max_iterations=1, seconds=60, warmup=0)["p50_us"] / 1000.0

        with self.start_standin():
            once(STANDIN_PORT, direct)  # the stand-in is a long-running process: warm it too
            for _ in range(self.runs):
                with self.start_service() as svc:
                    time.sleep(0.2)
                    rss0 = svc.status("VmRSS")
                    d_cold = once(STANDIN_PORT, direct)
                    cold.append(once(SERVICE_PORT, via))
                    growth.append((svc.status("VmHWM") - rss0) / 1024.0)
                    added_cold.append(cold[-1] - d_cold)
                    # Steady state: glibc reuses the freed buffers from the third query on.
                    once(SERVICE_PORT, via)
                    d_times.append(once(STANDIN_PORT, direct))
                    warm.append(once(SERVICE_PORT, via))
                    added.append(warm[-1] - d_times[-1])
        self.results["image_mb"] = {"median": self.image_size / 1e6, "unit": "MB"}
        self.record("image_query_ms", warm, "ms", "lower")
        self.record("image_direct_ms", d_times, "ms", "lower")
        self.record("image_added_ms", added, "ms", "lower")
        self.record("image_query_cold_ms", cold, "ms", "lower")
        self.record("image_added_cold_ms", added_cold, "ms", "lower")
        self.record("image_rss_growth_mb", growth, "MB", "lower")
        self.record("image_rss_growth_x", [g * 1024 * 1024 / self.image_size for g in growth], "x payload", "lower")

    # -- 5. OCR --------------------------------------------------------------------------------

    def direct_ocr(self, parallel, images, omp_limit):
        env = dict(os.environ)
        env.pop("OMP_THREAD_LIMIT", None)
        if omp_limit:
            env["OMP_THREAD_LIMIT"] = omp_limit
        tess = shutil.which("tesseract")
        start = time.monotonic()
        running, done = [], 0
        while done < images:
            while len(running) < parallel and done + len(running) < images:
                running.append(subprocess.Popen([tess, str(self.fixture)] + TESSERACT_ARGS,
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env))
            running[0].wait(timeout=120)
            running.pop(0)
            done += 1
        return images / (time.monotonic() - start)

    def ocr(self):
        if not shutil.which("tesseract"):
            log("ocr: tesseract not installed, skipped")
            return
        images = 2 if self.q else self.a.ocr_images
        levels = [1, 2] if self.q else [1, 2, 4, 8]
        runs = 1 if self.q else max(1, min(self.runs, 3))
        log(f"ocr: {images} extractions of {self.fixture.name}, direct and through the service")
        direct_ext = [("POST", "/api/extract-text", self.tmp / "extract.json")]
        table = {}
        variants = [("limit1", "1")] if self.q else [("limit1", "1"), ("nolimit", None)]
        for variant, limit in variants:
            for p in levels:
                table[f"direct_{variant}_p{p}"] = [self.direct_ocr(p, images, limit) for _ in range(runs)]
            # The service gives its children OMP_THREAD_LIMIT=1 unless its own environment sets it:
            # "nolimit" sets a limit no team reaches, as a service without that default would run.
            # (The core count is not used: OMP_THREAD_LIMIT=2 made Debian's Tesseract 2-3x slower
            # than no variable at all on this machine.)
            env = None if limit else {"OMP_THREAD_LIMIT": "1024"}
            with self.start_service(env) as svc:
                self.velk_load(SERVICE_PORT, direct_ext, connections=1, max_iterations=1, seconds=60, warmup=0)
                for c in levels:
                    vals = []
                    for _ in range(runs):
                        v = self.velk_load(SERVICE_PORT, direct_ext, connections=c, max_iterations=images,
                                           seconds=300, warmup=0, timeout=120)
                        vals.append(v["iterations"] / v["seconds"] if v["seconds"] else None)
                    table[f"service_{variant}_c{c}"] = vals
        for key, vals in table.items():
            self.record(f"ocr_{key}", vals, "images/s", "higher")
        best_direct = max(self.results[f"ocr_{k}"]["median"] for k in table if k.startswith("direct_"))
        best_service = max(self.results[f"ocr_{k}"]["median"] for k in table if k.startswith("service_limit1"))
        self.results["ocr_best_direct"] = {"median": best_direct, "unit": "images/s"}
        self.results["ocr_best_service"] = {"median": best_service, "unit": "images/s"}
        self.results["ocr_ratio"] = {"median": best_service / best_direct, "unit": "x"}
        log(f"  best direct {best_direct:.2f}/s, best service {best_service:.2f}/s, "
            f"ratio {best_service / best_direct:.3f}")

    # -- 8. OCR engines: the warm worker against the command line ------------------------------

    def extract_once(self, image):
        """One extraction of the file `image` through the service: (seconds, reply text or None)."""
        body = json.dumps({"imagePath": str(image)})
        conn = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=120)
        start = time.perf_counter()
        conn.request("POST", "/api/extract-text", body, {"Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
        took = time.perf_counter() - start
        conn.close()
        return took, reply.get("text")

    @staticmethod
    def tesseract_once(image):
        """The service's command line run directly on `image`: (seconds, its text as the service trims it)."""
        env = dict(os.environ, OMP_THREAD_LIMIT="1")
        start = time.perf_counter()
        out = subprocess.run([shutil.which("tesseract"), str(image)] + TESSERACT_ARGS, capture_output=True,
                             env=env, timeout=300, check=True)
        took = time.perf_counter() - start
        text = out.stdout.decode("utf-8", "replace").strip(" \t\n\r\x0b\x0c\xa0\x85")
        return took, text or None

    @staticmethod
    def rate(clients, count, once):
        """Images per second of `count` calls of `once`, `clients` at a time."""
        left = [count]
        lock = threading.Lock()

        def client():
            while True:
                with lock:
                    if left[0] == 0:
                        return
                    left[0] -= 1
                once()

        threads = [threading.Thread(target=client) for _ in range(clients)]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return count / (time.perf_counter() - start)

    def children_rss_kb(self, pid):
        total = 0
        for child in Path(f"/proc/{pid}/task/{pid}/children").read_text().split():
            try:
                with open(f"/proc/{child}/status") as f:
                    total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
            except (OSError, StopIteration):
                pass
        return total

    def ocr_engines(self):
        """Per image class, the service (warm workers, the default engine) against the Tesseract
        command line run directly: one client's median latency (rounds interleaved, one of each in
        turn), and images/s of 2 clients (runs interleaved likewise); every text compared. Then the
        service's resident memory with its workers warm, and after --ocr-idle."""
        if not shutil.which("tesseract"):
            log("ocr-engines: tesseract not installed, skipped")
            return
        images = [Path(__file__).resolve().parent / "images" / f"{n}.png"
                  for n in ("snippet", "dialog", "paragraph", "fullhd")]
        rounds = 2 if self.q else self.a.engine_rounds
        runs = 1 if self.q else max(1, min(self.runs, 3))
        idle = 3
        log(f"ocr-engines: {', '.join(i.stem for i in images)}; {rounds} rounds at 1 client, {runs} runs at 2")
        mismatches = 0
        with self.start_service(args=["--ocr-idle", str(idle), "--ocr-jobs", "2"]) as svc:
            fresh_idle_kb = svc.status("VmRSS")
            for image in images:
                self.extract_once(image)  # a worker starts and reads its first image
                cli, service = [], []
                for _ in range(rounds):
                    took, cli_text = self.tesseract_once(image)
                    cli.append(took * 1000)
                    took, text = self.extract_once(image)
                    service.append(took * 1000)
                    mismatches += text != cli_text
                self.record(f"ocr_engine_{image.stem}_cli_ms", cli, "ms", "lower")
                self.record(f"ocr_engine_{image.stem}_service_ms", service, "ms", "lower")
                self.results[f"ocr_engine_{image.stem}_speedup"] = {
                    "median": statistics.median(cli) / statistics.median(service), "unit": "x"}
                # Two clients: enough images for a second or more of work on each road.
                count = 4 if self.q else max(8, min(200, int(4000 / statistics.median(service))))
                cli_count = 4 if self.q else max(4, min(40, int(4000 / statistics.median(cli))))
                two_cli, two_service = [], []
                for _ in range(runs):
                    two_cli.append(self.rate(2, cli_count, lambda: self.tesseract_once(image)))
                    two_service.append(self.rate(2, count, lambda: self.extract_once(image)))
                self.record(f"ocr_engine_{image.stem}_cli_c2", two_cli, "images/s", "higher")
                self.record(f"ocr_engine_{image.stem}_service_c2", two_service, "images/s", "higher")
            pid = svc.p.pid
            warm_kb = svc.status("VmRSS")
            workers_kb = self.children_rss_kb(pid)
            time.sleep(idle + 1.5)
            left = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
            after_kb = svc.status("VmRSS")
        self.results["ocr_engine_mismatches"] = {"median": mismatches, "unit": "texts"}
        self.results["ocr_engine_rss"] = {"fresh_mb": fresh_idle_kb / 1024, "warm_mb": warm_kb / 1024,
                                          "workers_mb": workers_kb / 1024, "after_idle_mb": after_kb / 1024,
                                          "workers_left": len(left), "idle_s": idle}
        log(f"  texts differing from the command line's: {mismatches}; service RSS fresh "
            f"{fresh_idle_kb / 1024:.1f} MB, warm {warm_kb / 1024:.1f} MB (+ workers {workers_kb / 1024:.1f} MB), "
            f"after --ocr-idle {after_kb / 1024:.1f} MB with {len(left)} workers left")
        if mismatches:
            raise RuntimeError(f"ocr-engines: {mismatches} texts differ from the command line's")

    # -- 10. OCR against a tesseract.js peer, on rendered screen crops -----------------------------

    @staticmethod
    def tree_rss_kb(pid):
        """Resident memory of a process and all its descendants (kB)."""
        total, todo = 0, [pid]
        while todo:
            p = todo.pop()
            try:
                with open(f"/proc/{p}/status") as f:
                    total += next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)
                for task in os.listdir(f"/proc/{p}/task"):
                    todo += [int(c) for c in Path(f"/proc/{p}/task/{task}/children").read_text().split()]
            except OSError:
                pass
        return total

    @staticmethod
    def post_image(port, path, body, content_type):
        """One POST on a new connection: (seconds, status, decoded JSON reply). A reply that is
        not JSON (a plain-text refusal) reads as a failure with its text as the error."""
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        try:
            start = time.perf_counter()
            conn.request("POST", path, body, {"Content-Type": content_type})
            res = conn.getresponse()
            data = res.read()
            took = time.perf_counter() - start
        finally:
            conn.close()
        try:
            return took, res.status, json.loads(data)
        except ValueError:
            return took, res.status, {"success": False, "error": data.decode(errors="replace")}

    def read_image(self, engine, png):
        """(seconds, text) of one image read by `engine` ("service", "enhanced", "words" or
        "peer"); the service is sent the image as the body, "enhanced" with enhance=1, "words"
        with output=words (its text is what is compared). The service's "no text found" counts
        as an empty text; any other failure ends the step."""
        if engine == "peer":
            took, status, reply = self.post_image(PEER_PORT, "/ocr", png, "image/png")
            if status != 200:
                raise RuntimeError(f"ocr-peer: the peer failed: {reply}")
            return took, reply["text"]
        query = {"service": "", "enhanced": "&enhance=1", "words": "&output=words"}[engine]
        took, status, reply = self.post_image(SERVICE_PORT, "/api/extract-text?psm=6" + query, png, "image/png")
        if engine == "words" and reply.get("success") and "words" not in reply:
            raise RuntimeError(f"ocr-peer: the service gave no words: {reply}")
        if reply.get("success"):
            return took, reply["text"]
        if reply.get("error") == "OCR failed: no text found in image":
            return took, ""
        raise RuntimeError(f"ocr-peer: the service failed ({status}): {reply}")

    def service_enhances(self, png):
        """Whether the service reads "enhance": it answers enhance=1 without error and refuses a
        wrong value (a service that does not know the parameter ignores it, and answers both
        alike)."""
        with self.start_service():
            replies = [self.post_image(SERVICE_PORT, f"/api/extract-text?enhance={value}", png, "image/png")
                       for value in ("1", "yes")]
        return bool(replies[0][2].get("success")) and not replies[1][2].get("success")

    def start_ocr_engine(self, engine):
        """A fresh server for `engine`, started without waiting for it: (Proc, port)."""
        if engine == "peer":
            args = [shutil.which("node"), str(OCR_PEER_DIR / "ocr_server.mjs"), str(self.peer_modules),
                    str(PEER_PORT), "2", TESSDATA]
            return Proc(args), PEER_PORT
        env = dict(os.environ)
        env.pop("OMP_THREAD_LIMIT", None)
        return Proc([str(self.service), "--working-dir", str(self.workdir), "--ocr-jobs", "2"], env=env), SERVICE_PORT

    def ocr_peer(self):
        """The service (its warm workers) against a warm tesseract.js server on screen crops that
        headless Chromium renders from bench/ocr-corpus.json: per class, the median and p90 time
        of one crop and images/s at 1 and 2 clients, and the character error rate against the
        text the page rendered; per server, the time from its start to its first text and the
        peak resident memory of its process tree. Each run starts both servers afresh and
        measures them back to back (in turns: which goes first alternates)."""
        node, tess = shutil.which("node"), shutil.which("tesseract")
        if not (node and tess and self.peer_modules.exists() and Path(CHROMIUM).exists()):
            log("ocr-peer: needs node, tesseract, /usr/bin/chromium and the peer's npm packages "
                "(scripts/bench.sh installs them): skipped")
            return
        import Levenshtein  # python3-levenshtein (Debian), installed by scripts/bench.sh

        corpus_dir = self.tmp / "corpus"
        started = time.monotonic()
        run([node, str(OCR_PEER_DIR / "render_corpus.mjs"), str(self.peer_modules),
             str(Path(__file__).resolve().parent / "ocr-corpus.json"), str(corpus_dir)] + (["--quick"] if self.q else []),
            timeout=300)
        items = json.loads((corpus_dir / "corpus.json").read_text())
        for item in items:
            item["png"] = (corpus_dir / item["file"]).read_bytes()
        classes = {c: [i for i in items if i["class"] == c] for c in OCR_PEER_CLASSES}
        log(f"ocr-peer: {', '.join(f'{len(v)} {c}' for c, v in classes.items())} images rendered in "
            f"{time.monotonic() - started:.1f} s")

        engines = ["service", "words", "peer"]
        if self.service_enhances(classes["small"][0]["png"]):
            engines.insert(1, "enhanced")
        else:
            log("  the service does not read \"enhance\" yet: measured plain only")
        runs = 1 if self.q else max(1, min(self.runs, 3))
        fig = {}  # key -> one value per run

        def add(key, value):
            fig.setdefault(key, []).append(value)

        def normal(text):
            return " ".join(text.split())

        for r in range(runs):
            order = engines if r % 2 == 0 else engines[::-1]
            for engine in order:
                proc, port = self.start_ocr_engine(engine)
                peak = [0]
                done = threading.Event()

                def sample():
                    while not done.is_set():
                        peak[0] = max(peak[0], self.tree_rss_kb(proc.p.pid))
                        done.wait(0.02)

                sampler = threading.Thread(target=sample)
                sampler.start()
                try:
                    # Time to first text: from the start of the process to the first crop answered.
                    first = classes["small"][0]["png"]
                    end = time.monotonic() + 60
                    while True:
                        try:
                            self.read_image(engine, first)
                            break
                        except ConnectionRefusedError:
                            if time.monotonic() > end:
                                raise
                            time.sleep(0.005)
                    add(f"ocrpeer_{engine}_first_text_ms", (time.perf_counter() - proc.started) * 1000)
                    # Both workers warm (the service starts its second one on demand).
                    warm = [i["png"] for i in (classes["small"] + classes["dark"])[:4]]
                    self.rate(2, len(warm), lambda: self.read_image(engine, warm.pop()))
                    for cls, crops in classes.items():
                        rounds = 1 if cls != "fullhd" else (1 if self.q else 3)
                        times, errors, length = [], 0, 0
                        begin = time.perf_counter()
                        for n in range(rounds):
                            for item in crops:
                                took, text = self.read_image(engine, item["png"])
                                times.append(took * 1000)
                                if n == 0:
                                    truth = normal(item["text"])
                                    errors += Levenshtein.distance(normal(text), truth)
                                    length += len(truth)
                        add(f"ocrpeer_{engine}_{cls}_c1", len(times) / (time.perf_counter() - begin))
                        add(f"ocrpeer_{engine}_{cls}_p50_ms", statistics.median(times))
                        add(f"ocrpeer_{engine}_{cls}_p90_ms", percentile(times, 90))
                        add(f"ocrpeer_{engine}_{cls}_cer", errors / length)
                        # Two clients: the class's crops over and over, a second or more of work.
                        count = len(crops) if self.q else max(4, len(crops) * max(2, math.ceil(
                            1500 / statistics.median(times) / len(crops))))
                        queue = [crops[k % len(crops)]["png"] for k in range(count)]
                        add(f"ocrpeer_{engine}_{cls}_c2", self.rate(2, count, lambda: self.read_image(engine, queue.pop())))
                finally:
                    done.set()
                    sampler.join()
                    proc.stop()
                    wait_port_free(port)
                add(f"ocrpeer_{engine}_peak_mb", peak[0] / 1024)
                log(f"  run {r + 1}, {engine}: first text {fig[f'ocrpeer_{engine}_first_text_ms'][-1]:.0f} ms, "
                    + ", ".join(f"{c} {fig[f'ocrpeer_{engine}_{c}_p50_ms'][-1]:.0f} ms "
                                f"CER {fig[f'ocrpeer_{engine}_{c}_cer'][-1]:.3f}" for c in classes)
                    + f", peak {peak[0] / 1024:.0f} MB")
            for cls in classes:  # within the run
                add(f"ocrpeer_speedup_{cls}", fig[f"ocrpeer_peer_{cls}_p50_ms"][-1] / fig[f"ocrpeer_service_{cls}_p50_ms"][-1])
                # What a word list costs over the text alone, as a share of the plain time.
                add(f"ocrpeer_words_cost_{cls}", fig[f"ocrpeer_words_{cls}_p50_ms"][-1] / fig[f"ocrpeer_service_{cls}_p50_ms"][-1] - 1)
        for key, values in fig.items():
            unit, better = ("ms", "lower") if key.endswith("_ms") else ("MB", "lower") if key.endswith("_mb") else \
                ("x", "higher") if "_speedup_" in key else ("share", "lower") if "_words_cost_" in key else ("images/s", "higher") if key[-3:] in ("_c1", "_c2") \
                else ("", "lower")
            self.record(key, values, unit, better)
        self.results["ocrpeer"] = {"engines": engines, "classes": {c: len(v) for c, v in classes.items()},
                                   "runs": runs, "load_average": os.getloadavg()}
        bad = [k for k in fig if k.endswith("_cer") and self.results[k]["median"] > OCR_PEER_MAX_CER]
        if bad:
            raise RuntimeError(f"ocr-peer: character error rate over {OCR_PEER_MAX_CER}: {', '.join(bad)} "
                               "(a corpus or an engine that does not read)")

    # -- 7. streamed answers --------------------------------------------------------------------

    def stream_once(self, port, path, body):
        """Time to the first line and lines per second of one streamed answer read whole."""
        request = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}").encode()
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            start = time.perf_counter()
            s.sendall(request)
            first, lines, seen_head = None, 0, False
            buffered = b""
            while True:
                data = s.recv(1 << 16)
                if not data:
                    break
                buffered += data
                if not seen_head:
                    end = buffered.find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    seen_head, buffered = True, buffered[end + 4:]
                count = buffered.count(b'"response"')
                if count and first is None:
                    first = time.perf_counter() - start
                lines += count
                buffered = buffered[buffered.rfind(b"\n") + 1:] if b"\n" in buffered else buffered
            took = time.perf_counter() - start
        return first, lines / took if took else None

    def streaming(self):
        pieces = 2000 if self.q else 200000
        log(f"streaming: time to the first line, and one answer of {pieces} pieces, direct and through the service")
        direct_body = json.dumps({"model": MODEL, "prompt": "Hello", "stream": True})
        service_body = json.dumps({"model": MODEL, "prompt": "Hello", "stream": True})
        runs = self.runs
        first = {"direct": [], "service": []}
        rate = {"direct": [], "service": []}
        with self.start_standin(stream_pieces=1), self.start_service():
            for _ in range(max(runs * 20, 20)):
                first["direct"].append(self.stream_once(STANDIN_PORT, "/api/generate", direct_body)[0])
                first["service"].append(self.stream_once(SERVICE_PORT, "/api/query-llm", service_body)[0])
        with self.start_standin(stream_pieces=pieces), self.start_service():
            for _ in range(runs):
                rate["direct"].append(self.stream_once(STANDIN_PORT, "/api/generate", direct_body)[1])
                rate["service"].append(self.stream_once(SERVICE_PORT, "/api/query-llm", service_body)[1])
        self.record("stream_first_direct_ms", [v * 1000 for v in first["direct"] if v], "ms", "lower")
        self.record("stream_first_service_ms", [v * 1000 for v in first["service"] if v], "ms", "lower")
        self.record("stream_rate_direct", rate["direct"], "pieces/s", "higher")
        self.record("stream_rate_service", rate["service"], "pieces/s", "higher")
        d, v = self.results["stream_first_direct_ms"]["median"], self.results["stream_first_service_ms"]["median"]
        self.results["stream_first_added_ms"] = {"median": v - d, "unit": "ms"}
        rd, rs = self.results["stream_rate_direct"]["median"], self.results["stream_rate_service"]["median"]
        self.results["stream_rate_ratio"] = {"median": rs / rd if rd else None, "unit": "x"}
    # -- 5b. OCR from bytes ------------------------------------------------------------------------

    def ocr_bytes(self):
        """The same image from its path and from its bytes (imageData, given to Tesseract on its
        standard input), through one service, back to back in each run."""
        if not shutil.which("tesseract"):
            log("ocr-bytes: tesseract not installed, skipped")
            return
        images = 2 if self.q else self.a.ocr_images
        runs = 1 if self.q else max(1, min(self.runs, 3))
        log(f"ocr-bytes: {images} extractions of {self.fixture.name} from its path and from its bytes")
        steps = {"path": [("POST", "/api/extract-text", self.tmp / "extract.json")],
                 "bytes": [("POST", "/api/extract-text", self.tmp / "extract-bytes.json")]}
        with self.start_service():
            for kind, step in steps.items():  # each must read the text, not fail fast
                body = step[0][2].read_bytes()
                conn = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=60)
                conn.request("POST", "/api/extract-text", body)
                reply = conn.getresponse().read()
                conn.close()
                if not reply.startswith(b'{"success":true'):
                    raise RuntimeError(f"ocr-bytes: the {kind} extraction failed: {reply[:300]!r}")
            for c in [1, 2]:
                rates = {kind: [] for kind in steps}
                ratios = []
                for _ in range(runs):
                    for kind, step in steps.items():
                        v = self.velk_load(SERVICE_PORT, step, connections=c, max_iterations=images,
                                           seconds=300, warmup=0, timeout=120)
                        rates[kind].append(v["iterations"] / v["seconds"] if v["seconds"] else None)
                    if rates["path"][-1] and rates["bytes"][-1]:
                        ratios.append(rates["bytes"][-1] / rates["path"][-1])
                self.record(f"ocr_bytes_path_c{c}", rates["path"], "images/s", "higher")
                self.record(f"ocr_bytes_data_c{c}", rates["bytes"], "images/s", "higher")
                self.record(f"ocr_bytes_ratio_c{c}", ratios, "x", "higher")

    # -- 9. the user check of a new connection --------------------------------------------------

    def connect(self):
        """What the lookup of a new connection's client user costs (bench/peer_lookup.cpp), against
        what a new loopback connection costs anyway; alone, and beside 1,000 idle connections."""
        tool = self.build / "bench" / "velk-peer-lookup"
        if not tool.exists():
            log("connect: velk-peer-lookup not built, skipped")
            return
        log("connect: the user check of a new connection against the connection itself")
        for idle in (0, 1000):
            lookup, connection, share = [], [], []
            for _ in range(1 if self.q else self.runs):
                out = run([str(tool), str(idle)], timeout=120)
                figures = {}
                for line in out.splitlines():
                    name, _, value = line.rpartition(": ")
                    if value.endswith(" us"):
                        figures[name] = float(value[:-3])
                lookup.append(figures["peer user lookup"])
                connection.append(figures["new loopback connection (connect, accept, close)"])
                share.append(lookup[-1] / connection[-1])
            self.record(f"peer_lookup_us_idle{idle}", lookup, "us", "lower")
            self.record(f"new_connection_us_idle{idle}", connection, "us", "lower")
            self.record(f"peer_lookup_share_idle{idle}", share, "x", "lower")

    # -- 6. start-up ----------------------------------------------------------------------------

    def startup(self):
        log("start-up: exec to first /api/health answer, and idle resident memory")
        times, rss, threads = [], [], []
        for _ in range(3 if self.q else self.a.startup_runs):
            out = parse_pairs(run([str(self.load), "--port", str(SERVICE_PORT), "--idle-ms", "300",
                                   "--spawn", str(self.service), "--working-dir", str(self.workdir)],
                                  timeout=60))
            wait_port_free(SERVICE_PORT)
            times.append(out["startup_us"] / 1000.0)
            rss.append(out["idle_rss_kb"] / 1024.0)
            threads.append(out["threads"])
        self.record("startup_ms", times, "ms", "lower")
        self.record("idle_rss_mb", rss, "MB", "lower")
        self.record("idle_threads", threads, "threads", "lower")


def percentile(values, p):
    """The nearest-rank p-th percentile."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)]


def fmt(v, digits=None):
    if v is None:
        return "-"
    if isinstance(v, str):
        return v
    if digits is not None:
        return f"{v:.{digits}f}"
    a = abs(v)
    if a >= 1000:
        return f"{v:,.0f}"
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def machine():
    mem_kb = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kb = int(line.split()[1])
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return {"cores": os.cpu_count(), "memory_gb": round(mem_kb / 1024 / 1024, 1), "cpu": cpu,
            "kernel": platform.release(), "load_average": os.getloadavg()}


# ---------------------------------------------------------------------------------------------
# Goals, table and document


def goal_rows(r):
    """(figure, goal text, value text, met or None) for the goals."""
    rows = []

    def med(key):
        v = r.get(key)
        return v.get("median") if isinstance(v, dict) else None

    ratio, p99 = med("health_ratio_vs_go"), med("health_p99")
    if ratio is None and med("health_rate") is not None:
        ratio = med("health_rate") / 29000.0  # Go's 28-30k measured earlier on this kind of machine
    rows.append(("1. Health req/s vs Go net/http", ">= 2x, p99 < 5 ms",
                 f"{fmt(med('health_rate'))}/s = {fmt(ratio)}x, p99 {fmt(p99)} ms",
                 None if ratio is None else ratio >= 2 and p99 < 5))
    q, added = med("query_ratio_vs_direct"), med("query_added_p50")
    rows.append(("2. Query path vs direct probe + generate", ">= 0.8x, < 100 us added p50",
                 f"{fmt(q)}x, +{fmt(added)} us", None if q is None else q >= 0.8 and added < 100))
    pend = r.get("pending")
    if pend:
        ok = (pend["completed"] == pend["count"] and pend["peak_rss_kb"] < 64 * 1024
              and pend["health_p99_ms"] < 10 and pend["threads_during"] == pend["threads_before"])
        rows.append((f"3. {pend['count']} pending queries", "all complete, RSS < 64 MB, health p99 < 10 ms, threads same",
                     f"{pend['completed']}/{pend['count']}, peak {pend['peak_rss_kb'] / 1024:.1f} MB, "
                     f"p99 {pend['health_p99_ms']:.2f} ms, threads {pend['threads_before']}->{pend['threads_during']}", ok))
    g, a = med("image_rss_growth_x"), med("image_added_ms")
    if g is not None:
        cold = med("image_added_cold_ms")
        rows.append((f"4. {fmt(med('image_mb'))} MB image query", "RSS growth < 3x payload, < 30 ms added",
                     f"{fmt(g)}x ({fmt(med('image_rss_growth_mb'))} MB), +{fmt(a)} ms"
                     + (f" (first query: +{fmt(cold)} ms)" if cold is not None else ""), g < 3 and a < 30))
    o = med("ocr_ratio")
    if o is not None:
        rows.append(("5. OCR best service vs best direct", ">= 0.95x",
                     f"{fmt(med('ocr_best_service'))} vs {fmt(med('ocr_best_direct'))} images/s = {fmt(o, 3)}x", o >= 0.95))
        # At each number of clients against the best direct rate with as many runs at once.
        levels = sorted(int(k.rsplit("_c", 1)[1]) for k in r if k.startswith("ocr_service_limit1_c"))
        per_level = []
        for c in levels:
            direct = [med(k) for k in r if k.startswith("ocr_direct_") and k.endswith(f"_p{c}")]
            direct = [d for d in direct if d]
            service = med(f"ocr_service_limit1_c{c}")
            if direct and service is not None:
                per_level.append((c, service / max(direct)))
        if per_level:
            rows.append(("5b. OCR service vs best direct, at each concurrency", ">= 0.95x at 1, 2, 4, 8",
                         ", ".join(f"c{c} {x:.2f}x" for c, x in per_level), min(x for _, x in per_level) >= 0.95))
    fa, sr = med("stream_first_added_ms"), med("stream_rate_ratio")
    if fa is not None and sr is not None:
        rows.append(("7. Streamed answer vs straight from the model service", "< 1 ms to the first line, >= 0.9x pieces/s",
                     f"+{fmt(fa)} ms, {fmt(med('stream_rate_service'))} vs {fmt(med('stream_rate_direct'))} pieces/s = "
                     f"{fmt(sr, 3)}x", fa < 1 and sr >= 0.9))
    for name, goal in (("snippet", 10), ("dialog", 4), ("paragraph", 2), ("fullhd", 1.1)):
        x = med(f"ocr_engine_{name}_speedup")
        if x is not None:
            rows.append((f"8. OCR {name}: warm worker vs command line, 1 client", f">= {goal}x",
                         f"{fmt(med(f'ocr_engine_{name}_cli_ms'))} -> {fmt(med(f'ocr_engine_{name}_service_ms'))} ms"
                         f" = {fmt(x)}x", x >= goal))
    two = med("ocr_engine_snippet_service_c2")
    if two is not None:
        rows.append(("8. OCR snippets at 2 clients", ">= 100 images/s",
                     f"{fmt(two)} images/s (command line {fmt(med('ocr_engine_snippet_cli_c2'))})", two >= 100))
    rss = r.get("ocr_engine_rss")
    if rss:
        back = rss["after_idle_mb"] <= rss["fresh_mb"] + 1.0 and rss["workers_left"] == 0
        rows.append(("8. Service memory after --ocr-idle", "a fresh service's idle figure (+1 MB), no worker",
                     f"{rss['after_idle_mb']:.1f} MB vs {rss['fresh_mb']:.1f} MB fresh, {rss['workers_left']} workers "
                     f"(warm: {rss['warm_mb']:.1f} MB + workers {rss['workers_mb']:.1f} MB)", back))
    look, conn = med("peer_lookup_us_idle0"), med("new_connection_us_idle0")
    if look is not None:
        crowded = med("peer_lookup_us_idle1000")
        rows.append(("9. User check of a new connection", "measured (no goal)",
                     f"{fmt(look)} us per lookup vs {fmt(conn)} us per new loopback connection"
                     f" ({fmt(crowded)} us beside 1,000 idle ones)", None))
    if med("ocrpeer_speedup_small") is not None:
        pairs = [f"{label} {fmt(med(f'ocrpeer_service_{c}_p50_ms'))} vs {fmt(med(f'ocrpeer_peer_{c}_p50_ms'))} ms"
                 f" (CER {fmt(med(f'ocrpeer_service_{c}_cer'), 3)} vs {fmt(med(f'ocrpeer_peer_{c}_cer'), 3)})"
                 for c, label in PEER_CLASSES.items()]
        rows.append(("10. OCR of screen crops: service vs tesseract.js peer", "measured (no goal)",
                     "p50 " + ", ".join(pairs), None))
        rows += peer_goal_rows(med)
    s, m = med("startup_ms"), med("idle_rss_mb")
    rows.append(("6. Start-up and idle memory", "< 20 ms, < 8 MB", f"{fmt(s)} ms, {fmt(m)} MB",
                 None if s is None else s < 20 and m < 8))
    return rows


def peer_goal_rows(med):
    """The goals of the screen-crop step, as ratios of figures of the same runs (medians of the
    runs): plain speed per class, memory and time to first text against the peer; the enhanced
    reading's character errors against the peer's (0.38% and 0.5% against the peer's 0.50% and
    1.6-1.8% where they were first measured: 0.76x and 0.3x) at its time against the peer's; the
    cost of a word list over the plain text."""
    rows = []

    def ratio(a, b):
        x, y = med(a), med(b)
        return None if x is None or y in (None, 0) else x / y

    speed = {c: med(f"ocrpeer_speedup_{c}") for c in PEER_CLASSES}
    if all(v is not None for v in speed.values()):
        rows.append(("10a. Plain: speed per crop vs the peer", ">= 1.05x in every class",
                     ", ".join(f"{PEER_CLASSES[c]} {fmt(v)}x" for c, v in speed.items()),
                     all(v >= 1.05 for v in speed.values())))
    memory = ratio("ocrpeer_service_peak_mb", "ocrpeer_peer_peak_mb")
    first = ratio("ocrpeer_service_first_text_ms", "ocrpeer_peer_first_text_ms")
    if memory is not None and first is not None:
        rows.append(("10b. Plain: memory and first text vs the peer", "<= 0.5x each",
                     f"memory {fmt(memory)}x, first text {fmt(first)}x", memory <= 0.5 and first <= 0.5))
    for classes, cer_goal, time_goal, label in ((("small", "dark"), 0.76, 1.3, "crops"), (("fullhd",), 0.3, 2.0, "full HD")):
        cers = [ratio(f"ocrpeer_enhanced_{c}_cer", f"ocrpeer_peer_{c}_cer") for c in classes]
        times = [ratio(f"ocrpeer_enhanced_{c}_p50_ms", f"ocrpeer_peer_{c}_p50_ms") for c in classes]
        if any(v is None for v in cers + times):
            continue
        rows.append((f"10c. Enhanced {label}: errors and time vs the peer",
                     f"errors <= {cer_goal}x, time <= {time_goal}x",
                     ", ".join(f"{PEER_CLASSES[c]} errors {fmt(e)}x time {fmt(t)}x" for c, e, t in zip(classes, cers, times)),
                     all(e <= cer_goal for e in cers) and all(t <= time_goal for t in times)))
    costs = {c: med(f"ocrpeer_words_cost_{c}") for c in PEER_CLASSES}
    if all(v is not None for v in costs.values()):
        rows.append(("10d. A word list over the plain text", "<= 10% in every class",
                     ", ".join(f"{PEER_CLASSES[c]} {v * 100:+.0f}%" for c, v in costs.items()),
                     all(v <= 0.10 for v in costs.values())))
    return rows


def verdict(ok):
    return "-" if ok is None else ("met" if ok else "MISSED")


def print_table(r):
    rows = goal_rows(r)
    w0 = max(len(x[0]) for x in rows)
    w1 = max(len(x[1]) for x in rows)
    w2 = max(len(x[2]) for x in rows)
    print(f"{'Figure':<{w0}}  {'Goal':<{w1}}  {'Measured (median)':<{w2}}  Verdict")
    for f, g, v, ok in rows:
        print(f"{f:<{w0}}  {g:<{w1}}  {v:<{w2}}  {verdict(ok)}")


DETAIL_KEYS = [
    ("health_rate", "Health, service (wrk -c50)"), ("health_p99", "Health p99, service"),
    ("go_health_rate", "Health, Go net/http peer"), ("go_health_p99", "Health p99, Go peer"),
    ("health_ratio_vs_go", "Health ratio service / Go (per run)"),
    ("query_rate", "Query path, service"), ("direct_pair_rate", "Probe + generate straight to stand-in"),
    ("query_ratio_vs_direct", "Query ratio service / direct (per run)"),
    ("query_p50_c1", "Query p50, 1 connection"), ("direct_pair_p50_c1", "Direct pair p50, 1 connection"),
    ("query_added_p50", "Added median latency (per run)"),
    ("conversation_added_p50", "Conversation (3 turns, /api/chat): added median latency (per run)"),
    ("prompt_added_p50_beside_conversation", "Prompt: added median latency, same runs"),
    ("image_query_ms", "Large image query, service (third query of a process)"),
    ("image_direct_ms", "Same body straight to stand-in"),
    ("image_added_ms", "Added time (per run)"),
    ("image_query_cold_ms", "Large image query, first of a fresh process"),
    ("image_added_cold_ms", "Added time, first query (per run)"), ("image_rss_growth_mb", "Peak RSS growth"),
    ("image_rss_growth_x", "Peak RSS growth / payload"),
    ("startup_ms", "Start-up to first health answer"), ("idle_rss_mb", "Idle resident memory"),
    ("idle_threads", "Threads when idle"),
    ("peer_lookup_us_idle0", "User check of a connection (peer lookup)"),
    ("new_connection_us_idle0", "New loopback connection: connect, accept, close"),
    ("peer_lookup_share_idle0", "User check / new connection"),
    ("peer_lookup_us_idle1000", "User check, beside 1,000 idle connections"),
    ("new_connection_us_idle1000", "New loopback connection, beside 1,000 idle connections"),
]


def detail_table(r, before):
    lines = ["| Figure | Unit | Before (median) | After: median | min | max |", "|---|---|---|---|---|---|"]
    keys = list(DETAIL_KEYS) + [(k, "OCR " + k[4:].replace("_", " ")) for k in sorted(r)
                                if k.startswith(("ocr_direct", "ocr_service", "ocr_bytes", "ocr_engine_"))]
    for key, label in keys:
        v = r.get(key)
        if not isinstance(v, dict) or "min" not in v:
            continue
        b = before.get(key, {}).get("median") if before else None
        lines.append(f"| {label} | {v['unit']} | {fmt(b)} | {fmt(v['median'])} | {fmt(v['min'])} | {fmt(v['max'])} |")
    return "\n".join(lines)


def write_plot(curves, png, tmp):
    if not curves or not shutil.which("gnuplot"):
        return False
    data = Path(tmp) / "curves.dat"
    data.write_text("".join(f"{c} {hr} {hp} {qr} {qp}\n" for c, hr, hp, qr, qp in curves))
    script = f"""
set terminal pngcairo size 1000,420 font ",10"
set output "{png}"
set multiplot layout 1,2
set logscale x 2
set grid
set key below
set xlabel "concurrent connections"
set title "Throughput"
set ylabel "requests/s"
plot "{data}" using 1:2 with linespoints title "/api/health", \\
     "{data}" using 1:4 with linespoints title "/api/query-llm (instant stand-in)"
set title "p99 latency"
set ylabel "ms"
set logscale y 10
plot "{data}" using 1:3 with linespoints title "/api/health", \\
     "{data}" using 1:5 with linespoints title "/api/query-llm (instant stand-in)"
unset multiplot
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True, capture_output=True, timeout=60)
        return True
    except (subprocess.SubprocessError, OSError) as e:
        log(f"gnuplot failed: {e}")
        return False


def write_doc(path, r, before, notes_path, png_name, plotted):
    m = r["machine"]
    rows = goal_rows(r)
    brows = {x[0][:2]: x for x in goal_rows(before)} if before else {}
    out = ["# Benchmarks", "",
           "Written by `scripts/bench.sh` (Release build, every benchmark, this file and the plot). "
           "Every figure is the median of several runs with min and max; ratios against a peer are "
           "taken within one run and their median shown. The machine is shared and small, so single "
           "figures are noisy: compare ratios, not absolute rates.", "",
           f"- Date: {r['date']}",
           f"- Machine: {m['cores']} cores ({m['cpu']}), {m['memory_gb']} GB memory, Linux {m['kernel']}",
           f"- Load average at start / end: {' '.join(f'{x:.2f}' for x in m['load_average'])} / "
           f"{' '.join(f'{x:.2f}' for x in r['load_average_end'])}",
           f"- Runs per figure: {r['runs']}; service: `{r['service']}`", "",
           "## Goals", "",
           "| Figure | Goal | Before | After | Verdict |", "|---|---|---|---|---|"]
    for f, g, v, ok in rows:
        b = brows.get(f[:2])
        out.append(f"| {f} | {g} | {b[2] if b else '-'} | {v} | {verdict(ok)} |")
    out += ["", "## All figures", "", detail_table(r, before), ""]
    p = r.get("pending")
    if p:
        out += ["## Pending queries", "",
                f"{p['count']} queries sent at once against a stand-in that answers after {p['delay_s']:.0f} s: "
                f"{p['completed']} completed, {p['errors']} failed, in {p['seconds']:.1f} s. Resident memory "
                f"{(p['rss_before_kb'] or 0) / 1024:.1f} MB before, peak {p['peak_rss_kb'] / 1024:.1f} MB; "
                f"{p['descriptors']} descriptors open; threads {p['threads_before']} before, "
                f"{p['threads_during']} during. Meanwhile `/api/health` (10 connections, median of "
                f"{'3 runs' if r['runs'] > 1 else '1 run'}): {p['health_rate']:.0f} req/s, p99 "
                f"{p['health_p99_ms']:.2f} ms (runs: {' to '.join(f'{x:.2f}' for x in p.get('health_p99_range_ms', []))}).", ""]
    if r.get("curves"):
        out += ["## Throughput and p99 against concurrency", ""]
        if plotted:
            out += [f"![Throughput and p99 latency against concurrency]({png_name})", ""]
        out += ["| Connections | Health req/s | Health p99 ms | Query req/s | Query p99 ms |", "|---|---|---|---|---|"]
        for c, hr, hp, qr, qp in r["curves"]:
            out.append(f"| {c} | {fmt(hr)} | {fmt(hp)} | {fmt(qr)} | {fmt(qp)} |")
        out.append("")
    out += peer_section(r)
    if notes_path and Path(notes_path).exists():
        out += [Path(notes_path).read_text().rstrip(), ""]
    Path(path).write_text("\n".join(out))


PEER_HEADING = "## OCR: the service against a tesseract.js peer"
PEER_ENGINES = {"service": "service", "enhanced": "service, `enhance`", "words": "service, `output=words`",
                "peer": "tesseract.js peer"}
PEER_CLASSES = {"small": "small crop", "dark": "dark crop", "fullhd": "full HD"}


def peer_section(r):
    """The lines of the ocr-peer section (none when the step did not run)."""
    p = r.get("ocrpeer")
    if not p:
        return []

    def cell(key, digits=None, unit=""):
        v = r.get(key)
        if not isinstance(v, dict) or v.get("median") is None:
            return "-"
        if v["min"] == v["max"]:
            return fmt(v["median"], digits) + unit
        return f"{fmt(v['median'], digits)}{unit} ({fmt(v['min'], digits)}-{fmt(v['max'], digits)})"

    engines = p["engines"]
    out = [PEER_HEADING, "",
           f"Step `ocr-peer` of {r['date']}: {p['runs']} run{'s' if p['runs'] > 1 else ''}, each figure the "
           f"median of the runs (min-max); load average at the step's end "
           f"{' '.join(f'{x:.2f}' for x in p['load_average'])}. The screen crops and the peer are described "
           "in the notes below (\"OCR against a tesseract.js peer\").", "",
           "| Class (images) | Server | p50 ms per image | p90 ms | images/s, 1 client | images/s, 2 clients "
           "| character error rate |", "|---|---|---|---|---|---|---|"]
    for cls, label in PEER_CLASSES.items():
        for engine in engines:
            k = f"ocrpeer_{engine}_{cls}"
            out.append(f"| {label} ({p['classes'][cls]}) | {PEER_ENGINES[engine]} | {cell(k + '_p50_ms')} | "
                       f"{cell(k + '_p90_ms')} | {cell(k + '_c1')} | {cell(k + '_c2')} | {cell(k + '_cer', 3)} |")
    out += ["", "| Server | start to first text, ms | peak resident memory of its process tree, MB |", "|---|---|---|"]
    for engine in engines:
        out.append(f"| {PEER_ENGINES[engine]} | {cell(f'ocrpeer_{engine}_first_text_ms')} | "
                   f"{cell(f'ocrpeer_{engine}_peak_mb')} |")
    out += ["", "The peer's median time per image over the service's, within each run: " +
            ", ".join(f"{label} {cell(f'ocrpeer_speedup_{cls}', unit='x')}" for cls, label in PEER_CLASSES.items()) + ".",
            "", "What a word list (`output=words`) adds to the plain reading's median time, within each run: " +
            ", ".join(f"{label} {cell(f'ocrpeer_words_cost_{cls}', 2)}" for cls, label in PEER_CLASSES.items()) + ".", ""]
    return out


def update_doc(path, r, notes_path):
    """After a step run alone: its own section of the document (and the notes appended to it) are
    rewritten; the other figures stay as the last full run left them."""
    text = Path(path).read_text()
    notes = Path(notes_path).read_text().rstrip() if notes_path and Path(notes_path).exists() else None
    if notes:
        at = text.find("\n" + notes.splitlines()[0] + "\n")
        text = (text[:at + 1] if at >= 0 else text.rstrip() + "\n\n") + notes + "\n"
    section = "\n".join(peer_section(r))
    if section:
        start = text.find(PEER_HEADING + "\n")
        if start >= 0:
            end = text.find("\n## ", start + len(PEER_HEADING))
            text = text[:start] + section + ("\n" + text[end + 1:] if end >= 0 else "")
        else:  # before the notes
            at = text.find("\n" + notes.splitlines()[0] + "\n") if notes else -1
            text = text[:at + 1] + section + "\n" + text[at + 1:] if at >= 0 else text.rstrip() + "\n\n" + section
    Path(path).write_text(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default="build-bench")
    ap.add_argument("--service", help="the service binary (default: BUILD/velk-backend)")
    ap.add_argument("--fixture", default="tests/fixtures/hello.png")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=3, help="length of one timed load run")
    ap.add_argument("--query-connections", type=int, default=16)
    ap.add_argument("--ocr-images", type=int, default=12)
    ap.add_argument("--engine-rounds", type=int, default=9, help="rounds per image class of ocr-engines")
    ap.add_argument("--startup-runs", type=int, default=10)
    ap.add_argument("--quick", action="store_true", help="tiny sizes, one run each (CI)")
    ap.add_argument("--only", help="comma-separated: health,query,sweep,pending,image,ocr,ocr-bytes,ocr-engines,"
                                   "stream,connect,startup,ocr-peer")
    ap.add_argument("--results", help="write the results as JSON here")
    ap.add_argument("--before", help="results JSON of the code before the performance work")
    ap.add_argument("--doc", help="write the Markdown report here (and the plot beside it)")
    ap.add_argument("--notes", default="bench/notes.md", help="appended to the report")
    ap.add_argument("--render", help="run nothing: print and write the report of this results JSON")
    a = ap.parse_args()

    if a.render:
        report(json.loads(Path(a.render).read_text()), a)
        return

    for port in (SERVICE_PORT, STANDIN_PORT, GO_PORT, PEER_PORT):
        if not port_free(port):
            sys.exit(f"port {port} is taken: run through scripts/bench.sh (a network namespace of its own)")
    b = Bench(a)
    r = b.results
    r["date"] = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    r["machine"] = machine()
    r["runs"] = b.runs
    r["service"] = os.path.relpath(b.service)
    steps = {"health": b.health, "query": b.query, "sweep": b.sweep, "pending": b.pending,
             "image": b.large_image, "ocr": b.ocr, "ocr-bytes": b.ocr_bytes, "ocr-engines": b.ocr_engines,
             "stream": b.streaming, "connect": b.connect, "startup": b.startup, "ocr-peer": b.ocr_peer}
    chosen = a.only.split(",") if a.only else list(steps)
    started = time.monotonic()
    try:
        b.write_bodies()
        for name in chosen:
            steps[name]()
    finally:
        b.close()
    r["load_average_end"] = os.getloadavg()
    r["seconds"] = time.monotonic() - started
    log(f"all benchmarks: {r['seconds']:.0f} s")

    if a.results:
        Path(a.results).write_text(json.dumps(r, indent=1) + "\n")
    report(r, a)


def report(r, a):
    before = json.loads(Path(a.before).read_text()) if a.before and Path(a.before).exists() else None
    print_table(r)
    if a.doc and a.only and Path(a.doc).exists():
        update_doc(a.doc, r, a.notes)
        log(f"rewrote the sections of {a.only} in {a.doc} (the other figures are the last full run's)")
    elif a.doc:
        png = Path(a.doc).with_suffix(".png")
        plotted = write_plot(r.get("curves"), png.resolve(), tempfile.gettempdir())
        write_doc(a.doc, r, before, a.notes, png.name, plotted)
        log(f"wrote {a.doc}" + (f" and {png}" if plotted else ""))


if __name__ == "__main__":
    main()
