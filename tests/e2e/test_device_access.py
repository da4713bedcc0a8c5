"""A user whom the system refuses a device is told which node and how to get access. The
updater runs as a user without a database entry; the nodes are ptys (a serial port, and the
USB node of a module emulated with umockdev) whose mode decides the access."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import ROOT, run_updater_at

sys.path.insert(0, str(ROOT / "sim"))
import birdfile  # noqa: E402

USER = 54321  # no entry in the user database, in no group
SERIAL = "0001A2B3"
SERIAL_HINT = "is denied: join the dialout group (sudo usermod -aG dialout $USER) and log in again"
MODULE_HINT = ("is denied: install the udev rule 70-cindervex.rules (see man updater) and replug the module, "
               "or join the plugdev group (sudo usermod -aG plugdev $USER) and log in again")


@pytest.fixture
def user_home():
    """A HOME (holding the store) that the unprivileged user owns."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run as another user")
    path = tempfile.mkdtemp(prefix="updater-access-")
    os.chown(path, USER, USER)
    yield path
    shutil.rmtree(path)


def run_as_user(args, home, prefix=(), env=None, timeout=30):
    as_user = ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups"]
    return run_updater_at([str(a) for a in args], home, env, timeout, [*prefix, *as_user])


@pytest.fixture
def pty_node():
    master, slave = os.openpty()
    yield os.ttyname(slave)
    os.close(slave)
    os.close(master)


@pytest.mark.parametrize("mode, hinted", [(0o600, True), (0o666, False)], ids=["denied", "allowed"])
def test_serial_port_access(user_home, pty_node, mode, hinted):
    os.chmod(pty_node, mode)
    got = run_as_user(["-N", "-s", pty_node, "-i", user_home], user_home)
    assert got.code == 1
    lines = got.err.splitlines()
    after = lines[lines.index("Got no response from chip") + 1:]
    assert after == ([f"Access to {pty_node} {SERIAL_HINT}"] if hinted else [])


@pytest.mark.usb
@pytest.mark.parametrize("mode, hinted", [(0o600, True), (0o666, False)], ids=["denied", "allowed"])
def test_module_node_access(make_module, user_home, mode, hinted):
    if shutil.which("umockdev-wrapper") is None:
        pytest.fail("umockdev-wrapper is not installed")
    # The module stays on the bus when its loader starts: a node it came back on would not
    # have been opened up to the user.
    module = make_module("--usb", "--serial", SERIAL, "--model", "0x11", "--after-load", "stay",
                         prefix=["umockdev-wrapper"])
    testbed = module.ready["umockdev_dir"]
    # The user's umockdev-wrapper reads the emulated /dev and /sys and talks to the ioctl
    # sockets; chmod -R leaves the nodes (symlinks to ptys) alone.
    subprocess.run(["chmod", "-R", "a+rwX", testbed], check=True)
    node = module.ready["devnode"]
    os.chmod(os.path.join(testbed, node.lstrip("/")), mode)
    hint = f"Access to {node} {MODULE_HINT}"

    def run(*args):
        return run_as_user([*args, "-i", user_home], user_home, prefix=["unshare", "-n", "umockdev-wrapper"],
                           env={"UMOCKDEV_DIR": testbed}, timeout=60)

    # Discovery skips a module it cannot open, and says why after the list. Before the
    # update: the module's reboot puts it on a node of its own.
    listed = run("-D", "-t", "USB")
    assert listed.code == 0
    assert listed.err == (hint + "\n" if hinted else "")
    assert ("No devices found." in listed.out) == hinted
    image = os.path.join(user_home, "150.bird")
    with open(image, "wb") as f:
        f.write(birdfile.module_image(int(SERIAL, 16), build=150, fw_size=256))
    os.chown(image, USER, USER)
    got = run("-U", "-d", SERIAL, "-f", image, "-u", "http://127.0.0.1:9/cgi/u")
    if hinted:
        assert got.code == 1
        assert got.err.splitlines()[-2:] == [f"Failed to connect to module [{SERIAL}]", hint]
    else:
        assert (got.code, got.err) == (0, ""), got.out + got.err
