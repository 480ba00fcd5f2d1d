#!/usr/bin/python3
"""Runs a test program on an X server of its own (Xvfb) under the openbox window manager.

usage: under_openbox.py WIDTHxHEIGHT PROGRAM [ARGUMENTS...]

The program runs with the xcb platform on that display; its exit code is this script's.
Without Xvfb, openbox or xprop the test is skipped (exit code 77). QM_TEST_XDISPLAY names
the display to use (":15"); otherwise the X server takes the first free one.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def wait_for(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return False


def start_x(size):
    """Starts Xvfb; returns (process, display)."""
    args = ["Xvfb", "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"]
    wanted = os.environ.get("QM_TEST_XDISPLAY", "")
    if wanted:
        proc = subprocess.Popen(args[:1] + [wanted] + args[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        display = wanted
        socket = "/tmp/.X11-unix/X" + wanted.lstrip(":")
        if not wait_for(lambda: os.path.exists(socket) or proc.poll() is not None, 30) or proc.poll() is not None:
            raise RuntimeError("Xvfb did not start on " + wanted)
        return proc, display
    # The server writes the display number it took to the pipe.
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(args + ["-displayfd", str(write_end)], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        proc.kill()
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number.decode().strip()


def wm_running(env):
    out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return out.returncode == 0 and "window id" in out.stdout


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    size, program = sys.argv[1], sys.argv[2:]
    missing = [p for p in ("Xvfb", "openbox", "xprop") if not shutil.which(p)]
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return SKIP
    server = wm = None
    with tempfile.TemporaryDirectory() as home:
        try:
            server, display = start_x(size)
            env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                       QT_QPA_PLATFORM="xcb")
            env.pop("WAYLAND_DISPLAY", None)
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_for(lambda: wm.poll() is not None or wm_running(env), 60) or wm.poll() is not None:
                print("openbox did not start on " + display, file=sys.stderr)
                return 1
            print("display %s (%s) under openbox" % (display, size), flush=True)
            return subprocess.run(program, env=env).returncode
        finally:
            stop(wm)
            stop(server)


if __name__ == "__main__":
    sys.exit(main())
