#!/usr/bin/env python3
"""Draws a glb's triangles as a PNG: seen from above and to the side, each
primitive's faces in its material's colour of a fixed set, shaded by the
light's angle, so that the primitives of each tile stand apart.

    glb-picture.py FILE.glb PICTURE.png [SIZE]
"""
import json
import math
import struct
import sys
import zlib

COLOURS = [(230, 159, 0), (86, 180, 233), (0, 158, 115), (240, 228, 66), (0, 114, 178), (213, 94, 0), (204, 121, 167)]


def read_glb(path):
    data = open(path, "rb").read()
    json_length = struct.unpack_from("<I", data, 12)[0]
    document = json.loads(data[20:20 + json_length])
    return document, data[20 + json_length + 8:]


def values(document, binary, index):
    accessor = document["accessors"][index]
    view = document["bufferViews"][accessor["bufferView"]]
    size = {"SCALAR": 1, "VEC2": 2, "VEC3": 3}[accessor["type"]]
    kind = {5123: "H", 5125: "I", 5126: "f"}[accessor["componentType"]]
    flat = struct.unpack_from("<%d%s" % (accessor["count"] * size, kind), binary, view["byteOffset"])
    return [flat[k:k + size] for k in range(0, len(flat), size)] if size > 1 else list(flat)


def triangles(document, binary):
    for mesh in document.get("meshes", []):
        for primitive in mesh["primitives"]:
            if primitive.get("mode", 4) != 4:
                continue
            positions = values(document, binary, primitive["attributes"]["POSITION"])
            indices = values(document, binary, primitive["indices"])
            for k in range(0, len(indices), 3):
                yield primitive["material"], [positions[i] for i in indices[k:k + 3]]


def view(point):
    yaw, pitch = math.radians(35), math.radians(28)
    x, y, z = point
    x, z = x * math.cos(yaw) + z * math.sin(yaw), -x * math.sin(yaw) + z * math.cos(yaw)
    y, z = y * math.cos(pitch) - z * math.sin(pitch), y * math.sin(pitch) + z * math.cos(pitch)
    return x, y, z


def draw(path, out, size):
    document, binary = read_glb(path)
    faces = [(material, [view(p) for p in corners]) for material, corners in triangles(document, binary)]
    points = [p for _, corners in faces for p in corners]
    low = [min(p[k] for p in points) for k in range(2)]
    span = max(max(p[k] for p in points) - low[k] for k in range(2)) or 1
    scale = size * 0.8 / span
    pixels = [[(255, 255, 255)] * size for _ in range(size)]
    depth = [[-1e30] * size for _ in range(size)]
    for material, corners in faces:
        a, b, c = corners
        normal = [(b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]),
                  (b[2] - a[2]) * (c[0] - a[0]) - (b[0] - a[0]) * (c[2] - a[2]),
                  (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])]
        length = math.sqrt(sum(n * n for n in normal)) or 1
        light = 0.45 + 0.55 * abs(normal[2] + 0.5 * normal[1]) / length / math.sqrt(1.25)
        colour = tuple(min(255, int(channel * light)) for channel in COLOURS[material % len(COLOURS)])
        screen = [((p[0] - low[0]) * scale + size * 0.1, size - ((p[1] - low[1]) * scale + size * 0.1), p[2]) for p in corners]
        area = (screen[1][0] - screen[0][0]) * (screen[2][1] - screen[0][1]) - (screen[2][0] - screen[0][0]) * (screen[1][1] - screen[0][1])
        if area == 0:
            continue
        left, right = max(0, int(min(p[0] for p in screen))), min(size - 1, int(max(p[0] for p in screen)) + 1)
        top, bottom = max(0, int(min(p[1] for p in screen))), min(size - 1, int(max(p[1] for p in screen)) + 1)
        for y in range(top, bottom + 1):
            for x in range(left, right + 1):
                px, py = x + 0.5, y + 0.5
                w = [((screen[(k + 2) % 3][0] - screen[(k + 1) % 3][0]) * (py - screen[(k + 1) % 3][1]) -
                      (screen[(k + 2) % 3][1] - screen[(k + 1) % 3][1]) * (px - screen[(k + 1) % 3][0])) / area for k in range(3)]
                if min(w) < 0:
                    continue
                z = sum(w[k] * screen[k][2] for k in range(3))
                if z > depth[y][x]:
                    depth[y][x] = z
                    pixels[y][x] = colour
    raw = b"".join(b"\0" + bytes(channel for pixel in row for channel in pixel) for row in pixels)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(out, "wb") as file:
        file.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
                   chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    draw(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 320)
