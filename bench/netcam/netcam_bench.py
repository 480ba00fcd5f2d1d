#!/usr/bin/python3
"""Network cameras: the installed Quillmoor beside Debian's `motion` on the same MJPEG
streams (640x480, 10 pictures a second, motion in every picture, served on loopback by
this script from pictures encoded once before the run, so that its own CPU is neither's).

For 1 and for 16 cameras, both run at the same time on the same streams, armed and
recording on motion (Quillmoor: a picture and a recording per alarm; Motion: a picture
per event and an MPEG-4 AVI at the same bitrate). Each round measures the CPU of both
over the same seconds and prints the ratio (aim: 0.7, at least under 1.0), the CPU by
group of threads and the memory (proportional set size) of every process.

Then it checks one of Quillmoor's recordings (decodes without an error, its frame rate,
its length against wall time, and its PSNR against the pictures served, with ffmpeg's
psnr filter), and measures the time from a picture with motion leaving the source to
its alarm row in the event log, over some hundreds of alarms of 16 cameras whose
pictures change every two seconds.

`motion` is needed for the comparison only: apt-get install motion (for the benchmark
only; on a station its service would watch /dev/video0). Without it (or with --alone)
only Quillmoor is measured.

Usage: netcam_bench.py <installed program folder> [--seconds S] [--rounds N]
                       [--cameras 1,16] [--latency-seconds S] [--alone] [--no-latency]
"""
import argparse, http.server, math, os, re, shutil, signal, sqlite3, statistics, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "station"))
from station_bench import Station, TICK, cpu_ticks, comm, engines  # noqa: E402

FPS = 10
SIZE = (640, 480)
BITRATE_KBPS = 96
# Pictures of a latency stream change this often (s): one alarm per change.
TOGGLE_PERIOD = 2.0


def pictures(work):
    """Twenty 640x480 pictures of a moving test pattern, as JPEG files' bytes (4:2:0, as
    cameras send them)."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", f"testsrc=size={SIZE[0]}x{SIZE[1]}:rate=10",
                    "-frames:v", "20", "-pix_fmt", "yuvj420p", "-q:v", "5", os.path.join(work, "p%02d.jpg")],
                   check=True)
    return [open(os.path.join(work, f"p{i:02d}.jpg"), "rb").read() for i in range(1, 21)]


def still_pair(work):
    """Two very different still pictures (a pattern and its negative) for the latency streams."""
    out = []
    for name, vf in (("a.jpg", "null"), ("b.jpg", "negate")):
        path = os.path.join(work, name)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                        f"testsrc=size={SIZE[0]}x{SIZE[1]}:rate=1", "-vf", vf, "-frames:v", "1", "-pix_fmt", "yuvj420p",
                        "-q:v", "5", path],
                       check=True)
        out.append(open(path, "rb").read())
    return out


class Source:
    """The loopback camera server. /video.mjpg: the moving pattern. /toggle<k>.mjpg: a still
    picture that changes to the other one every TOGGLE_PERIOD seconds (stream k's changes are
    shifted by k/16 of a period); the time of each change's first picture is kept."""

    def __init__(self, parts, pair):
        self.toggles = {}
        self.epoch = time.time()
        source = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=frame")
                self.end_headers()
                toggle = None
                if self.path.startswith("/toggle"):
                    toggle = int(self.path[len("/toggle"):].split(".")[0])
                    changes = source.toggles.setdefault(toggle, [])
                k, start, shown = 0, time.time(), None
                try:
                    while True:
                        if toggle is None:
                            body = parts[k % len(parts)]
                        else:
                            phase = int((time.time() - source.epoch + toggle * TOGGLE_PERIOD / 16) / TOGGLE_PERIOD) % 2
                            body = pair[phase]
                            if shown is not None and phase != shown:
                                changes.append(time.time())
                            shown = phase
                        self.wfile.write(b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                                         % len(body) + body + b"\r\n")
                        self.wfile.flush()
                        k += 1
                        time.sleep(max(0.0, start + k / FPS - time.time()))
                except OSError:
                    pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f"http://127.0.0.1:{self.server.server_port}"

    def close(self):
        self.server.shutdown()


# ---------------------------------------------------------------- the two stations

def system_dat(rows):
    """The ciphered settings file: DES-ECB under the default key, NUL padding, upper hex."""
    plain = "".join(f"{k}={v}\r\n" for k, v in rows.items()).encode("latin-1")
    plain += b"\0" * (-len(plain) % 8)
    key = b"Vorpelnix"[:8].hex()
    out = subprocess.run(["openssl", "enc", "-des-ecb", "-K", key, "-nopad", "-provider", "legacy",
                          "-provider", "default"], input=plain, capture_output=True, check=True).stdout
    return out.hex().upper().encode()


def quillmoor(installed, cameras, url, tag, record_on_motion=True):
    station = Station(installed, tag)
    for n in range(cameras):
        station.profile(n, [("TITLE", f"Network camera {n}"), ("CAM_TYPE", "1"), ("IPCAM_IP", url(n)),
                            ("IPCAM_vidURL", "/" + url.path(n)), ("IPCAM_FPI", "100"),
                            ("ACTIVE", "True"), ("RECORD", "False"), ("ARMED", "True"), ("FTP", "False"),
                            ("TIME_STAMP", "False"), ("M_SEN", 12), ("VCODEC", "Xvid MPEG-4 Codec"),
                            ("ACODEC", "PCM")])
    settings = {"CB_motion_capture": "True", "CB_motion_rec": "True" if record_on_motion else "False",
                "E_motion_rec_length": "10", "CB_bmp": "False", "CB_motion_snd": "False", "CB_motion_mail": "False",
                "CB_motion_ftp": "False", "CB_motion_sms": "False", "CB_motion_launch": "False"}
    with open(os.path.join(station.app, "Profile", "system.dat"), "wb") as f:
        f.write(system_dat(settings))
    # The codec settings are left unset: the bitrate is the default of 96 kbit/s.
    return station


class Url:
    def __init__(self, base, path):
        self.base, self.p = base, path

    def __call__(self, n):
        return self.base

    def path(self, n):
        return self.p(n)


class Motion:
    """Debian's motion with one camera per stream: detection on every picture, a picture per
    event (the first), an MPEG-4 AVI per event at the same bitrate, no text on the pictures,
    no web control or stream."""

    def __init__(self, cameras, url):
        self.work = tempfile.mkdtemp(prefix="motion-bench-")
        conf = os.path.join(self.work, "motion.conf")
        lines = ["daemon off", "setup_mode off", f"log_file {self.work}/motion.log", "log_level 4",
                 "webcontrol_port 0", "stream_port 0"]
        for n in range(cameras):
            cam = os.path.join(self.work, f"camera{n}.conf")
            target = os.path.join(self.work, f"cam{n}")
            os.makedirs(target)
            with open(cam, "w") as f:
                f.write("\n".join([
                    f"camera_id {n + 1}", f"camera_name cam{n}", f"netcam_url {url(n)}/{url.path(n)}",
                    f"width {SIZE[0]}", f"height {SIZE[1]}", f"framerate {FPS}", f"target_dir {target}",
                    "threshold 1500", "event_gap 10", "pre_capture 0", "post_capture 0", "text_left \"\"",
                    "text_right \"\"", "picture_output first", "picture_type jpeg", "movie_output on",
                    "movie_codec mpeg4", f"movie_bps {BITRATE_KBPS * 1000}", "movie_quality 0",
                    "movie_max_time 0", "webcontrol_port 0", "stream_port 0", ""]))
            lines.append(f"camera {cam}")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(["motion", "-n", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, cwd=self.work)

    def stop(self):
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)


# ---------------------------------------------------------------- measuring

def groups_of(pid, name_of):
    """CPU ticks of every thread of `pid`, summed by group name_of(tid, comm)."""
    out = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for t in tasks:
        try:
            ticks = cpu_ticks(f"/proc/{pid}/task/{t}/stat")
            name = name_of(int(t), comm(f"/proc/{pid}/task/{t}/comm"))
        except OSError:
            continue
        out[name] = out.get(name, 0) + ticks
    return out


def quillmoor_groups(qm):
    def name(tid, c):
        if tid == qm:
            return "GUI thread"
        if c.startswith("HTTP"):
            return "HTTP<n> workers"
        return "capture and encoders"
    g = groups_of(qm, name)
    for e in engines(qm):
        for k, v in groups_of(e, lambda tid, c: "engines").items():
            g[k] = g.get(k, 0) + v
    return g


def motion_groups(pid):
    return groups_of(pid, lambda tid, c: re.sub(r"\d+", "<n>", c))


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def show_groups(title, before, after):
    secs = {k: (after.get(k, 0) - before.get(k, 0)) / TICK for k in after}
    print(f"    {title}: " + ", ".join(f"{k} {v:.2f}" for k, v in sorted(secs.items(), key=lambda kv: -kv[1])
                                        if v >= 0.01))
    return sum(secs.values())


def compare(installed, source, cameras, seconds, rounds, peer):
    print(f"\n== {cameras} network camera{'s' if cameras > 1 else ''}, {rounds} rounds of {seconds:.0f} s ==")
    url = Url(source.base, lambda n: "video.mjpg")
    station = quillmoor(installed, cameras, url, "netcam")
    motion = None
    result = {"ratios": [], "station": None}
    try:
        station.start("", cameras, settle=0)
        if peer:
            motion = Motion(cameras, url)
        time.sleep(10)  # both settle: streams running, first alarms and recordings started
        qm = station.proc.pid
        for r in range(rounds):
            b_q, b_m, t0 = quillmoor_groups(qm), motion_groups(motion.proc.pid) if motion else {}, time.time()
            time.sleep(seconds)
            a_q, a_m, t1 = quillmoor_groups(qm), motion_groups(motion.proc.pid) if motion else {}, time.time()
            print(f"  round {r + 1} ({t1 - t0:.1f} s, load {os.getloadavg()[0]:.1f}):")
            ours = show_groups("Quillmoor and engines, CPU-s", b_q, a_q)
            line = f"    total: Quillmoor {ours:.2f} CPU-s ({100 * ours / (t1 - t0):.1f} % of one core)"
            if motion:
                theirs = show_groups("motion, CPU-s", b_m, a_m)
                result["ratios"].append(ours / theirs if theirs > 0 else float("inf"))
                line += f", motion {theirs:.2f} CPU-s, ratio {result['ratios'][-1]:.2f}"
            print(line)
        procs = [("quillmoor", qm)] + [(f"kinetra {i}", e) for i, e in enumerate(sorted(engines(qm)))]
        ours_pss = sum(pss_kb(p) for _, p in procs)
        print(f"  memory (PSS): Quillmoor {pss_kb(qm) / 1024:.0f} MiB, engines "
              f"{sum(pss_kb(p) for _, p in procs[1:]) / 1024:.0f} MiB "
              f"({len(procs) - 1} x {sum(pss_kb(p) for _, p in procs[1:]) / max(1, len(procs) - 1) / 1024:.1f}), "
              f"together {ours_pss / 1024:.0f} MiB", end="")
        if motion:
            print(f"; motion {pss_kb(motion.proc.pid) / 1024:.0f} MiB, ratio "
                  f"{ours_pss / max(1, pss_kb(motion.proc.pid)):.2f}")
        else:
            print()
        if result["ratios"]:
            rs = result["ratios"]
            print(f"  CPU ratio Quillmoor / motion, {cameras} camera(s): {min(rs):.2f}-{max(rs):.2f} "
                  f"(median {statistics.median(rs):.2f}; aim 0.7, at least under 1.0)")
    finally:
        if motion:
            motion.stop()
        station.stop(keep=True)
    result["station"] = station
    return result


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, check=False, **kw)


def thumbs(path, count=None):
    """Every coded picture of a file as a 32x24 grey thumbnail (bytes)."""
    cmd = ["ffmpeg", "-loglevel", "error", "-i", path, "-fps_mode", "passthrough"]
    if count:
        cmd += ["-frames:v", str(count)]
    raw = run(cmd + ["-vf", "scale=32:24,format=gray", "-f", "rawvideo", "-"]).stdout
    return [raw[i:i + 768] for i in range(0, len(raw) - 767, 768)]


def check_recording(station, work, frames=450):
    """Decoding errors, frame rate, length against wall time and PSNR of the longest recording."""
    video = os.path.join(station.work, "vol", "QMLog", "Video")
    files = sorted((os.path.join(video, f) for f in os.listdir(video) if f.lower().endswith(".avi")),
                   key=os.path.getsize) if os.path.isdir(video) else []
    if not files:
        print("  no recording was made")
        return
    rec = files[-1]
    errors = run(["ffmpeg", "-v", "error", "-i", rec, "-f", "null", "-"]).stderr.decode(errors="replace").strip()
    probe = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=codec_name,codec_tag_string,r_frame_rate,duration,bit_rate", "-of",
                 "default=noprint_wrappers=1", rec]).stdout.decode()
    info = dict(line.split("=", 1) for line in probe.split() if "=" in line)
    num, den = (info.get("r_frame_rate", "0/1").split("/") + ["1"])[:2]
    name = os.path.basename(rec)
    stamp = time.mktime(time.strptime(name.split("_", 1)[1][:13], "%y%m%d_%H%M%S"))
    wall = os.path.getmtime(rec) - stamp
    print(f"  recording {name}: {os.path.getsize(rec)} bytes, {info.get('codec_name')} "
          f"({info.get('codec_tag_string')}), {float(num) / float(den):.2f} frames/s, "
          f"{float(info.get('duration', 0)):.1f} s long against {wall:.1f} s of wall time (to the second), "
          f"decoding errors: {errors or 'none'}")
    # PSNR: each coded picture against the served picture it shows. The served pictures
    # differ little from one to the next (a moving pattern), so the picture a coded one
    # shows is the one it matches best: every coded picture is compared with each of them
    # (one ffmpeg pass per served picture, per-picture figures in a stats file) and the
    # best match counts; the whole figure comes from the mean squared error of all.
    sources = sorted(os.path.join(work, f) for f in os.listdir(work) if f.startswith("p") and f.endswith(".jpg"))
    count = len(thumbs(rec, frames))
    best = [None] * count  # per coded picture: (mse_avg, mse_y, mse_u, mse_v) of the best match
    for i, source in enumerate(sources):
        stats = os.path.join(work, f"psnr{i}.log")
        run(["ffmpeg", "-nostdin", "-i", rec, "-loop", "1", "-r", "10", "-i", source, "-lavfi",
             f"[0:v]setpts=N/10/TB[a];[1:v]format=yuv420p,setpts=N/10/TB[b];[a][b]psnr=stats_file={stats}",
             "-fps_mode", "passthrough", "-frames:v", str(count), "-f", "null", "-"])
        try:
            lines = open(stats).read().splitlines()
        except OSError:
            lines = []
        for k, line in enumerate(lines[:count]):
            f = dict(kv.split(":", 1) for kv in line.split() if ":" in kv)
            try:
                m = tuple(float(f[key]) for key in ("mse_avg", "mse_y", "mse_u", "mse_v"))
            except (KeyError, ValueError):
                continue
            if best[k] is None or m[0] < best[k][0]:
                best[k] = m
        if os.path.exists(stats):
            os.remove(stats)
    got = [b for b in best if b is not None]
    if not got:
        print("  PSNR not measured: no picture could be compared")
        return

    def psnr(mse):
        return 10 * math.log10(255 * 255 / mse) if mse > 0 else float("inf")

    means = [sum(b[j] for b in got) / len(got) for j in range(4)]
    per = sorted(psnr(b[0]) for b in got)
    print(f"  PSNR of its first {len(got)} coded pictures against the pictures served (each against its "
          f"best match): average {psnr(means[0]):.2f} dB (y {psnr(means[1]):.2f}, u {psnr(means[2]):.2f}, "
          f"v {psnr(means[3]):.2f}), worst picture {per[0]:.2f} dB, median {per[len(per) // 2]:.2f} dB")


def latency(installed, source, seconds):
    """Alarm rows of 16 cameras whose pictures change once a period: the time from the change
    leaving the source to the row."""
    cameras = 16
    print(f"\n== time from a picture with motion to its alarm row: {cameras} cameras, {seconds:.0f} s ==")
    url = Url(source.base, lambda n: f"toggle{n}.mjpg")
    station = quillmoor(installed, cameras, url, "netlat", record_on_motion=False)
    latencies, missed, extra = [], 0, 0
    try:
        station.start("", cameras, settle=3)
        db = sqlite3.connect(f"file:{os.path.join(station.app, 'Log.abs')}?mode=ro", uri=True, timeout=5)
        last = db.execute("SELECT COALESCE(MAX(rowid), 0) FROM Camera").fetchone()[0]
        start = time.time()
        rows = []
        while time.time() - start < seconds:
            for rowid, cam in db.execute("SELECT rowid, Camera FROM Camera WHERE rowid > ? AND Type = 'P'", (last,)):
                rows.append((time.time(), int(cam)))
                last = rowid
            time.sleep(0.005)
        db.close()
        used = set()
        for seen, cam in rows:
            changes = [c for c in source.toggles.get(cam, []) if start - 1 <= c <= seen]
            if not changes:
                continue
            change = changes[-1]
            if (cam, change) in used:
                extra += 1
                continue
            used.add((cam, change))
            latencies.append(seen - change)
        for cam, changes in source.toggles.items():
            missed += sum(1 for c in changes if start <= c <= start + seconds - 2 and (cam, c) not in used)
    finally:
        station.stop()
    if latencies:
        latencies.sort()
        print(f"  {len(latencies)} alarms: median {1000 * statistics.median(latencies):.0f} ms, "
              f"90th percentile {1000 * latencies[int(0.9 * (len(latencies) - 1))]:.0f} ms, "
              f"worst {1000 * latencies[-1]:.0f} ms; changes without an alarm: {missed}, second alarms: {extra}")
    else:
        print("  no alarm was logged")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("installed")
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cameras", default="1,16")
    ap.add_argument("--latency-seconds", type=float, default=30.0)
    ap.add_argument("--alone", action="store_true", help="Quillmoor only, without motion")
    ap.add_argument("--no-latency", action="store_true")
    args = ap.parse_args()
    peer = not args.alone
    if peer and not shutil.which("motion"):
        sys.exit("motion is missing: apt-get install motion (for the benchmark only), or run with --alone")
    work = tempfile.mkdtemp(prefix="netcam-bench-")
    source = Source(pictures(work), still_pair(work))
    print(f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} at the start")
    try:
        for cameras in [int(c) for c in args.cameras.split(",") if c]:
            result = compare(args.installed, source, cameras, args.seconds, args.rounds, peer)
            if cameras == min(int(c) for c in args.cameras.split(",") if c):
                check_recording(result["station"], work)
            shutil.rmtree(result["station"].work, ignore_errors=True)
        if not args.no_latency:
            latency(args.installed, source, args.latency_seconds)
    finally:
        source.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"load {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
