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

The Windows program's pipes, opened as a client of the stand-in's sockets (one byte 1 from the
server takes the client; a connection closed without it is refused; then one record per message,
a u32 little-endian length and the message). A frame's message is its body (id, name, data), so
the records of a pipe read exactly as the frames above:
send SOCKET JSON
              writes each message of the list as one record and closes. Besides frames (whose
              "length" is not used), {"pattern": n} is a message of n bytes, byte i being i * 131 % 251.
receive SOCKET
              reads records until the server closes and prints each as decode does.
Both exit 3 when the server refuses the client, 1 on any other fault.
"""
import json
import socket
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


def body(spec):
    body = struct.pack("<i", spec["id"]) + element(spec["name"]) + element(spec.get("data"))
    return body + b"\0" * spec.get("trailing", 0)


def frame(spec):
    if "raw" in spec:
        return bytes.fromhex(spec["raw"])
    content = body(spec)
    length = spec.get("length", len(content))
    if "cut" in spec:
        content = content[: spec["cut"]]
    return struct.pack("<i", length) + content


def message(spec):
    if "raw" in spec:
        return bytes.fromhex(spec["raw"])
    if "pattern" in spec:
        period = bytes(i * 131 % 251 for i in range(251))
        return (period * (spec["pattern"] // 251 + 1))[: spec["pattern"]]
    content = body(spec)
    return content[: spec["cut"]] if "cut" in spec else content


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


def print_body(content, at):
    reader = Reader(content)
    decoded = {"id": reader.int32(), "name": reader.element(), "data": reader.element()}
    if reader.at != len(content):
        raise ValueError(f"frame at offset {at} has {len(content) - reader.at} bytes after its data")
    print(json.dumps(decoded, sort_keys=True), flush=True)


def decode(data):
    at = 0
    while at < len(data):
        if len(data) - at < 4:
            raise ValueError(f"{len(data) - at} bytes after the last frame")
        (length,) = struct.unpack_from("<i", data, at)
        content = data[at + 4 : at + 4 + length]
        if length < 4 or len(content) != length:
            raise ValueError(f"frame of length {length} at offset {at} is cut or malformed")
        print_body(content, at)
        at += 4 + length


class Refused(Exception):
    pass


def open_pipe(path):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(path)
    if client.recv(1) != b"\1":
        raise Refused(f"{path} refused the client")
    return client


def receive_exactly(client, n):
    data = b""
    while len(data) < n:
        chunk = client.recv(min(n - len(data), 1 << 20))
        if not chunk:
            return data
        data += chunk
    return data


def send(path, specs):
    with open_pipe(path) as client:
        for spec in specs:
            content = message(spec)
            client.sendall(struct.pack("<I", len(content)) + content)


def receive(path):
    at = 0
    with open_pipe(path) as client:
        while True:
            header = receive_exactly(client, 4)
            if not header:
                return
            if len(header) < 4:
                raise ValueError(f"{len(header)} bytes of a record header at offset {at}")
            (length,) = struct.unpack("<I", header)
            content = receive_exactly(client, length)
            if len(content) != length:
                raise ValueError(f"record of length {length} at offset {at} is cut")
            print_body(content, at)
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
    elif sys.argv[1] in ("send", "receive"):
        try:
            if sys.argv[1] == "send":
                send(sys.argv[2], json.loads(sys.argv[3]))
            else:
                receive(sys.argv[2])
        except Refused as error:
            print(f"refused: {error}", file=sys.stderr)
            sys.exit(3)
        except (OSError, ValueError) as error:
            print(f"pipe fault: {error}", file=sys.stderr)
            sys.exit(1)
