"""Cases run in another process, for faults that kill or freeze the process they happen in: a fresh
interpreter (`run_python`) or a forked child of this one (`in_child`). A hang is a failure."""

import os
import signal
import subprocess
import sys
import time
import traceback
from pathlib import Path

# The sanitizer layer preloads the ASan runtime into the interpreter.
ASAN = "libasan" in Path("/proc/self/maps").read_text()
FORK_UNDER_ASAN = ("this compiler's ASan runtime can deadlock a forked child on its own allocator "
                   "lock")


def run_python(code, timeout=60, env=None):
    """Runs `code` in a fresh interpreter with this process's import path and environment plus
    `env`: the CompletedProcess, or None when it hung past `timeout` seconds."""
    full_env = dict(os.environ, **(env or {}))
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    try:
        return subprocess.run([sys.executable, "-c", code], capture_output=True,
                              text=True, timeout=timeout, env=full_env)
    except subprocess.TimeoutExpired:
        return None


def in_child(fn, timeout=30):
    """Runs fn in a forked child: (exit code or None when it hung, what it printed on failure)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(r)
            fn()
        except BaseException:
            os.write(w, traceback.format_exc().encode())
            code = 1
        finally:
            os._exit(code)
    os.close(w)
    deadline = time.monotonic() + timeout
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(r)
            return None, "hung"
        time.sleep(0.002)
    with os.fdopen(r, "rb") as f:
        text = f.read().decode()
    return os.waitstatus_to_exitcode(done[1]), text
