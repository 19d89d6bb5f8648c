#!/usr/bin/env python3
"""Host frames written and read independently of the program's own codec, with struct.

encode JSON.. prints, for each JSON argument, one line with the hex of the frames its list describes. A frame is an object:
              id (int), name and data (elements), and optionally length (the length field to write
              instead of the true one), trailing (zero bytes after the data element), cut (keep only
              that many body bytes), or raw (hex bytes written as they stand, no frame around them).
              Elements: null nil, a number, a string, {"data": hex}, {"table": [[key, value], ...]},
              {"kind": n} (just the 4 kind bytes).
decode        reads frames from standard input and prints one line per frame as JSON; exits 1
              when the bytes are not a sequence of whole frames.
"""
import json
import struct
import sys


def element(value):
    if value is None:
        return struct.pack("<i", 1)
    if isinstance(value, bool):
        raise ValueError("no boolean elements")
    if isinstance(value, (int, float)):
        return struct.pack("<id", 2, float(value))
    if isinstance(value, str):
        text = value.encode() + b"\0"
        return struct.pack("<ii", 3, len(text)) + text
    if "data" in value:
        data = bytes.fromhex(value["data"])
        return struct.pack("<ii", 4, len(data)) + data
    if "table" in value:
        body = b"".join(element(k) + element(v) for k, v in value["table"])
        return struct.pack("<ii", 5, len(value["table"])) + body
    if "kind" in value:
        return struct.pack("<i", value["kind"])
    raise ValueError(value)


def frame(spec):
    if "raw" in spec:
        return bytes.fromhex(spec["raw"])
    body = struct.pack("<i", spec["id"]) + element(spec["name"]) + element(spec.get("data"))
    body += b"\0" * spec.get("trailing", 0)
    length = spec.get("length", len(body))
    if "cut" in spec:
        body = body[: spec["cut"]]
    return struct.pack("<i", length) + body


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if n < 0 or self.at + n > len(self.data):
            raise ValueError("element runs past its frame")
        part = self.data[self.at : self.at + n]
        self.at += n
        return part

    def int32(self):
        return struct.unpack("<i", self.take(4))[0]

    def element(self):
        kind = self.int32()
        if kind == 1:
            return None
        if kind == 2:
            return struct.unpack("<d", self.take(8))[0]
        if kind == 3:
            return self.take(self.int32()).split(b"\0")[0].decode("utf-8", "replace")
        if kind == 4:
            return {"data": self.take(self.int32()).hex()}
        if kind == 5:
            return {"table": [[self.element(), self.element()] for _ in range(self.int32())]}
        raise ValueError(f"unknown element kind {kind}")


def decode(data):
    at = 0
    while at < len(data):
        if len(data) - at < 4:
            raise ValueError(f"{len(data) - at} bytes after the last frame")
        (length,) = struct.unpack_from("<i", data, at)
        body = data[at + 4 : at + 4 + length]
        if length < 4 or len(body) != length:
            raise ValueError(f"frame of length {length} at offset {at} is cut or malformed")
        reader = Reader(body)
        message = {"id": reader.int32(), "name": reader.element(), "data": reader.element()}
        if reader.at != length:
            raise ValueError(f"frame at offset {at} has {length - reader.at} bytes after its data")
        print(json.dumps(message, sort_keys=True))
        at += 4 + length


if __name__ == "__main__":
    if sys.argv[1] == "encode":
        for argument in sys.argv[2:]:
            print(b"".join(frame(spec) for spec in json.loads(argument)).hex())
    elif sys.argv[1] == "decode":
        try:
            decode(sys.stdin.buffer.read())
        except ValueError as error:
            print(f"not frames: {error}", file=sys.stderr)
            sys.exit(1)
