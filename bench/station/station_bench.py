#!/usr/bin/python3
"""The whole station: the installed Quillmoor with 16 test-device channels at 640x480,
every one armed and recording, measured over 30 s.

Reports the CPU of Quillmoor and of all engines together (in cores), the share of each
group of threads (Quillmoor's GUI thread, which runs the frame store and the rest of the
GUI work; its other threads: capture, encoding and the test pictures' making; the
engines), the resident memory, and the number of motion alarms logged.

Usage: station_bench.py <installed program folder> [seconds]
"""
import os, shutil, signal, sqlite3, subprocess, sys, tempfile, time

CHANNELS = 16
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def comm(path):
    with open(path) as f:
        return f.read().strip()


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def engines(parent):
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == parent:
                    out.append(int(p))
            except OSError:
                pass
    return out


def sample(qm):
    """Ticks per group: gui, other quillmoor threads (by name), engines."""
    groups = {"engines": 0}
    for t in os.listdir(f"/proc/{qm}/task"):
        try:
            ticks = cpu_ticks(f"/proc/{qm}/task/{t}/stat")
            name = "GUI thread" if int(t) == qm else comm(f"/proc/{qm}/task/{t}/comm")
        except OSError:
            continue
        groups[name] = groups.get(name, 0) + ticks
    for e in engines(qm):
        try:
            groups["engines"] += cpu_ticks(f"/proc/{e}/stat")
        except OSError:
            pass
    return groups


def measure(qm, seconds, what, scale=1.0, unit="cores", aim=""):
    """Prints the CPU of Quillmoor and its engines over `seconds`, per group of threads."""
    before, t0 = sample(qm), time.time()
    time.sleep(seconds)
    after, t1 = sample(qm), time.time()
    rss = rss_kb(qm) + sum(rss_kb(e) for e in engines(qm))
    wall = t1 - t0
    shares = {k: (after.get(k, 0) - before.get(k, 0)) / TICK / wall for k in after}
    total = sum(shares.values())
    print(f"over {wall:.1f} s: {what} {scale * total:.3f} {unit}{aim}, resident {rss / 1024:.0f} MB")
    for k, v in sorted(shares.items(), key=lambda kv: -kv[1]):
        if v > 0.0005:
            print(f"  {k:24s} {scale * v:.3f} {unit}")


class Station:
    """A copy of the installed folder in a work folder of its own, run with a volume, a
    registry and a namespace of its own; profiles are written before the start."""

    def __init__(self, installed, tag):
        self.work = tempfile.mkdtemp(prefix=f"{tag}-bench-")
        self.app = os.path.join(self.work, "app")
        shutil.copytree(os.path.abspath(installed), self.app, symlinks=True)
        os.makedirs(os.path.join(self.work, "vol"))
        self.tag = tag
        self.proc = None

    def profile(self, n, rows):
        with open(os.path.join(self.app, "Profile", f"cam{n}.prf"), "w", newline="") as f:
            f.write("".join(f"{k}={v}\r\n" for k, v in rows))

    def start(self, devices, engine_count, settle=5):
        """Starts Quillmoor and waits (up to a minute) for its engines; the start then settles."""
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QUILLMOOR_UNATTENDED="1", QUILLMOOR_TEST_DEVICES=devices,
                   QUILLMOOR_VOLUMES=os.path.join(self.work, "vol"),
                   QUILLMOOR_REGISTRY=os.path.join(self.work, "reg.ini"),
                   QUILLMOOR_NS=f"{self.tag}bench-{os.getpid()}", XDG_RUNTIME_DIR=self.work)
        self.proc = subprocess.Popen([os.path.join(self.app, "quillmoor")], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while len(engines(self.proc.pid)) < engine_count and time.time() < deadline:
            time.sleep(0.5)
        print(f"engines running: {len(engines(self.proc.pid))}")
        time.sleep(settle)

    def stop(self, keep=False):
        """Ends Quillmoor (its recordings are complete then) and, unless `keep`, removes the work folder."""
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            try:
                print(f"Quillmoor ended with {self.proc.wait(60)}")
            except subprocess.TimeoutExpired:
                self.proc.kill()
            self.proc = None
        if not keep:
            shutil.rmtree(self.work, ignore_errors=True)


def main():
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    station = Station(sys.argv[1], "station")
    for n in range(CHANNELS):
        station.profile(n, [("TITLE", f"Camera {n}"), ("V_DEV", n), ("A_DEV", 0), ("V_PRT", 0), ("A_PRT", 0),
                            ("AUDIO", "False"), ("ACTIVE", "True"), ("RECORD", "True"), ("ARMED", "True"),
                            ("FTP", "False"), ("TIME_STAMP", "False"), ("M_SEN", 12),
                            ("VCODEC", "Xvid MPEG-4 Codec"), ("CAM_TYPE", "0"), ("ACODEC", "PCM"),
                            ("Video_Width", 640), ("Video_Height", 480)])
    try:
        station.start(",".join(["size=640x480"] * CHANNELS), CHANNELS)
        measure(station.proc.pid, seconds, "Quillmoor and engines")
        db = sqlite3.connect(os.path.join(station.app, "Log.abs"))
        alarms = db.execute("SELECT COUNT(*) FROM Camera WHERE Type='P' OR Type='M'").fetchone()[0]
        print(f"alarm and recording rows: {alarms}")
    finally:
        station.stop()


if __name__ == "__main__":
    main()
