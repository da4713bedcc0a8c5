"""-D against simulated modules: the exact table over TCP/IP, and behind a routing module."""
import json

import pytest

pytestmark = [pytest.mark.netns, pytest.mark.slow]

TCP_HEADER = ("    Device    Module   Router  Model          Firmware Version (Build)   "
              "[IP address]       Device Name")


def test_tcpip_lists_every_module_with_its_queries(run_updater, ethernet_module, netlab, tmp_path):
    ethernet_module(1, "0001A2B3", "--version", "2F020F03", "--build", "4242", "--name", "Bench\x07one")
    # Firmware before 2.10.4 has no name to ask for.
    ethernet_module(2, "0001A2B4", "--version", "2F020A03", "--build", "77", "--name", "unseen")
    r = run_updater("-D", "-t", "TCPIP", "-i", tmp_path / "store", prefix=netlab.host_prefix(), timeout=60)
    assert r.code == 0, r.err
    lines = r.out.splitlines()
    assert lines[1:4] == ["Searching for Cindervex devices", "Discovered Devices: (TCPIP)", TCP_HEADER]
    assert sorted(lines[4:]) == [
        "    0001A2B3  04       00      Fenkar         2.15.3 (      4242)        [10.78.1.2]        Bench?one",
        "    0001A2B4  04       00      Fenkar         2.10.3 (        77)        [10.78.2.2]        ",
    ]


@pytest.mark.parametrize("transport", [[], ["-t", "TCPIP"]], ids=["link-found", "link-given"])
def test_router_lists_the_modules_behind_it(run_updater, ethernet_module, netlab, tmp_path, transport):
    ethernet_module(1, "0001A2B3", "--behind", "0x10:0001C0DE", "--behind", "0x20:0001C0DF:0x11")
    r = run_updater("-D", "-r", "0001A2B3", *transport, "-i", tmp_path / "store",
                    prefix=netlab.host_prefix(), timeout=90)
    assert r.code == 0, r.err
    title = "TCPIP" if transport else "Unknown"
    assert r.out.splitlines()[1:] == [
        "Searching for Cindervex Network devices connected to 0001A2B3",
        f"Discovered Devices: ({title})",
        TCP_HEADER,
        "    0001C0DE  10       00      Fenkar         2.15.3 (    100000)        [10.78.1.2]        ",
        "    0001C0DF  20       00      Gorlin         2.15.3 (    100000)        [10.78.1.2]        ",
    ]


def test_router_lists_a_module_that_stops_answering_without_the_routers_identity(
        run_updater, ethernet_module, netlab, tmp_path):
    # Found by its serial number, then silent: its address and model stay unknown.
    router = ethernet_module(1, "0001A2B3", "--behind", "0x10:0001C0DE:0x11", "--behind", "0x20:0001C0DF:0x11")
    args = ["-D", "-r", "0001A2B3", "-t", "TCPIP", "-i", tmp_path / "store"]

    router.command("@0001C0DE answer 1")
    r = run_updater(*args, prefix=netlab.host_prefix(), timeout=30)
    assert r.code == 0, r.err
    assert r.out.splitlines()[4:] == [
        "    0001C0DE  00       04      Unknown        0.0.0 (         0)        [10.78.1.2]        ",
        "    0001C0DF  20       00      Gorlin         2.15.3 (    100000)        [10.78.1.2]        ",
    ]

    router.command("@0001C0DE answer 1")
    r = run_updater("--json", *args, prefix=netlab.host_prefix(), timeout=30)
    assert r.code == 0, r.err
    result = [e for e in map(json.loads, r.out.splitlines()) if e["event"] == "result"]
    silent, healthy = result[0]["devices"]
    assert (silent["serial"], silent["module"], silent["router"], silent["model"], silent["modelName"]) == (
        "0001C0DE", 0, 4, 0, "Unknown")
    assert silent["error"] != 0
    assert healthy == {"serial": "0001C0DF", "model": 0x11, "modelName": "Gorlin", "module": 0x20, "router": 0,
                       "version": "2.15.3", "build": 100000, "name": "", "address": "10.78.1.2",
                       "networkAddress": 0x20, "error": 0}


def test_router_not_attached_lists_nothing(run_updater, netlab, tmp_path):
    r = run_updater("-D", "-r", "0BADF00D", "-t", "TCPIP", "-i", tmp_path / "store",
                    prefix=netlab.host_prefix(), timeout=60)
    assert (r.code, r.err) == (0, "")
    assert r.out.splitlines()[1:] == ["Searching for Cindervex Network devices connected to 0BADF00D",
                                      "Discovered Devices: (TCPIP)", "    No devices found."]
