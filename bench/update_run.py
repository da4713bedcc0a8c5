"""One `updater -U` of a firmware-only image into the simulated module of a campaign lab
(bench/campaign_lab.py), checked byte for byte, with what it cost (bench/child_usage.py)."""
import campaign_lab as lab_
import child_usage

SEED = 17


def image(size):
    """Firmware only, so that the first PREPARE the module sees starts the firmware."""
    return lab_.birdfile.wrap(lab_.birdfile.payload([
        lab_.birdfile.info(300, "2.30.0", int(lab_.SERIAL, 16), "Gorlin"),
        lab_.birdfile.firmware(0x8000, lab_.birdfile.pattern(size, SEED))]))


def update(lab, updater, module, name, size, pooled):
    """-U of an image of `size` bytes with UEI byte arrays (pooled: -m 1) or DATA packets
    (-m 0); exits when the update fails or the module kept other bytes."""
    work = lab.home.parent
    path = work / f"{name}.bird"
    path.write_bytes(image(size))
    env = {"PATH": "/usr/bin:/bin", "HOME": str(lab.home), **lab_.sanitizer_env()}
    run = child_usage.run([*lab.host, updater, "-U", "-d", lab_.SERIAL, "-f", path,
                           "-m", "1" if pooled else "0", "-i", work / f"store-{name}",
                           "-u", "http://127.0.0.1:9/cgi/u"], env=env, limit_s=600)
    if run.code != 0:
        raise SystemExit(f"{name}: updater failed ({run.code}):\n{run.out[-1500:]}{run.err[-1500:]}")
    firmware = [data for kind, _, _, data in module.kept() if kind == lab_.birdfile.FIRMWARE]
    if firmware != [lab_.birdfile.pattern(size, SEED)]:
        raise SystemExit(f"{name}: the module did not keep the image")
    return run
