#!/usr/bin/python3
"""A scripted network camera for the tests, on loopback.

Usage: camera.py JPEG_A JPEG_B LOGFILE [PORT]
Prints its port on the first line. Paths:
  /pic                one picture (A)            /picb     one picture (B)
  /err/<code>         that status with an HTML page
  /html               200 with an HTML body
  /hang               never answers
  /stall              200, half a picture, then nothing
  /stream             MJPEG stream of A, 20 parts a second, endless
  /streamb            the same with B
  /stream10           A at 10 parts a second
  /close/<n>          a stream of n parts, then the connection closes
  /bad/<n>            a stream of n bad parts, then good ones (endless)
  /stallstream        two parts, then nothing
  /noparts/<kind>     200 multipart, then bytes that never make a part, endless:
                      noboundary (no boundary line), changed (the boundary changes
                      after the first line), endless (one part that never ends)
  /redir/<k>          302 to /redir/<k-1>; /redir/0 is /pic
  /other/<port>       302 to the same path /pic on another loopback port
  /switch             what the file LOGFILE.mode names (a path without its "/")
Each request appends "path|Authorization|Referer" to LOGFILE.
"""
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

JPEG_A = open(sys.argv[1], 'rb').read()
JPEG_B = open(sys.argv[2], 'rb').read()
LOG = sys.argv[3]
PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 0
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'

    def log_message(self, *args):
        pass

    def picture(self, body, ctype='image/jpeg', status=200):
        self.send_response(status)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, parts, pause=0.05):
        self.send_response(200)
        self.send_header('Content-Type', 'multipart/x-mixed-replace; boundary=frame')
        self.end_headers()
        for body in parts:
            self.wfile.write(b'--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n' % len(body))
            self.wfile.write(body + b'\r\n')
            self.wfile.flush()
            time.sleep(pause)

    def do_GET(self):
        with lock, open(LOG, 'a') as f:
            f.write('%s|%s|%s\n' % (self.path, self.headers.get('Authorization', ''),
                                    self.headers.get('Referer', '')))
        path = self.path.split('?')[0]
        if path == '/switch':
            with open(LOG + '.mode') as f:
                path = '/' + f.read().strip()
        p = path.split('/')[1:]
        try:
            if p[0] == 'pic':
                self.picture(JPEG_A)
            elif p[0] == 'picb':
                self.picture(JPEG_B)
            elif p[0] == 'err':
                self.picture(b'<html><body>error</body></html>', 'text/html', int(p[1]))
            elif p[0] == 'html':
                self.picture(b'<html><body>a login page</body></html>', 'text/html')
            elif p[0] == 'hang':
                time.sleep(120)
            elif p[0] == 'stall':
                self.send_response(200)
                self.send_header('Content-Type', 'image/jpeg')
                self.send_header('Content-Length', str(len(JPEG_A)))
                self.end_headers()
                self.wfile.write(JPEG_A[:len(JPEG_A) // 2])
                self.wfile.flush()
                time.sleep(120)
            elif p[0] == 'stream':
                self.stream(iter(lambda: JPEG_A, None))
            elif p[0] == 'stream10':
                self.stream(iter(lambda: JPEG_A, None), 0.1)
            elif p[0] == 'streamb':
                self.stream(iter(lambda: JPEG_B, None))
            elif p[0] == 'close':
                self.stream([JPEG_A] * int(p[1]))
            elif p[0] == 'bad':
                n = int(p[1])

                def parts():
                    for _ in range(n):
                        yield b'<html>garbage</html>'
                    while True:
                        yield JPEG_A
                self.stream(parts())
            elif p[0] == 'noparts':
                self.send_response(200)
                self.send_header('Content-Type', 'multipart/x-mixed-replace; boundary=frame')
                self.end_headers()
                junk = b'x' * 4000 + b'\r\n'
                if p[1] == 'changed':
                    self.wfile.write(b'--frame\r\nContent-Type: image/jpeg\r\n\r\n' + JPEG_A + b'\r\n')
                    part = b'--other\r\nContent-Type: image/jpeg\r\n\r\n' + JPEG_A + b'\r\n'
                elif p[1] == 'endless':
                    self.wfile.write(b'--frame\r\nContent-Type: image/jpeg\r\n\r\n' + JPEG_A)
                    part = junk
                else:
                    part = junk
                while True:
                    self.wfile.write(part)
                    self.wfile.flush()
                    time.sleep(0.02)
            elif p[0] == 'stallstream':
                self.stream([JPEG_A, JPEG_A])
                time.sleep(120)
            elif p[0] in ('redir', 'other'):
                if p[0] == 'redir':
                    k = int(p[1])
                    to = '/redir/%d' % (k - 1) if k > 0 else '/pic'
                else:
                    to = 'http://127.0.0.1:%s/pic' % p[1]
                self.send_response(302)
                self.send_header('Location', to)
                self.send_header('Content-Length', '0')
                self.end_headers()
            else:
                self.picture(b'no such path', 'text/plain', 404)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(('127.0.0.1', PORT), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
