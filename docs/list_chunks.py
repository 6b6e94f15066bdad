#!/usr/bin/env python3
"""Lists the chunks of a chunk-container file (formats.md, "The chunk container").

    python3 docs/list_chunks.py FILE

One line per chunk: its name, its data size and, where the data has one of
the container's payload forms, what it holds (a 4- or 8-byte scalar, a
string, a 1-D or 2-D array header). A chunk whose data is itself a container
(the tables of an acoustic model, the images of an FST-set file) is listed
indented below it. Reads only; stops with a message at the first chunk that
does not fit the layout.
"""
import signal
import struct
import sys


def parse(data):
    """The (name, data) chunks of a container, or None when it is not one."""
    chunks, at = [], 0
    while at < len(data):
        end = data.find(b"\0", at)
        if end < 0 or end == at:
            return None
        try:
            name = data[at:end].decode("ascii")
        except UnicodeDecodeError:
            return None
        if not name.isprintable():
            return None
        at = (end + 1 + 3) // 4 * 4
        if at + 4 > len(data):
            return None
        (size,) = struct.unpack_from("<i", data, at)
        at = (at + 4 + 15) // 16 * 16
        if size < 0 or at + size > len(data):
            return None
        chunks.append((name, data[at:at + size]))
        at = (at + size + 15) // 16 * 16
    return chunks


def describe(payload):
    n = len(payload)
    if n == 4:
        (i,) = struct.unpack("<i", payload)
        (f,) = struct.unpack("<f", payload)
        # Small integers are counts and flags; anything larger may be a float.
        return f"int32 {i}" if abs(i) < 1 << 24 else f"int32 {i} or float32 {f:g}"
    if n == 8:
        return f"int64 {struct.unpack('<q', payload)[0]}"
    if n >= 5:
        (length,) = struct.unpack_from("<i", payload)
        if n == 4 + length + 1 and payload[-1] == 0:
            return "string " + repr(payload[4:4 + length].decode("utf-8", "replace"))
    if n >= 16 and payload[8:16] == bytes(8):
        count, second = struct.unpack_from("<ii", payload)
        rest = n - 16
        if second == 0 and count > 0 and rest % count == 0 and rest // count in (1, 2, 4, 8, 12, 16):
            return f"1-D array of {count} elements of {rest // count} bytes"
        if count == 0 and second == 0 and rest == 0:
            return "empty array"
        if count > 0 and second > 0 and rest == 4 * count * second:
            return f"2-D array of {count} x {second} 4-byte elements"
    return ""


def show(chunks, depth):
    for name, payload in chunks:
        what = describe(payload)
        print("  " * depth + f"{name}: {len(payload)} bytes" + (f", {what}" if what else ""))
        inner = parse(payload) if len(payload) >= 16 and len(payload) % 16 == 0 else None
        if inner:
            show(inner, depth + 1)


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    data = open(sys.argv[1], "rb").read()
    chunks = parse(data)
    if chunks is None:
        sys.exit(f"{sys.argv[1]}: not a chunk container")
    show(chunks, 0)


if __name__ == "__main__":
    main()
