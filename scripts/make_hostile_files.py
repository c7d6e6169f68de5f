#!/usr/bin/env python3
"""Writes small hostile inputs into a folder, one per line of `CASES`, and a list of them.

Each file is a few bytes to about a megabyte but claims far more than it holds: decoders
that trust it hang or allocate gigabytes. `cases.txt` names each file with the readers it
is meant for: "photo" (the photo loader and every vision job), "vision" (the vision jobs
only), "upscale" (a picture whose fourfold enlargement passes the cap) and "audio" (the
transcriber).
"""
import os
import struct
import subprocess
import sys
import zlib


def chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body))


def png(width, height, bit_depth, colour, rows, extra=()):
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, colour, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + b"".join(extra) +
            chunk(b"IDAT", rows) + chunk(b"IEND", b""))


def zeros_deflated(size):
    """A zlib stream of `size` zero bytes, made piece by piece."""
    packer = zlib.compressobj(9)
    piece = bytes(1 << 20)
    out = [packer.compress(piece) for _ in range(size >> 20)]
    out.append(packer.flush())
    return b"".join(out)


def tiny_png_with(chunks):
    rows = zlib.compress(bytes([0, 0, 0, 0, 0, 0, 0] * 2))  # 2 x 2 RGB, filter 0
    return png(2, 2, 8, 2, rows, chunks)


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def full_box(kind, version, flags, payload):
    return box(kind, struct.pack(">I", version << 24 | flags) + payload)


def heif_grid(side, ispe):
    """A primary grid item of side x side made of one coded 64 x 64 tile, with an
    `ispe` property of the given size (or none). The tile is a real HEVC picture, made by
    heif-enc from a flat PNG, its hvcC and coded bytes taken over unchanged."""
    tile_png = os.path.join(out_dir, ".tile.png")
    tile_heic = os.path.join(out_dir, ".tile.heic")
    with open(tile_png, "wb") as f:
        f.write(png(64, 64, 8, 2, zlib.compress(bytes(64 * (1 + 64 * 3)))))
    if subprocess.run(["heif-enc", "-q", "50", "-o", tile_heic, tile_png],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        sys.exit("heif-enc failed")
    data = open(tile_heic, "rb").read()
    os.remove(tile_png)
    os.remove(tile_heic)

    def boxes(b):
        at = 0
        while at + 8 <= len(b):
            size, kind = struct.unpack(">I4s", b[at:at + 8])
            yield kind, b[at + 8:at + size]
            at += size

    top = dict(boxes(data))
    meta = dict(boxes(top[b"meta"][4:]))
    hvcc = dict(boxes(dict(boxes(meta[b"iprp"]))[b"ipco"]))[b"hvcC"]
    coded = top[b"mdat"]

    grid = struct.pack(">BBBBII", 0, 1, 0, 0, side, side)  # one tile, 32-bit sides
    properties = [box(b"hvcC", hvcc), full_box(b"ispe", 0, 0, struct.pack(">II", 64, 64))]
    if ispe:
        properties.append(full_box(b"ispe", 0, 0, struct.pack(">II", *ispe)))
    grid_props = [3 | 0x80] if ispe else []
    ipma = struct.pack(">I", 2) + struct.pack(">HB", 1, len(grid_props)) + bytes(grid_props) + \
        struct.pack(">HBBB", 2, 2, 1 | 0x80, 2)

    def meta_box(mdat_offset):
        iloc = struct.pack(">BBH", 0x44, 0x00, 2) + \
            struct.pack(">HHHHII", 1, 1, 0, 1, 0, len(grid)) + \
            struct.pack(">HHHHII", 2, 0, 0, 1, mdat_offset, len(coded))
        return full_box(b"meta", 0, 0, b"".join([
            full_box(b"hdlr", 0, 0, b"\0\0\0\0pict" + bytes(12) + b"\0"),
            full_box(b"pitm", 0, 0, struct.pack(">H", 1)),
            full_box(b"iloc", 1, 0, iloc),
            full_box(b"iinf", 0, 0, struct.pack(">H", 2) +
                     full_box(b"infe", 2, 0, struct.pack(">HH", 1, 0) + b"grid\0") +
                     full_box(b"infe", 2, 0, struct.pack(">HH", 2, 0) + b"hvc1\0")),
            full_box(b"iref", 0, 0, box(b"dimg", struct.pack(">HHH", 1, 1, 2))),
            box(b"idat", grid),
            box(b"iprp", box(b"ipco", b"".join(properties)) + full_box(b"ipma", 0, 0, ipma)),
        ]))

    ftyp = box(b"ftyp", b"heic" + bytes(4) + b"mif1heic")
    head = ftyp + meta_box(0)
    return ftyp + meta_box(len(head) + 8) + box(b"mdat", coded)


def jpeg_of_noise():
    path = os.path.join(out_dir, ".noise.jpg")
    if os.system(f"convert -size 256x256 xc: +noise Random -quality 90 {path}") != 0:
        sys.exit("convert failed")
    data = open(path, "rb").read()
    os.remove(path)
    return data


def with_sof_sides(jpeg, width, height):
    at = jpeg.index(b"\xff\xc0")
    return jpeg[:at + 5] + struct.pack(">HH", height, width) + jpeg[at + 9:]


def wav(channels, data_bytes):
    fmt = struct.pack("<HHIIHH", 1, channels, 16000, 16000 * channels * 2, channels * 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + \
        b"data" + struct.pack("<I", data_bytes) + bytes(data_bytes)
    return b"RIFF" + struct.pack("<I", len(body)) + body


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        sys.exit(f"usage: {sys.argv[0]} OUT_DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    bomb = zeros_deflated(1 << 28)
    noise = jpeg_of_noise()
    side = 20000
    huge_rows = zlib.compressobj(9)
    huge_png_rows = b"".join(huge_rows.compress(bytes(1 + side // 8)) for _ in range(side))
    huge_png_rows += huge_rows.flush()

    CASES = [
        # name, readers, contents (None: made below as a FIFO or a folder)
        ("fifo.jpg", "photo", None),
        ("fifo.heic", "photo", None),
        ("folder.png", "photo", None),
        ("empty.jpg", "photo", b""),
        ("empty.heic", "photo", b""),
        ("garbage.heic", "photo", bytes(range(256)) * 4),
        ("grid_under_small_ispe.heic", "photo", heif_grid(side, (640, 427))),
        ("grid_without_ispe.heic", "photo", heif_grid(side, None)),
        ("ztxt_bomb.png", "photo", tiny_png_with(
            [chunk(b"zTXt", b"Comment\0\0" + bomb)])),
        ("itxt_bomb.png", "photo", tiny_png_with(
            [chunk(b"iTXt", b"Comment\0\1\0\0\0" + bomb)])),
        ("iccp_bomb.png", "photo", tiny_png_with(
            [chunk(b"iCCP", b"icc\0\0" + bomb)])),
        ("three_bombs.png", "photo", tiny_png_with([
            chunk(b"iCCP", b"icc\0\0" + bomb),
            chunk(b"zTXt", b"Comment\0\0" + bomb),
            chunk(b"iTXt", b"Title\0\1\0\0\0" + bomb)])),
        ("truncated_with_eoi.jpg", "photo", noise[:len(noise) // 2] + b"\xff\xd9"),
        ("sof_past_its_data.jpg", "photo", with_sof_sides(noise, 13000, 13000)),
        ("400_megapixels.png", "vision", png(side, side, 1, 0, huge_png_rows)),
        ("4000_square.png", "upscale", png(4000, 4000, 1, 0, zlib.compress(bytes(501 * 4000), 9))),
        ("fifo.wav", "audio", None),
        ("folder.wav", "audio", None),
        ("empty.wav", "audio", b""),
        ("32767_channels.wav", "audio", wav(32767, 10 * 65534)),
    ]
    for name, _, contents in CASES:
        path = os.path.join(out_dir, name)
        if contents is not None:
            with open(path, "wb") as f:
                f.write(contents)
        elif name.startswith("fifo"):
            os.mkfifo(path)
        else:
            os.mkdir(path)
    with open(os.path.join(out_dir, "cases.txt"), "w") as f:
        for name, readers, _ in CASES:
            f.write(f"{name} {readers}\n")
