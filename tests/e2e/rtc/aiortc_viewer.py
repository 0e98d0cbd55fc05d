#!/usr/bin/python3
"""aiortc as the viewer of an offer made by rtc_e2e_offerer.

Scenario "media": the answer goes back without candidates and every candidate
is trickled in both directions; the viewer must decode at least 48 frames
within 10 s, get "Ping" when the channel opens and "Ping" back for its own
text, and the offerer must report a host/host pair without adding threads.
Scenario "fingerprint": the answer carries a wrong fingerprint; the offerer
must end Failed without ever opening its track, and no frame arrives.
"""
import argparse
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers", "webrtc"))
from signal_events import SignalEvents  # noqa: E402
from test_timing import bound  # noqa: E402

# aioice leaves loopback out of its host candidates; loopback is all there is
# in the test's network namespace.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


def fail(message):
    print("FAIL: " + message, flush=True)
    # Leave at once: the offerer is in our process group and dies with its stdin.
    os._exit(1)


def make_stream(directory):
    path = os.path.join(directory, "stream.h264")
    # Constrained baseline 3.1 (42e01f), an access unit delimiter before each
    # frame, an IDR every second.
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
         "-i", "testsrc=size=320x240:rate=25", "-frames:v", "50",
         "-c:v", "libx264", "-profile:v", "baseline", "-level", "3.1", "-pix_fmt", "yuv420p",
         "-x264-params", "aud=1:keyint=25:min-keyint=25:scenecut=0", "-f", "h264", path],
        check=True)
    return path


class Offerer(SignalEvents):
    def __init__(self, proc):
        super().__init__()
        self.proc = proc

    async def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        await self.proc.stdin.drain()




async def run(args):
    with tempfile.TemporaryDirectory() as directory:
        stream = make_stream(directory)
        proc = await asyncio.create_subprocess_exec(
            args.offerer, stream, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        offerer = Offerer(proc)
        pc = RTCPeerConnection()
        frames = []
        channel_texts = []
        remote_ready = asyncio.Event()
        pending_candidates = []

        async def consume(track):
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                frames.append((time.monotonic(), frame.width, frame.height))

        @pc.on("track")
        def on_track(track):
            asyncio.ensure_future(consume(track))

        @pc.on("datachannel")
        def on_datachannel(channel):
            @channel.on("message")
            def on_message(message):
                channel_texts.append(message)
                if len(channel_texts) == 1:
                    # Over the 65536-byte limit: dropped, the next one still served.
                    channel.send("x" * 70000)
                    channel.send("hello from the viewer")

        async def add_candidate(message):
            text = message["candidate"]
            if text.startswith("a="):
                text = text[2:]
            candidate = candidate_from_sdp(text.split(":", 1)[1])
            candidate.sdpMid = message.get("mid") or "video-stream"
            await pc.addIceCandidate(candidate)

        async def read_offerer():
            while True:
                line = await proc.stdout.readline()
                if not line:
                    return
                message = json.loads(line)
                if message.get("type") == "candidate":
                    if remote_ready.is_set():
                        await add_candidate(message)
                    else:
                        pending_candidates.append(message)
                offerer.push(message)

        reader = asyncio.ensure_future(read_offerer())
        offer = await offerer.wait_for(lambda e: e.get("type") == "offer", 10)
        if not offer:
            fail("no offer")
        sdp = offer["sdp"]
        if "a=candidate:" in sdp or "a=end-of-candidates" in sdp or "\r\n" not in sdp:
            fail("offer not trickled or not CRLF")
        await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
        remote_ready.set()
        for message in pending_candidates:
            await add_candidate(message)
        await pc.setLocalDescription(await pc.createAnswer())

        lines = pc.localDescription.sdp.split("\r\n")
        candidates = [l for l in lines if l.startswith("a=candidate:")]
        answer = [l for l in lines if not l.startswith("a=candidate:") and l != "a=end-of-candidates"]
        if args.scenario == "fingerprint":
            for i, l in enumerate(answer):
                if l.startswith("a=fingerprint:sha-256 "):
                    digest = l.split(" ", 1)[1]
                    flipped = ("0" if digest[0] != "0" else "1") + digest[1:]
                    answer[i] = "a=fingerprint:sha-256 " + flipped
        await offerer.send({"type": "answer", "sdp": "\r\n".join(answer)})
        for c in candidates:
            await offerer.send({"type": "candidate", "candidate": c})

        if args.scenario == "media":
            ok = await offerer.wait_for(lambda e: e.get("state") == "Connected", 10)
            if not ok:
                fail("offerer never connected: %s" % offerer.events)
            pair = await offerer.wait_for(lambda e: e.get("event") == "pair", 2)
            if not pair or pair["local"] != "host" or pair["remote"] != "host":
                fail("selected pair not host/host: %s" % pair)
            start = time.monotonic()
            while len(frames) < 48 and time.monotonic() - start < bound(10):
                await asyncio.sleep(0.1)
            if len(frames) < 48:
                fail("decoded %d frames within 10 s" % len(frames))
            if frames[0][1:] != (320, 240):
                fail("decoded frame size %s" % (frames[0][1:],))
            while len(channel_texts) < 2 and time.monotonic() - start < bound(12):
                await asyncio.sleep(0.05)
            if channel_texts[:2] != ["Ping", "Ping"]:
                fail("data channel texts %s" % channel_texts)
            reply = await offerer.wait_for(lambda e: e.get("event") == "message", 2)
            if not reply or reply["text"] != "hello from the viewer":
                fail("offerer did not get the viewer's text (or got the oversized one): %s"
                     % (reply and reply["text"][:40]))
            # A channel the viewer opens is refused: closed, never announced.
            intruder = pc.createDataChannel("intruder")
            intruder_closed = asyncio.Event()
            intruder.on("close", intruder_closed.set)
            try:
                await asyncio.wait_for(intruder_closed.wait(), bound(5))
            except asyncio.TimeoutError:
                fail("a channel opened by the viewer was not refused")
            await offerer.send({"type": "stats"})
            stats = await offerer.wait_for(lambda e: e.get("event") == "stats", 5)
            if not stats or stats["threads"] != stats["baseThreads"]:
                fail("a connected viewer added threads: %s" % stats)
            print("decoded %d frames in %.1f s, texts %s, stats %s" % (
                len(frames), frames[-1][0] - frames[0][0], channel_texts[:2], stats), flush=True)
            # A viewer that leaves is seen at once, not only when consent runs out.
            await pc.close()
            gone = await offerer.wait_for(
                lambda e: e.get("state") in ("Disconnected", "Failed", "Closed"), 5)
            if not gone:
                fail("offerer did not notice the viewer leaving: %s" % offerer.events[-5:])
        else:
            failed = await offerer.wait_for(lambda e: e.get("state") == "Failed", 15)
            if not failed:
                fail("offerer did not fail on a wrong fingerprint: %s" % offerer.events)
            await asyncio.sleep(1)
            if any(e.get("event") == "track-open" for e in offerer.events):
                fail("track opened despite a wrong fingerprint")
            if frames:
                fail("viewer decoded %d frames despite a wrong fingerprint" % len(frames))
            if any(e.get("state") == "Connected" for e in offerer.events):
                fail("offerer reported Connected despite a wrong fingerprint")

        await offerer.send({"type": "quit"})
        done = await offerer.wait_for(lambda e: e.get("event") == "done", 10)
        if not done:
            fail("offerer did not finish")
        if args.scenario == "fingerprint" and done["framesSent"] != 0:
            fail("frames sent despite a wrong fingerprint")
        code = await asyncio.wait_for(proc.wait(), bound(10))
        reader.cancel()
        await pc.close()
        if code != 0:
            fail("offerer exited with %d" % code)
    print("PASS " + args.scenario, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--offerer", required=True)
    parser.add_argument("--scenario", choices=["media", "fingerprint"], required=True)
    args = parser.parse_args()
    asyncio.run(run(args))


if __name__ == "__main__":
    main()
