#!/usr/bin/python3
"""One network-camera channel: the installed Quillmoor with channel 0 on an MJPEG stream
at 640x480 and 10 pictures a second, armed and recording, measured over 30 s.

The source is a loopback server of this script that sends pictures encoded once before
the run (ffmpeg), so that its own CPU is not the station's. Reports the CPU of Quillmoor
and of its engine together (share of one core; the aim is under 2.5 %), the share of
each group of Quillmoor's threads, and the pictures the channel received.

Usage: netcam_bench.py <installed program folder> [seconds]
"""
import http.server, os, subprocess, sys, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "station"))
from station_bench import Station, measure  # noqa: E402

FPS = 10


def pictures(work):
    """Twenty 640x480 pictures of a moving test pattern, as JPEG files' bytes."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=10",
                    "-frames:v", "20", "-q:v", "5", os.path.join(work, "p%02d.jpg")], check=True)
    return [open(os.path.join(work, f"p{i:02d}.jpg"), "rb").read() for i in range(1, 21)]


def serve(parts):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=frame")
            self.end_headers()
            k, start = 0, time.time()
            try:
                while True:
                    body = parts[k % len(parts)]
                    self.wfile.write(b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                                     % len(body) + body + b"\r\n")
                    k += 1
                    time.sleep(max(0.0, start + k / FPS - time.time()))
            except OSError:
                pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    station = Station(sys.argv[1], "netcam")
    server = serve(pictures(station.work))
    station.profile(0, [("TITLE", "Network camera"), ("CAM_TYPE", "1"),
                        ("IPCAM_IP", f"http://127.0.0.1:{server.server_port}"), ("IPCAM_vidURL", "/video.mjpg"),
                        ("IPCAM_FPI", "100"), ("ACTIVE", "True"), ("RECORD", "True"), ("ARMED", "True"),
                        ("FTP", "False"), ("TIME_STAMP", "False"), ("M_SEN", 12), ("VCODEC", "Xvid MPEG-4 Codec"),
                        ("ACODEC", "PCM")])
    try:
        station.start("", 1)
        measure(station.proc.pid, seconds, "Quillmoor and its engine", 100.0, "% of one core", " (aim: under 2.5 %)")
    finally:
        station.stop()
        server.shutdown()


if __name__ == "__main__":
    main()
