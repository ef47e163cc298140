#!/usr/bin/env python3
"""Screenshot of an X display as a PNG, through libX11 with ctypes (nothing to install).

usage: window_shot.py OUT.png [x y w h]   (DISPLAY names the display; the whole root by default)
Prints "w h" of the picture taken. With "-" for OUT.png, prints the region instead as one line of
0s and 1s per row: 1 where a pixel is light (luminance above 110).
"""
import ctypes
import ctypes.util
import struct
import sys
import zlib


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
        ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
    ]


def png(path, w, h, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def main():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    d = x11.XOpenDisplay(None)
    if not d:
        sys.exit("no display")
    root = x11.XDefaultRootWindow(d)
    if len(sys.argv) >= 6:
        x, y, w, h = (int(v) for v in sys.argv[2:6])
    else:
        x, y, w, h = 0, 0, x11.XDisplayWidth(d, 0), x11.XDisplayHeight(d, 0)
    img = x11.XGetImage(d, root, x, y, w, h, 0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
    if not img:
        sys.exit("XGetImage failed")
    im = img.contents
    if im.bits_per_pixel != 32:
        sys.exit("only 32-bit pixels are read")
    buf = ctypes.string_at(im.data, im.bytes_per_line * im.height)
    rows = []
    for r in range(im.height):
        line = buf[r * im.bytes_per_line: r * im.bytes_per_line + 4 * im.width]
        # BGRX in memory on a little-endian server: keep R, G, B.
        out = bytearray(3 * im.width)
        out[0::3] = line[2::4]
        out[1::3] = line[1::4]
        out[2::3] = line[0::4]
        rows.append(bytes(out))
    if sys.argv[1] == "-":
        for r in rows:
            print("".join("1" if (r[i] * 299 + r[i + 1] * 587 + r[i + 2] * 114) / 1000 > 110 else "0"
                          for i in range(0, len(r), 3)))
        return
    png(sys.argv[1], im.width, im.height, rows)
    print(im.width, im.height)


if __name__ == "__main__":
    main()
