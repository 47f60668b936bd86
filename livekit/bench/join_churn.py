"""Joins and leaves a LiveKit room again and again with the library's own Python SDK, nothing of
ours in the process, and prints the heap in use: what one join costs for good when someone in the
room publishes video.

  .cache/livekit/sdk-venv/bin/python livekit/bench/join_churn.py ws://127.0.0.1:PORT ROOM \
      [cycles] [--subscribe]

(scripts/setup keeps the pinned wheel in that virtual environment.)

The server must know the development key (devkey/secret); start the persona simulator in ROOM to
have a publisher, or leave it out to see a join into an empty room.
"""
import asyncio
import base64
import ctypes
import hashlib
import hmac
import json
import sys
import time

from livekit import rtc


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd",
        "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = Mallinfo2


def heap_mib():
    info = libc.mallinfo2()
    return (info.uordblks + info.hblkhd) / 2**20


def rss_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096 / 2**20


def token(room):
    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=")
    now = int(time.time())
    claims = {"iss": "devkey", "sub": "churn", "nbf": now, "exp": now + 3600,
              "video": {"roomJoin": True, "room": room}}
    signed = b64(b'{"alg":"HS256","typ":"JWT"}') + b"." + b64(json.dumps(claims).encode())
    return (signed + b"." + b64(hmac.new(b"secret", signed, hashlib.sha256).digest())).decode()


async def main(url, room_name, cycles, subscribe):
    jwt = token(room_name)
    print(f"{'cycles':>8} {'RSS MiB':>10} {'heap MiB':>10}", flush=True)
    for cycle in range(1, cycles + 1):
        room = rtc.Room()
        await room.connect(url, jwt, rtc.RoomOptions(auto_subscribe=subscribe))
        await room.disconnect()
        del room
        if cycle % 50 == 0:
            print(f"{cycle:>8} {rss_mib():>10.1f} {heap_mib():>10.1f}", flush=True)


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    asyncio.run(main(args[0], args[1], int(args[2]) if len(args) > 2 else 300,
                     "--subscribe" in sys.argv))
