#!/usr/bin/env python3
"""Writes a protobuf FileDescriptorSet from the generated *_pb2.py modules of a livekit wheel.

The modules carry each .proto file's serialized FileDescriptorProto as the bytes literal passed to
AddSerializedFile; they are read with `ast`, so neither the wheel nor protobuf is imported. Files
are written dependencies first, which is what protoc's --descriptor_set_in expects.

usage: descriptor_set.py PROTO_DIR OUT.fds
"""
import ast
import pathlib
import sys


def varint(buf, pos):
    value = shift = 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7


def name_and_deps(proto):
    """Field 1 (name) and the repeated field 3 (dependency) of a FileDescriptorProto."""
    name, deps, pos = None, [], 0
    while pos < len(proto):
        key, pos = varint(proto, pos)
        field, wire = key >> 3, key & 7
        if wire == 2:
            length, pos = varint(proto, pos)
            data = proto[pos:pos + length]
            pos += length
            if field == 1:
                name = data.decode()
            elif field == 3:
                deps.append(data.decode())
        elif wire == 0:
            _, pos = varint(proto, pos)
        elif wire == 1:
            pos += 8
        elif wire == 5:
            pos += 4
        else:
            raise ValueError(f"unexpected wire type {wire}")
    return name, deps


def serialized_file(path):
    for node in ast.walk(ast.parse(path.read_text())):
        if (isinstance(node, ast.Call) and getattr(node.func, "attr", "") == "AddSerializedFile"
                and node.args and isinstance(node.args[0], ast.Constant)):
            return node.args[0].value
    raise ValueError(f"{path}: no AddSerializedFile call")


def encode_varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def main():
    proto_dir, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    files = {}
    for path in sorted(proto_dir.glob("*_pb2.py")):
        blob = serialized_file(path)
        name, deps = name_and_deps(blob)
        files[name] = (blob, deps)

    ordered, seen = [], set()

    def visit(name):
        if name in seen:
            return
        seen.add(name)
        for dep in files[name][1]:
            if dep in files:
                visit(dep)
        ordered.append(name)

    for name in sorted(files):
        visit(name)
    with out.open("wb") as f:
        for name in ordered:
            blob = files[name][0]
            f.write(b"\x0a" + encode_varint(len(blob)) + blob)
    print(" ".join(n for n in ordered))


if __name__ == "__main__":
    main()
