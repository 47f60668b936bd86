#!/usr/bin/env python3
"""A pointer for a headless wlroots compositor (sway), which has none of its own.

    virtual_pointer.py serve SOCKET      keeps one pointer and takes commands on SOCKET
    virtual_pointer.py send SOCKET WORDS...  one command; prints the answer

Speaks the Wayland wire protocol directly (no bindings needed): binds the seat and the
compositor's virtual-pointer manager (wlr-virtual-pointer-unstable-v1) and keeps one pointer for
as long as it serves, so that clients see the seat gain a pointer and bind to it. Commands:

    move X Y WIDTH HEIGHT   the pointer to (X, Y) of a WIDTH x HEIGHT layout
    click                   the left button, pressed and released
    press | release         the left button

`serve` prints "ready" once the pointer exists; each command is answered "ok" once the compositor
has taken it. The compositor's socket is WAYLAND_DISPLAY, under XDG_RUNTIME_DIR unless a path.
"""

import os
import socket
import struct
import sys
import time

BUTTON_LEFT = 0x110
# Request opcodes, by their order in the protocols.
DISPLAY_SYNC, DISPLAY_GET_REGISTRY = 0, 1
REGISTRY_BIND = 0
MANAGER_CREATE_POINTER = 0
POINTER_MOTION_ABSOLUTE, POINTER_BUTTON, POINTER_FRAME = 1, 2, 4


def string_arg(text):
    data = text.encode() + b"\0"
    return struct.pack("=I", len(data)) + data + b"\0" * (-len(data) % 4)


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.next_id = 2
        self.pending = b""

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def send(self, obj, opcode, payload=b""):
        size = 8 + len(payload)
        self.sock.sendall(struct.pack("=II", obj, size << 16 | opcode) + payload)

    def events(self):
        """Yields (object, opcode, payload) for each event as it arrives."""
        while True:
            while len(self.pending) >= 8:
                obj, word = struct.unpack_from("=II", self.pending)
                size = word >> 16
                if len(self.pending) < size:
                    break
                payload = self.pending[8:size]
                self.pending = self.pending[size:]
                if obj == 1 and word & 0xFFFF == 0:  # wl_display.error
                    failed, code = struct.unpack_from("=II", payload)
                    message = payload[12:].split(b"\0")[0].decode()
                    raise SystemExit(f"error: object {failed}, code {code}: {message}")
                yield obj, word & 0xFFFF, payload
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("error: the compositor closed the connection")
            self.pending += chunk

    def roundtrip(self, on_event=lambda obj, opcode, payload: None):
        callback = self.new_id()
        self.send(1, DISPLAY_SYNC, struct.pack("=I", callback))
        for obj, opcode, payload in self.events():
            if obj == callback:
                return
            on_event(obj, opcode, payload)


def serve(path):
    name = os.environ.get("WAYLAND_DISPLAY", "wayland-0")
    display = name if name.startswith("/") else os.path.join(os.environ["XDG_RUNTIME_DIR"], name)
    wl = Connection(display)
    registry = wl.new_id()
    wl.send(1, DISPLAY_GET_REGISTRY, struct.pack("=I", registry))
    globals_ = {}

    def on_global(obj, opcode, payload):
        if obj == registry and opcode == 0:
            number, length = struct.unpack_from("=II", payload)
            interface = payload[8:8 + length - 1].decode()
            globals_.setdefault(interface, number)

    wl.roundtrip(on_global)
    manager_name = "zwlr_virtual_pointer_manager_v1"
    if manager_name not in globals_ or "wl_seat" not in globals_:
        print(f"error: the compositor offers no {manager_name} or no seat", flush=True)
        return 1
    bound = {}
    for interface in ("wl_seat", manager_name):
        bound[interface] = wl.new_id()
        wl.send(registry, REGISTRY_BIND,
                struct.pack("=I", globals_[interface]) + string_arg(interface) +
                struct.pack("=II", 1, bound[interface]))
    pointer = wl.new_id()
    wl.send(bound[manager_name], MANAGER_CREATE_POINTER,
            struct.pack("=II", bound["wl_seat"], pointer))
    wl.roundtrip()

    def stamp():
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    def button(state):
        wl.send(pointer, POINTER_BUTTON, struct.pack("=III", stamp(), BUTTON_LEFT, state))
        wl.send(pointer, POINTER_FRAME)

    def run(words):
        if words[:1] == ["move"] and len(words) == 5:
            x, y, width, height = (int(w) for w in words[1:])
            wl.send(pointer, POINTER_MOTION_ABSOLUTE,
                    struct.pack("=IIIII", stamp(), x, y, width, height))
            wl.send(pointer, POINTER_FRAME)
        elif words in (["press"], ["click"]):
            button(1)
            if words == ["click"]:
                wl.roundtrip()
                time.sleep(0.05)
                button(0)
        elif words == ["release"]:
            button(0)
        else:
            return f"error: unknown command {' '.join(words)!r}"
        wl.roundtrip()
        return "ok"

    serve_commands(path, run)


def serve_commands(path, run):
    """Answers each command line sent to the socket at `path` with what `run(words)` returns."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen()
    print("ready", flush=True)
    while True:
        client, _ = listener.accept()
        with client, client.makefile("rw") as stream:
            stream.write(run(stream.readline().split()) + "\n")


def send(path, words):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.connect(path)
        with client.makefile("rw") as stream:
            stream.write(" ".join(words) + "\n")
            stream.flush()
            answer = stream.readline().strip()
    print(answer)
    return 0 if answer == "ok" else 1


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        return serve(sys.argv[2])
    if len(sys.argv) > 3 and sys.argv[1] == "send":
        return send(sys.argv[2], sys.argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
