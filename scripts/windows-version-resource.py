#!/usr/bin/env python3
"""Checks the version resource of a Windows module: the fixed version
0.9.0.1 (file and product), the string table 040904E4 with its entries, and
the translation 0x0409 / 1252. Prints what it found; exits 1 on a mismatch."""
import struct
import sys

WANT = {
    "FileVersion": "0.9.0.1",
    "ProductVersion": "0.9.0.1",
    "FileDescription": "Krel COM InProc Server",
    "InternalName": "KrelCom",
    "OriginalFilename": "KrelCom.dll",
}


def text_after(data, key):
    """The zero-terminated UTF-16 value that follows key in a version block."""
    marker = (key + "\0").encode("utf-16-le")
    at = data.find(marker)
    if at < 0:
        return None
    at += len(marker)
    at += (-at) % 4  # values start on 32-bit boundaries
    end = at
    while data[end : end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


def main(path):
    data = open(path, "rb").read()
    problems = []
    fixed = data.find(struct.pack("<I", 0xFEEF04BD))
    if fixed < 0:
        problems.append("no VS_FIXEDFILEINFO")
    else:
        file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from("<4I", data, fixed + 8)
        for name, (ms, ls) in (("file", (file_ms, file_ls)), ("product", (prod_ms, prod_ls))):
            if (ms, ls) != (0x00000009, 0x00000001):
                problems.append(f"fixed {name} version {ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}")
    if "040904E4".encode("utf-16-le") not in data:
        problems.append("no string table 040904E4")
    for key, value in WANT.items():
        got = text_after(data, key)
        if got != value:
            problems.append(f"{key} = {got!r}, not {value!r}")
    marker = "Translation\0".encode("utf-16-le")
    at = data.find(marker)
    if at < 0:
        problems.append("no Translation")
    else:
        at += len(marker)
        at += (-at) % 4
        if struct.unpack_from("<2H", data, at) != (0x0409, 1252):
            problems.append("Translation is not 0x0409, 1252")
    if problems:
        print("; ".join(problems))
        return 1
    print("0.9.0.1, " + ", ".join(f"{k} {v!r}" for k, v in WANT.items() if "Version" not in k))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
