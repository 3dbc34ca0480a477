#!/usr/bin/env python3
"""What bench/run_benchmarks.py makes of docs/benchmarks.md after a step run alone
(`scripts/bench.sh --only ocr-peer`): the step's own section and the notes appended to the
document are rewritten, and every other figure stays as the last full run left it."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import run_benchmarks as rb  # noqa: E402

NOTES = "## How the figures are taken\n\n- new notes\n"
OLD_NOTES = "## How the figures are taken\n\n- old notes\n\n## Changes and what each did\n\n- old change\n"
HEAD = "# Benchmarks\n\n## Goals\n\n| 1. Health | met |\n\n## All figures\n\n| Health | 49,684 |\n\n"
OLD_PEER = rb.PEER_HEADING + "\n\nold peer figures\n\n"


def figure(value):
    return {"median": value, "min": value, "max": value, "runs": [value]}


def peer_results():
    r = {"date": "2027-01-14 09:00 UTC",
         "ocrpeer": {"engines": ["service", "peer"], "classes": {"small": 24, "dark": 16, "fullhd": 1},
                     "runs": 1, "load_average": [1.0, 1.0, 1.0]}}
    for engine in ("service", "peer"):
        for cls in rb.PEER_CLASSES:
            for key in ("p50_ms", "p90_ms", "c1", "c2", "cer"):
                r[f"ocrpeer_{engine}_{cls}_{key}"] = figure(12.5)
        r[f"ocrpeer_{engine}_first_text_ms"] = figure(300.0)
        r[f"ocrpeer_{engine}_peak_mb"] = figure(98.0)
    for cls in rb.PEER_CLASSES:
        r[f"ocrpeer_speedup_{cls}"] = figure(1.5)
    return r


class UpdateDoc(unittest.TestCase):
    def test_a_step_run_alone_rewrites_only_its_section_and_the_notes(self):
        section = "\n".join(rb.peer_section(peer_results()))
        cases = [
            # (name, document before, results of the run, document after)
            ("the peer's section replaced where it stands",
             HEAD + OLD_PEER + OLD_NOTES, peer_results(), HEAD + section + "\n" + NOTES),
            ("the peer's section put before the notes",
             HEAD + OLD_NOTES, peer_results(), HEAD + section + "\n" + NOTES),
            ("a section last in a document without notes",
             HEAD + OLD_PEER.rstrip() + "\n", peer_results(), HEAD + section + "\n" + NOTES),
            ("a step without a section: only the notes",
             HEAD + OLD_PEER + OLD_NOTES, {"date": "2027-01-14 09:00 UTC"}, HEAD + OLD_PEER + NOTES),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            doc, notes = Path(tmp) / "benchmarks.md", Path(tmp) / "notes.md"
            notes.write_text(NOTES)
            for name, before, results, after in cases:
                with self.subTest(name):
                    doc.write_text(before)
                    rb.update_doc(doc, results, notes)
                    self.assertEqual(doc.read_text(), after)

    def test_the_section_holds_every_figure_of_the_step(self):
        r = peer_results()
        r["ocrpeer_peer_dark_p90_ms"] = {"median": 108.0, "min": 104.0, "max": 170.0, "runs": [104.0, 108.0, 170.0]}
        lines = rb.peer_section(r)
        self.assertEqual(lines[0], rb.PEER_HEADING)
        self.assertIn("| dark crop (16) | tesseract.js peer | 12.5 | 108 (104-170) | 12.5 | 12.5 | 12.500 |", lines)
        self.assertIn("| service | 300 | 98.0 |", lines)
        self.assertEqual(rb.peer_section({"date": "x"}), [])

    def test_a_full_run_writes_the_section_before_the_notes(self):
        r = peer_results()
        r.update(machine={"cores": 2, "cpu": "cpu", "memory_gb": 24, "kernel": "6", "load_average": [0, 0, 0]},
                 load_average_end=[0, 0, 0], runs=1, service="build/velk-backend")
        with tempfile.TemporaryDirectory() as tmp:
            doc, notes = Path(tmp) / "benchmarks.md", Path(tmp) / "notes.md"
            notes.write_text(NOTES)
            rb.write_doc(doc, r, None, notes, "benchmarks.png", False)
            text = doc.read_text()
        self.assertLess(text.index("## Goals"), text.index(rb.PEER_HEADING))
        self.assertTrue(text.endswith("\n" + "\n".join(rb.peer_section(r)) + "\n" + NOTES))


if __name__ == "__main__":
    unittest.main(verbosity=2)
