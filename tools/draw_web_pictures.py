#!/usr/bin/python3
"""Draws the three pictures of the web pages (data/WWW) and writes them as GIF through
ffmpeg: the armed and disarmed lamps of the system status frame (50 x 15) and the
button of the single-camera view that leads back to all cameras (24 x 24)."""
import os
import subprocess
import sys
import tempfile

FONT = {  # 3 x 5 letters, rows top to bottom
    'A': ["010", "101", "111", "101", "101"],
    'R': ["110", "101", "110", "101", "101"],
    'M': ["101", "111", "111", "101", "101"],
    'E': ["111", "100", "110", "100", "111"],
    'D': ["110", "101", "101", "101", "110"],
    'I': ["111", "010", "010", "010", "111"],
    'S': ["011", "100", "010", "001", "110"],
    'O': ["010", "101", "101", "101", "010"],
    'F': ["111", "100", "110", "100", "100"],
}


def canvas(w, h, colour):
    return [[colour] * w for _ in range(h)]


def rect(img, x0, y0, x1, y1, colour):
    for y in range(y0, y1):
        for x in range(x0, x1):
            img[y][x] = colour


def disc(img, cx, cy, r, colour):
    for y in range(len(img)):
        for x in range(len(img[0])):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                img[y][x] = colour


def text(img, x, y, word, colour):
    for ch in word:
        for row, bits in enumerate(FONT[ch]):
            for col, bit in enumerate(bits):
                if bit == '1':
                    img[y + row][x + col] = colour
        x += 4


def lamp(word, body, light, glow):
    img = canvas(50, 15, (20, 20, 28))
    rect(img, 0, 0, 50, 1, (70, 70, 90))
    rect(img, 0, 14, 50, 15, (70, 70, 90))
    disc(img, 7, 7, 5, body)
    disc(img, 6, 6, 2, light)
    width = 4 * len(word) - 1
    text(img, 13 + (37 - width) // 2, 5, word, glow)
    return img


def view_button():
    img = canvas(24, 24, (34, 34, 68))
    rect(img, 0, 0, 24, 1, (110, 110, 150))
    rect(img, 0, 0, 1, 24, (110, 110, 150))
    rect(img, 0, 23, 24, 24, (10, 10, 20))
    rect(img, 23, 0, 24, 24, (10, 10, 20))
    for x0, y0 in ((4, 4), (13, 4), (4, 13), (13, 13)):
        rect(img, x0, y0, x0 + 7, y0 + 7, (190, 190, 210))
        rect(img, x0 + 1, y0 + 1, x0 + 6, y0 + 6, (40, 90, 140))
    return img


def write_gif(img, path):
    h, w = len(img), len(img[0])
    with tempfile.NamedTemporaryFile(suffix=".ppm", delete=False) as f:
        f.write(b"P6 %d %d 255\n" % (w, h))
        for row in img:
            for r, g, b in row:
                f.write(bytes((r, g, b)))
        ppm = f.name
    try:
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", ppm, "-vf",
                        "split[a][b];[a]palettegen=max_colors=32:reserve_transparent=0[p];[b][p]paletteuse=dither=none",
                        "-frames:v", "1", path], check=True)
    finally:
        os.unlink(ppm)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "data", "WWW")
    write_gif(lamp("ARMED", (170, 0, 0), (255, 150, 150), (255, 90, 90)), os.path.join(out, "led_armed.gif"))
    write_gif(lamp("DISARMED", (0, 110, 0), (150, 255, 150), (120, 220, 120)), os.path.join(out, "led_disarmed.gif"))
    write_gif(view_button(), os.path.join(out, "menu_view.gif"))


if __name__ == "__main__":
    main()
