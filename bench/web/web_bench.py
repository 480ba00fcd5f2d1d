#!/usr/bin/python3
"""The web server under load, beside nginx serving the same picture.

Lays out a program folder from the installed one with test device 0 at 640 x 480 and the
web server on a free loopback port with a login, starts Quillmoor, saves one /frame0
reply as frame0.jpg, and runs nginx as this user (one worker, no access log, basic
authentication from a {PLAIN} password file, /frame0 serving that file). Then, against
each server:

    wrk -t2 -c8 -d15s --latency   (HTTP/1.1, kept alive)
    ab -n 5000 -c 8 -A user:pass  (HTTP/1.0, one connection per request)

and reports requests per second, p50/p99 latency and the ratio of Quillmoor to nginx
(aim: at least a quarter under wrk). wrk, ab (apache2-utils) and nginx are installed for
the benchmark only; on a station the nginx package's own service would take port 80.

Usage: web_bench.py <installed program folder> [seconds]
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "web"))
from web_browser import AUTH, LOGIN, PASSWORD, free_port, raw, system_dat, wait  # noqa: E402


def wrk(port, seconds):
    out = subprocess.run(["wrk", "-t2", "-c8", f"-d{seconds}s", "--latency", "-H", f"Authorization: {AUTH}",
                          f"http://127.0.0.1:{port}/frame0"], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    def pct(p):
        m = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)", out, re.M)
        return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, pct(50), pct(99), int(errors.group(1)) if errors else 0


def ab(port):
    out = subprocess.run(["ab", "-q", "-n", "5000", "-c", "8", "-A", f"{LOGIN}:{PASSWORD}",
                          f"http://127.0.0.1:{port}/frame0"], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests per second:\s+([\d.]+)", out).group(1))
    p50 = float(re.search(r"^\s+50%\s+(\d+)", out, re.M).group(1))
    p99 = float(re.search(r"^\s+99%\s+(\d+)", out, re.M).group(1))
    failed = int(re.search(r"Failed requests:\s+(\d+)", out).group(1))
    return rps, p50, p99, failed


def main():
    for tool in ("wrk", "ab", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit(f"{tool} is missing: apt-get install wrk apache2-utils nginx (for the benchmark only)")
    installed = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    tmp = tempfile.mkdtemp(prefix="qm-webbench-")
    app = os.path.join(tmp, "app")
    shutil.copytree(installed, app, symlinks=True)
    for f in os.listdir(os.path.join(app, "Profile")):
        if f.endswith(".prf"):
            os.remove(os.path.join(app, "Profile", f))
    os.makedirs(os.path.join(tmp, "vol"))
    port = free_port()
    with open(os.path.join(app, "Profile", "system.dat"), "wb") as f:
        f.write(system_dat({"CB_web_enable": "True", "E_web_port": port, "E_web_login": LOGIN,
                            "E_web_pass": PASSWORD}))
    env = dict(os.environ, QUILLMOOR_TEST_DEVICES="size=640x480", QUILLMOOR_NS=f"qmwebbench-{os.getpid()}",
               QUILLMOOR_UNATTENDED="1", QT_QPA_PLATFORM="offscreen", QUILLMOOR_VOLUMES=os.path.join(tmp, "vol"),
               QUILLMOOR_REGISTRY=os.path.join(tmp, "registry.ini"))
    station = subprocess.Popen([os.path.join(app, "quillmoor")], env=env, cwd=app, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    nginx = None
    try:
        a = f"Authorization: {AUTH}\r\n".encode()

        def picture():
            reply = raw(port, b"GET /frame0 HTTP/1.0\r\n" + a + b"\r\n")
            head, _, body = reply.partition(b"\r\n\r\n")
            return body if head.startswith(b"HTTP/1.1 200") and len(body) > 1000 else None
        jpeg = wait("the first picture of channel 0", picture, 60)
        with open(os.path.join(tmp, "frame0.jpg"), "wb") as f:
            f.write(jpeg)
        with open(os.path.join(tmp, "htpasswd"), "w") as f:
            f.write(f"{LOGIN}:{{PLAIN}}{PASSWORD}\n")
        nport = free_port()
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write(f"""{user}worker_processes 1;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/nb; proxy_temp_path {tmp}/np; fastcgi_temp_path {tmp}/nf;
  uwsgi_temp_path {tmp}/nu; scgi_temp_path {tmp}/ns;
  server {{
    listen 127.0.0.1:{nport};
    auth_basic "Quillmoor Web Access ";
    auth_basic_user_file {tmp}/htpasswd;
    location = /frame0 {{ default_type image/jpeg; alias {tmp}/frame0.jpg; }}
  }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-c", os.path.join(tmp, "nginx.conf"), "-p", tmp],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait("nginx", lambda: b" 200 " in raw(nport, b"GET /frame0 HTTP/1.0\r\n" + a + b"\r\n"), 20)

        results = {}
        for name, p in (("quillmoor", port), ("nginx", nport)):
            results[name] = (wrk(p, seconds), ab(p))
        print(f"picture: {len(jpeg)} bytes (640x480, quality 90)")
        for name, (w, b) in results.items():
            print(f"{name:9s} wrk: {w[0]:8.0f} req/s  p50 {w[1]:.2f} ms  p99 {w[2]:.2f} ms  non-2xx {w[3]}")
            print(f"{'':9s} ab:  {b[0]:8.0f} req/s  p50 {b[1]:.0f} ms  p99 {b[2]:.0f} ms  changed lengths {b[3]}")
        ratio = results["quillmoor"][0][0] / results["nginx"][0][0]
        print(f"Quillmoor / nginx under wrk: {ratio:.2f} (aim: at least 0.25)")
        print(f"Quillmoor / nginx under ab:  {results['quillmoor'][1][0] / results['nginx'][1][0]:.2f}")
        return 0 if ratio >= 0.25 else 1
    finally:
        if nginx:
            nginx.send_signal(signal.SIGQUIT)
            nginx.wait(10)
        station.send_signal(signal.SIGTERM)
        try:
            station.wait(30)
        except subprocess.TimeoutExpired:
            station.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
