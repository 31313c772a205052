"""The C++ reference walk (bench/walk_ref.cpp) for the Python benchmarks.

`reference_times` writes the trie, the lexer tables and the walks into a dump, builds walk_ref
(a Release build of the core in build/bench, configured on first use) and runs it. walk_ref times
the minimal reference walk and the kernel's own walk (walk_payload's work without the interpreter
lock) interleaved in one process, so each kernel figure gets its ratio to the reference.
"""

import os
import struct
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "bench"


def _bytes(b):
    return struct.pack("<Q", len(b)) + bytes(b)


def _words(ws):
    ws = list(ws)
    return struct.pack(f"<I{len(ws)}Q", len(ws), *ws)


def _u16s(v):
    v = list(v)
    return struct.pack(f"<I{len(v)}H", len(v), *v)


def _rows(rows):
    return struct.pack("<I", len(rows)) + b"".join(_words(r) for r in rows)


def dump(path, nodes, dense, lazy_payload, ignored, literal, walks):
    """walks: [(label, remainder, a_mask words)]."""
    out = [b"VWR1", _bytes(nodes), _bytes(dense.trans), _bytes(dense.accept),
           struct.pack("<Q", dense.n_terminals), _rows(dense.accepts_all), _rows(dense.live),
           struct.pack("<i", dense.dfa_start), _words(ignored), _words(literal)]
    if lazy_payload is None:
        out.append(struct.pack("<I", 0))
    else:
        gclass_of, blobs, cmap = lazy_payload
        out += [struct.pack("<I", 1), _u16s(gclass_of), struct.pack("<I", len(blobs)),
                *map(_bytes, blobs), struct.pack("<I", len(cmap)), *map(_u16s, cmap)]
    out.append(struct.pack("<I", len(walks)))
    for label, remainder, a_mask in walks:
        out += [_bytes(label.encode()), _bytes(remainder), _words(a_mask)]
    Path(path).write_bytes(b"".join(out))


def binary():
    """Path of walk_ref, built (Release) when missing or older than the sources."""
    env = dict(os.environ, PATH=f"{ROOT / '.venv' / 'bin'}:{os.environ.get('PATH', '')}")
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DVELTRA_BUILD_MODULE=OFF",
                        "-DVELTRA_BUILD_TESTS=ON"], check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "walk_ref"], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    return BUILD / "walk_ref"


def reference_times(nodes, dense, lazy_payload, ignored, literal, walks, repeat=31):
    """{label: dict(ref, ref_min, dense, dense_min, lazy, lazy_min in µs, visited, ci)}, and under
    "tables" the bytes each walker precomputed: dict(dense, lazy)."""
    exe = binary()
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "walks.dump"
        dump(path, nodes, dense, lazy_payload, ignored, literal, walks)
        text = subprocess.run([str(exe), str(path), str(repeat)], check=True, capture_output=True,
                              text=True).stdout
    got = {}
    for line in text.splitlines():
        label, *vals = line.split("\t")
        if label == "tables":
            got[label] = {"dense": int(vals[0]), "lazy": int(vals[1])}
            continue
        keys = ("ref", "ref_min", "dense", "dense_min", "lazy", "lazy_min")
        got[label] = {k: float(v) for k, v in zip(keys, vals)}
        got[label]["visited"], got[label]["ci"] = int(vals[6]), int(vals[7])
    return got
