"""One child process run to its end, with what it cost: wall time, CPU time and peak memory
from wait4, which reports the child alone (a command prefix such as `ip netns exec` or
`unshare -n` execs into it, so the figures are the program's)."""
import collections
import os
import signal
import subprocess
import tempfile
import threading
import time

Usage = collections.namedtuple("Usage", "code out err seconds cpu maxrss_kib")


def run(argv, env=None, limit_s=300):
    """Runs argv; Usage.cpu is user + system seconds. A child still running after limit_s is
    killed and reported with code -9."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        proc = subprocess.Popen([str(a) for a in argv], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        guard = threading.Timer(limit_s, os.kill, (proc.pid, signal.SIGKILL))
        guard.start()
        _, status, usage = os.wait4(proc.pid, 0)  # the child's own rusage, which Popen.wait drops
        guard.cancel()
        seconds = time.monotonic() - start
        proc.returncode = os.waitstatus_to_exitcode(status)  # reaped here: keep Popen from waiting again
        out.seek(0)
        err.seek(0)
        return Usage(proc.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace"),
                     seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss)

