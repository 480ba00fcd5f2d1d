#!/usr/bin/python3
"""Quillmoor's web pages in a real browser: headless Chromium driven by chromedriver over
its HTTP interface, against Quillmoor started from a copy of the installed program folder
with two test devices and the web server enabled with a login.

    web_browser.py <installed program folder> [<folder for the screenshots>]

Exits 77 (skipped) when chromium or chromedriver is missing."""
import base64
import http.server
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

LOGIN, PASSWORD = "watch", "w3b-pass"
AUTH = "Basic " + base64.b64encode(f"{LOGIN}:{PASSWORD}".encode()).decode()
CHROMIUM, DRIVER = shutil.which("chromium"), shutil.which("chromedriver")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait(what, pred, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        try:
            value = pred()
            if value:
                return value
        except Exception:  # noqa: BLE001 - not there yet
            pass
        time.sleep(0.25)
    raise AssertionError("timed out waiting for " + what)


def system_dat(rows):
    """The ciphered settings file: DES-ECB under the default key, NUL padding, upper hex."""
    plain = "".join(f"{k}={v}\r\n" for k, v in rows.items()).encode("latin-1")
    plain += b"\0" * (-len(plain) % 8)
    key = b"Vorpelnix"[:8].hex()
    out = subprocess.run(["openssl", "enc", "-des-ecb", "-K", key, "-nopad", "-provider", "legacy",
                          "-provider", "default"], input=plain, capture_output=True, check=True).stdout
    return out.hex().upper().encode()


def raw(port, request, timeout=10):
    """One request on its own connection; everything the server sends until it closes
    or goes quiet."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        s.settimeout(1.5)
        try:
            while True:
                more = s.recv(65536)
                if not more:
                    break
                data += more
        except socket.timeout:
            pass
        return data


class Driver:
    """The few WebDriver commands the test needs, over chromedriver's HTTP interface."""

    def __init__(self, port, profile):
        self.base = f"http://127.0.0.1:{port}"
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": CHROMIUM,
            "args": ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1024", f"--user-data-dir={profile}"]}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        if method == "POST" and data is None:
            data = b"{}"
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.loads(r.read() or b"{}").get("value", {})

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def cdp(self, cmd, params):
        return self.s("POST", "/goog/cdp/execute", {"cmd": cmd, "params": params})

    def go(self, url):
        self.s("POST", "/url", {"url": url})

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def frame(self, css):
        """Into the frame of the current document that `css` finds; None: the top."""
        if css is None:
            self.s("POST", "/frame", {"id": None})
            return
        el = self.s("POST", "/element", {"using": "css selector", "value": css})
        self.s("POST", "/frame", {"id": el})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))

    def quit(self):
        try:
            self.call("DELETE", f"/session/{self.session}")
        except Exception:  # noqa: BLE001
            pass


PICTURE_STATE = """
var img = document.images[arguments[0]];
if (!img || !img.complete || img.naturalWidth == 0) return null;
var c = document.createElement('canvas');
c.width = 64; c.height = 48;
var g = c.getContext('2d');
g.drawImage(img, 0, 0, 64, 48);
var d = g.getImageData(0, 0, 64, 48).data, sum = 0, bright = 0;
for (var i = 0; i < d.length; i += 4) { sum = (sum * 31 + d[i] + d[i+1] * 7 + d[i+2] * 13) % 1000000007; bright += d[i] + d[i+1] + d[i+2]; }
return [img.naturalWidth, img.naturalHeight, sum, bright / (64 * 48 * 3)];
"""


def bright_share(png, box):
    """The share of pixels in box (x0, y0, x1, y1) of a screenshot that are not black."""
    w, h = 1280, 1024
    rgb = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-vf", f"scale={w}:{h}", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    x0, y0, x1, y1 = box
    lit = total = 0
    for y in range(y0, y1, 4):
        row = rgb[y * w * 3:(y + 1) * w * 3]
        for x in range(x0, x1, 4):
            total += 1
            if sum(row[x * 3:x * 3 + 3]) > 60:
                lit += 1
    return lit / total


def stop_station(station):
    station.send_signal(signal.SIGTERM)
    try:
        station.wait(30)
    except subprocess.TimeoutExpired:
        station.kill()
        station.wait(10)


def main():
    if not CHROMIUM or not DRIVER:
        print("chromium or chromedriver missing: skipped")
        return 77
    installed = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="qm-web-")
    shots = sys.argv[2] if len(sys.argv) > 2 else tmp
    app = os.path.join(tmp, "app")
    shutil.copytree(installed, app, symlinks=True)
    for f in os.listdir(os.path.join(app, "Profile")):
        if f.endswith(".prf"):
            os.remove(os.path.join(app, "Profile", f))  # first-run profiles for the test devices
    vol = os.path.join(tmp, "vol")
    os.makedirs(vol)
    env = dict(os.environ, QUILLMOOR_TEST_DEVICES="2", QUILLMOOR_NS=f"qmweb-{os.getpid()}",
               QUILLMOOR_UNATTENDED="1", QT_QPA_PLATFORM="offscreen", QUILLMOOR_VOLUMES=vol,
               QUILLMOOR_REGISTRY=os.path.join(tmp, "registry.ini"))

    def start_station():
        """The station with its web server on a free port. The port is free when it is
        picked, but another program may take it before the station listens: then, and
        only then, the station is started again on another port."""
        for _ in range(3):
            port = free_port()
            with open(os.path.join(app, "Profile", "system.dat"), "wb") as f:
                f.write(system_dat({"CB_web_enable": "True", "E_web_port": port, "E_web_login": LOGIN,
                                    "E_web_pass": PASSWORD, "E_web_fps": "10"}))
            station = subprocess.Popen([os.path.join(app, "quillmoor")], env=env, cwd=app,
                                       stdout=open(os.path.join(tmp, "quillmoor.out"), "ab"),
                                       stderr=subprocess.STDOUT)
            # Served only with the login, whatever the method.
            def served():
                return b" 401 " in raw(port, b"GET / HTTP/1.0\r\n\r\n")
            try:
                wait("the web server", lambda: web_port_taken(port) or served())
                if not web_port_taken(port):
                    return station, port
            except AssertionError:
                with open(os.path.join(tmp, "quillmoor.out"), "rb") as out:
                    sys.stderr.write(out.read()[-4000:].decode("utf-8", "replace"))
                stop_station(station)
                raise
            stop_station(station)
            print(f"port {port} was taken before the station listened; another port")
        raise AssertionError("no free port for the web server")

    def web_port_taken(port):
        try:
            db = sqlite3.connect(os.path.join(app, "Log.abs"))
            try:
                rows = db.execute("SELECT Msg FROM System").fetchall()
            finally:
                db.close()
        except sqlite3.Error:
            return False
        return any(str(port) in r[0] and "the port is in use" in r[0] for r in rows)

    station, port = start_station()
    driver_port = free_port()
    chromedriver = subprocess.Popen([DRIVER, f"--port={driver_port}"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
    other = None
    d = None
    base = f"http://127.0.0.1:{port}"
    try:
        for method in (b"GET", b"HEAD", b"POST", b"PUT", b"DELETE"):
            reply = raw(port, method + b" /led_armed.gif HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
            assert reply.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), (method, reply[:80])
            assert b'WWW-Authenticate: Basic realm="Quillmoor Web Access "\r\n' in reply
        a = f"Authorization: {AUTH}\r\n".encode()
        for path in (b"/../Profile/system.dat", b"/%2e%2e/Profile/system.dat", b"/..%2fProfile/system.dat",
                     b"/..\\Profile\\system.dat", b"/led_armed.gif%00", b"/Profile/system.dat"):
            reply = raw(port, b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n" + a + b"\r\n")
            assert reply[9:12] in (b"403", b"404"), (path, reply[:60])
        for request, status in ((b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n", b"414"),
                                (b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X: 1\r\n" * 101 + b"\r\n", b"431"),
                                (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999\r\n\r\n", b"413"),
                                (b"GET / HTTP/1.1\r\n\r\n", b"400"), (b"GET / HTTP/3.0\r\nHost: x\r\n\r\n", b"505")):
            assert raw(port, request)[9:12] == status, status

        d = Driver(driver_port, os.path.join(tmp, "profile"))
        d.cdp("Network.enable", {})
        d.cdp("Network.setExtraHTTPHeaders", {"headers": {"Authorization": AUTH}})

        def moving(what, frames, size, seconds=90):
            """Each (frame selector, picture name) shows pictures of `size` that change."""
            seen = {name: set() for _, name in frames}

            def look():
                for css, name in frames:
                    d.frame(None)
                    d.frame(css)
                    state = d.js(PICTURE_STATE, name)
                    if state and (state[0], state[1]) == size:
                        seen[name].add(state[2])
                d.frame(None)
                return all(len(s) >= 2 for s in seen.values())
            wait(what, look, seconds)

        # 1-2. The camera view: both channels' pictures arrive whole and keep changing.
        d.go(base + "/")
        moving("both channels moving in the camera view",
               [(f"#DIVcam{n} iframe", f"vFrame{n}") for n in (0, 1)], (640, 480))
        d.screenshot(os.path.join(shots, "web_cameras.png"))
        share = bright_share(os.path.join(shots, "web_cameras.png"), (60, 35, 700, 280))
        assert share > 0.3, f"camera tiles look black ({share:.2f} lit)"
        # The status frames of the page template.
        d.frame("iframe[src='/SystemStatusLED']")
        assert "led_" in d.js("return document.images[0].src;")
        assert d.js("return document.images[0].naturalWidth;") == 50
        d.frame(None)
        d.frame("iframe[src='/SensorLED0']")
        assert d.js("return document.getElementById('led_status') != null;")
        d.frame(None)

        # 3. Arm channel 0 from its frame: the panel turns blue, the link asks for ACT=0.
        def click(n, switch):
            d.frame(None)
            d.frame(f"#DIVcam{n} iframe")
            d.frame(f"#{switch}{n}")
            wait("the link of " + switch, lambda: d.js("var a = document.querySelector('a');"
                                                      "if (!a) return false; a.click(); return true;"), 20)

        def switch_state(n, switch):
            d.frame(None)
            d.frame(f"#DIVcam{n} iframe")
            d.frame(f"#{switch}{n}")
            return d.js("var a = document.querySelector('a'); var s = document.getElementById('led_status');"
                        "return a ? [a.getAttribute('href'), s.style.backgroundColor] : null;")

        click(0, "CamArmStatus")
        wait("channel 0 armed", lambda: switch_state(0, "CamArmStatus") == ["/CamArmStatus0?ACT=0", "rgb(0, 0, 255)"])
        wait("kinetra 0", lambda: subprocess.run(["pgrep", "-P", str(station.pid), "-f", "kinetra 0"],
                                                 capture_output=True).returncode == 0, 30)
        # Record channel 1: a file and its row.
        click(1, "CamRecStatus")
        wait("channel 1 recording", lambda: switch_state(1, "CamRecStatus") == ["/CamRecStatus1?ACT=0", "rgb(255, 0, 0)"])
        time.sleep(3)
        click(1, "CamRecStatus")
        wait("channel 1 stopped", lambda: switch_state(1, "CamRecStatus")[0] == "/CamRecStatus1?ACT=1")

        def recorded():
            db = sqlite3.connect(os.path.join(app, "Log.abs"))
            try:
                rows = db.execute("SELECT File FROM Camera WHERE Camera='1' AND Type='M'").fetchall()
            finally:
                db.close()
            return [r[0] for r in rows if os.path.exists(r[0]) and os.path.getsize(r[0]) > 0]
        files = wait("the recording of channel 1 and its row", recorded, 30)
        # FTP of channel 0: the panel turns lime.
        click(0, "CamFtpStatus")
        wait("FTP of channel 0 on", lambda: switch_state(0, "CamFtpStatus") == ["/CamFtpStatus0?ACT=0", "rgb(0, 255, 0)"])
        d.frame(None)

        # 4-5. The thumbnail and single views.
        d.go(base + "/i?w=1000")
        moving("both thumbnails moving", [(f"#DIVcam{n} iframe", f"vThumb{n}") for n in (0, 1)], (96, 72))
        d.screenshot(os.path.join(shots, "web_thumbnails.png"))
        assert bright_share(os.path.join(shots, "web_thumbnails.png"), (60, 10, 500, 150)) > 0.3
        d.go(base + "/viewsinglecam1?w=800&h=500")
        moving("the single view moving", [("#DIVsinglecam iframe", "vFrame1")], (640, 480), 60)
        d.screenshot(os.path.join(shots, "web_single.png"))
        assert bright_share(os.path.join(shots, "web_single.png"), (60, 30, 700, 450)) > 0.3

        # Another site's page cannot arm channel 1.
        other_port = free_port()
        page = f'<html><body><img src="{base}/CamArmStatus1?ACT=1"></body></html>'.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass
        other = http.server.HTTPServer(("127.0.0.1", other_port), Handler)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        d.go(f"http://127.0.0.1:{other_port}/")
        time.sleep(2)
        state = raw(port, f"GET /CamArmStatus1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode() + a + b"\r\n")
        assert b'href="/CamArmStatus1?ACT=1"' in state, "channel 1 was armed from another site"
        print(f"web pages in Chromium: both channels moving, channel 0 armed (kinetra 0 runs), "
              f"channel 1 recorded ({files[0]}), FTP of channel 0 on, the other site's arm refused")
        return 0
    finally:
        if d:
            d.quit()
        if other:
            other.shutdown()
        chromedriver.terminate()
        stop_station(station)
        chromedriver.wait(10)
        if "QM_KEEP" not in os.environ:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print("kept", tmp)


if __name__ == "__main__":
    sys.exit(main())
