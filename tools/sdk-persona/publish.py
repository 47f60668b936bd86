"""The persona, published by the LiveKit Python SDK (its VideoSource and AudioSource), a publisher
none of us wrote for the whole-chain tests and benchmark. It sends the simulator's picture and tone,
drawn by the simulator's own pattern code (libpersona_pattern_c.so, loaded), each picture and each
10 ms of the tone handed to the SDK at its capture instant, and prints what the simulator prints
("published video", "published tone") on standard output.

  python3 publish.py URL TOKEN PATTERN_LIBRARY [--size 640x480] [--fps 30] [--tone] [--stream NAME]

The token names the participant and its metadata ({"role":"persona"} makes it the persona).
"""
import argparse
import asyncio
import ctypes
import signal
import time

from livekit import rtc

RATE = 48000
CHUNK = RATE // 100  # 10 ms, as the SDK's examples send it


def load(path):
    lib = ctypes.CDLL(path)
    lib.persona_i420_bytes.restype = ctypes.c_size_t
    lib.persona_i420_bytes.argtypes = [ctypes.c_uint32, ctypes.c_uint32]
    lib.persona_draw_i420.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
                                      ctypes.c_uint32, ctypes.c_uint32]
    lib.persona_tone.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int64]
    lib.persona_now_stamp_ms.restype = ctypes.c_uint32
    lib.persona_now_unix_us.restype = ctypes.c_int64
    return lib


async def send_tone(lib, source):
    frame = rtc.AudioFrame.create(RATE, 1, CHUNK)
    samples = (ctypes.c_int16 * CHUNK).from_buffer(frame.data)
    first_us = lib.persona_now_unix_us()
    began = time.monotonic()
    sent = 0
    while True:
        # A piece is there to send once it has been captured whole, as from a microphone.
        await asyncio.sleep(max(0.0, began + (sent + CHUNK) / RATE - time.monotonic()))
        lib.persona_tone(ctypes.addressof(samples), CHUNK, first_us + sent * 1_000_000 // RATE)
        await source.capture_frame(frame)
        sent += CHUNK


async def main(args):
    lib = load(args.pattern)
    width, height = (int(n) for n in args.size.split("x"))
    room = rtc.Room()
    await room.connect(args.url, args.token, rtc.RoomOptions(auto_subscribe=False))
    options = {"stream": args.stream} if args.stream else {}

    video = rtc.VideoSource(width, height)
    track = rtc.LocalVideoTrack.create_video_track("persona", video)
    await room.local_participant.publish_track(
        track, rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_CAMERA, **options))
    print("published video", flush=True)
    tasks = []
    if args.tone:
        audio = rtc.AudioSource(RATE, 1)
        tone = rtc.LocalAudioTrack.create_audio_track("tone", audio)
        await room.local_participant.publish_track(
            tone, rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_MICROPHONE, **options))
        print("published tone", flush=True)
        tasks.append(asyncio.create_task(send_tone(lib, audio)))

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set)
    buffer = (ctypes.c_uint8 * lib.persona_i420_bytes(width, height))()
    period = 1 / args.fps
    due = time.monotonic()
    frame = 0
    while not stop.is_set():
        lib.persona_draw_i420(buffer, width, height, frame, lib.persona_now_stamp_ms())
        video.capture_frame(rtc.VideoFrame(width, height, rtc.VideoBufferType.I420, bytes(buffer)))
        frame += 1
        due += period
        try:
            await asyncio.wait_for(stop.wait(), max(0.0, due - time.monotonic()))
        except asyncio.TimeoutError:
            pass
    for task in tasks:
        task.cancel()
    await room.disconnect()
    print("left", flush=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("token")
    parser.add_argument("pattern")
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--tone", action="store_true")
    parser.add_argument("--stream")
    asyncio.run(main(parser.parse_args()))
