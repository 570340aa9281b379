#!/usr/bin/env python3
"""Draws the read-out's banner (132 x 32) and icon (32 x 32), both in 16 colours,
and the desktop icons installed with the programs: the same icon drawn at
48 x 48 and as SVG.

Run it to regenerate resources/image_kal.bmp, resources/taravox.png and
packaging/icons/taravox-48.png, packaging/icons/taravox.svg; the results are
committed so that a build needs no Python. With a folder argument, all four
files go there instead.
"""
import struct
import sys
import zlib
from pathlib import Path

# The 16-colour palette of the classic desktop.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, MAROON, GREEN, OLIVE, NAVY, PURPLE, TEAL, SILVER, GREY, RED, LIME, YELLOW, BLUE, FUCHSIA, AQUA, WHITE = range(16)

# 5 x 7 capitals for the lettering.
FONT = {
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "V": ["#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "X": ["#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"],
    "G": [".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".###."],
    "H": ["#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "Z": ["#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"],
    "0": [".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."],
    "5": ["#####", "#....", "####.", "....#", "....#", "#...#", ".###."],
    "-": [".....", ".....", ".....", "#####", ".....", ".....", "....."],
    " ": [".....", ".....", ".....", ".....", ".....", ".....", "....."],
}


def canvas(w, h, colour):
    return [[colour] * w for _ in range(h)]


def text(img, x, y, s, colour, scale=1, advance=None):
    """Letters of FONT, each pixel scale x scale, advance pixels apart (6 x scale by default)."""
    for ch in s:
        for row, bits in enumerate(FONT[ch]):
            for col, bit in enumerate(bits):
                if bit == "#":
                    for dy in range(scale):
                        for dx in range(scale):
                            img[y + row * scale + dy][x + col * scale + dx] = colour
        x += advance or 6 * scale


def rect(img, x0, y0, x1, y1, colour):
    for y in range(y0, y1):
        for x in range(x0, x1):
            img[y][x] = colour


def banner():
    w, h = 132, 32
    img = canvas(w, h, NAVY)
    rect(img, 0, 0, w, 1, AQUA)
    rect(img, 0, h - 1, w, h, AQUA)
    text(img, 4, 3, "TARAVOX", WHITE, 2)
    text(img, 92, 5, "0-50", YELLOW)
    text(img, 98, 14, "GHZ", YELLOW)
    # a square wave under the lettering: what the counter counts
    level = 27
    for x in range(4, 128):
        phase = (x - 4) // 6
        y = 22 if phase % 2 else 28
        if y != level:
            for yy in range(min(y, level), max(y, level) + 1):
                img[yy][x] = LIME
            level = y
        img[y][x] = LIME
    return img


def icon():
    w = h = 32
    img = canvas(w, h, SILVER)
    rect(img, 1, 1, 31, 31, GREY)
    rect(img, 3, 6, 29, 20, BLACK)
    # three red read-out digits
    text(img, 6, 9, "050", RED, advance=7)
    # the activity light
    for y in range(22, 29):
        for x in range(22, 29):
            if (x - 25) ** 2 + (y - 25) ** 2 <= 10:
                img[y][x] = LIME
    rect(img, 4, 24, 18, 26, NAVY)
    return img


def icon48():
    """The 32 x 32 icon redrawn at one and a half times the size."""
    w = h = 48
    img = canvas(w, h, SILVER)
    rect(img, 1, 1, 47, 47, GREY)
    rect(img, 4, 9, 44, 30, BLACK)
    text(img, 7, 12, "050", RED, scale=2, advance=12)
    for y in range(31, 45):
        for x in range(31, 45):
            if (x - 37.5) ** 2 + (y - 37.5) ** 2 <= 27:
                img[y][x] = LIME
    rect(img, 6, 36, 27, 39, NAVY)
    return img


def icon_svg():
    """The 32 x 32 icon as vector shapes on a 32-unit grid."""
    def colour(c):
        return "#%02x%02x%02x" % PALETTE[c]

    shapes = [
        (0, 0, 32, 32, SILVER),
        (1, 1, 30, 30, GREY),
        (3, 6, 26, 14, BLACK),
    ]
    x = 6
    for ch in "050":
        for row, bits in enumerate(FONT[ch]):
            col = 0
            while col < len(bits):
                if bits[col] == "#":
                    run = len(bits[col:]) - len(bits[col:].lstrip("#"))
                    shapes.append((x + col, 9 + row, run, 1, RED))
                    col += run
                else:
                    col += 1
        x += 7
    shapes.append((4, 24, 14, 2, NAVY))
    lines = ['<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">',
             '  <g shape-rendering="crispEdges">']
    for x, y, w, h, c in shapes:
        lines.append(f'    <rect x="{x}" y="{y}" width="{w}" height="{h}" fill="{colour(c)}"/>')
    lines.append('  </g>')
    lines.append(f'  <circle cx="25.5" cy="25.5" r="3.4" fill="{colour(LIME)}"/>')
    lines.append('</svg>')
    return "\n".join(lines) + "\n"


def write_bmp4(path, img):
    h, w = len(img), len(img[0])
    row_bytes = ((w + 1) // 2 + 3) // 4 * 4
    pixels = bytearray()
    for row in reversed(img):  # bottom-up
        line = bytearray()
        for x in range(0, w, 2):
            hi = row[x]
            lo = row[x + 1] if x + 1 < w else 0
            line.append(hi << 4 | lo)
        line.extend(b"\0" * (row_bytes - len(line)))
        pixels += line
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 4, 0, len(pixels), 3780, 3780, 16, 16)
    Path(path).write_bytes(header + info + palette + pixels)


def write_png4(path, img):
    h, w = len(img), len(img[0])
    raw = bytearray()
    for row in img:
        raw.append(0)
        for x in range(0, w, 2):
            raw.append(row[x] << 4 | (row[x + 1] if x + 1 < w else 0))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 4, 3, 0, 0, 0))
    png += chunk(b"PLTE", b"".join(bytes(c) for c in PALETTE))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    Path(path).write_bytes(png)


if __name__ == "__main__":
    root = Path(__file__).resolve().parents[2]
    if len(sys.argv) > 1:
        out = icons = Path(sys.argv[1])
    else:
        out, icons = root / "resources", root / "packaging" / "icons"
    icons.mkdir(parents=True, exist_ok=True)
    write_bmp4(out / "image_kal.bmp", banner())
    write_png4(out / "taravox.png", icon())
    write_png4(icons / "taravox-48.png", icon48())
    (icons / "taravox.svg").write_text(icon_svg())
