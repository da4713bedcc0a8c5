"""The fault and kill campaigns in short: updates under random faults end verified or cleanly
failed, and an updater killed mid-way leaves a store the next update can use."""
import os
import subprocess
import tempfile

import pytest

import netlab
from conftest import ROOT, UPDATER, sanitizer_env

pytestmark = [pytest.mark.netns, pytest.mark.slow]


def campaign(*args):
    reason = netlab.available()
    if reason:
        if os.environ.get("CI"):
            pytest.fail(reason)
        pytest.skip(reason)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "UPDATER_BIN": UPDATER, "TMPDIR": tempfile.gettempdir(),
           **sanitizer_env()}
    done = subprocess.run(["/usr/bin/python3", *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=600)
    return done.returncode, done.stdout + done.stderr


def test_fault_campaign_has_no_bad_run():
    code, out = campaign(ROOT / "bench" / "fault_campaign", 20, 1000)
    assert code == 0, out
    assert out.splitlines()[-1].startswith("runs 20, ")


def test_kill_campaign_leaves_a_usable_store():
    code, out = campaign(ROOT / "bench" / "kill_campaign", 10, 4242)
    assert code == 0, out
    assert out.splitlines()[-1].startswith("kills 10 ")
