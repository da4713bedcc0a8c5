"""Private networks for end-to-end tests: a host namespace where the updater and the update
server run, and peer namespaces (one per simulated Ethernet module) joined to it by veth
pairs. Nothing a test sends can reach a real network. Needs root and `ip`."""
import itertools
import os
import subprocess

_names = itertools.count()


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)


def available():
    """None when namespaces can be made here, else the reason."""
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    try:
        subprocess.run(["ip", "-V"], check=True, capture_output=True, timeout=5)
    except (OSError, subprocess.SubprocessError):
        return "needs the ip command"
    return None


class NetLab:
    """Peer i has address 10.78.i.2; the host side of its pair 10.78.i.1."""

    def __init__(self):
        tag = "%d%d" % (os.getpid() % 100000, next(_names))
        self.tag = tag
        self.host = "e2eh" + tag
        self.peers = []
        _ip("netns", "add", self.host)
        _ip("-n", self.host, "link", "set", "lo", "up")

    def host_prefix(self):
        return ["ip", "netns", "exec", self.host]

    def peer_prefix(self, i):
        return ["ip", "netns", "exec", "e2ep%s_%d" % (self.tag, i)]

    @staticmethod
    def peer_address(i):
        return "10.78.%d.2" % i

    def add_peer(self, i):
        peer = "e2ep%s_%d" % (self.tag, i)
        outside, inside = "e%sh%d" % (self.tag, i), "e%sp%d" % (self.tag, i)
        _ip("netns", "add", peer)
        self.peers.append(peer)
        _ip("link", "add", outside, "netns", self.host, "type", "veth", "peer", "name", inside, "netns", peer)
        _ip("-n", self.host, "addr", "add", "10.78.%d.1/24" % i, "dev", outside)
        _ip("-n", self.host, "link", "set", outside, "up")
        _ip("-n", peer, "addr", "add", "10.78.%d.2/24" % i, "dev", inside)
        _ip("-n", peer, "link", "set", inside, "up")
        _ip("-n", peer, "link", "set", "lo", "up")
        return self.peer_address(i)

    def close(self):
        for name in [*self.peers, self.host]:
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)
