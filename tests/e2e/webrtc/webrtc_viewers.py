#!/usr/bin/python3
"""aiortc viewers of the WebRTC service, with webrtc_cloud_peer playing the cloud.

Scenario "basic": one viewer decodes at least 48 frames within 10 s, gets
"Ping" when the channel opens and as the answer to its own text, the camera
reports connection info 1/1 (host/host) and DTLS completes soon after ICE. A
second viewer with a 6 s time-to-live over any connection is closed by the
camera when it expires: its data channel closes with an SCTP shutdown, never
an abort, while the first keeps playing. When the first leaves, the stream
stops within a loop pass.
Scenario "viewers": three viewers at once, one leaving while the others play;
a re-request under a live id makes a new offer and the old connection's end
does not remove the new viewer; a fifth request beyond the cap gets no offer;
"set_webrtc_mode" off closes every viewer and refuses requests, on serves again.
Scenario "relay": coturn on 127.0.0.1 and the relay-only policy, TURN over UDP
by address and then over TCP by name (the relay joins when the name is
looked up): the camera offers only relay candidates, reports TURN, and
a scoped rule (fps 10, ttl 5) gives about 10 fps and a close within 7 s.
Scenario "pace" (slow, real time): under scoped rules of 10, 15 and 24 fps a
viewer receives frames at the set rate (never 1 % more; on a busy machine
fewer may come), and over a minute at 24 fps the delay from capture to
arrival does not grow.
Scenario "chromium": headless Chromium as the viewer, through a small page
that takes the offer from this cloud and reports getStats() and the data
channel. Chromium leaves loopback out of ICE, so the namespace gets a veth
pair with a private address and a default route through it. The camera has
its default STUN servers by name, and the name server never answers (run
under tests/dns-blackhole-run.sh): the first candidate follows the offer at
once all the same.
"""
import argparse
import asyncio
import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc import rtcrtpreceiver, rtcsctptransport
from aiortc.sdp import candidate_from_sdp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers", "webrtc"))
from signal_events import SignalEvents  # noqa: E402
from test_timing import SLOWDOWN, bound  # noqa: E402

# aioice leaves loopback out of its host candidates; loopback is all there is
# in the test's network namespace.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

# SCTP chunks each viewer's association received, to tell a shutdown from an abort.
CHUNKS = collections.defaultdict(list)
_receive_chunk = rtcsctptransport.RTCSctpTransport._receive_chunk


async def _recording_receive_chunk(self, chunk):
    CHUNKS[id(self)].append(type(chunk).__name__)
    return await _receive_chunk(self, chunk)


rtcsctptransport.RTCSctpTransport._receive_chunk = _recording_receive_chunk

# Arrival time of each new RTP time stamp per receiver: the frames the camera
# sent, whether or not a lost packet kept one from being decoded.
RTP_FRAMES = collections.defaultdict(dict)
_handle_rtp_packet = rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet


async def _recording_handle_rtp_packet(self, packet, arrival_time_ms):
    RTP_FRAMES[id(self)].setdefault(packet.timestamp, time.monotonic())
    return await _handle_rtp_packet(self, packet, arrival_time_ms)


rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet = _recording_handle_rtp_packet

LOG = collections.deque(maxlen=300)
# Process groups of the peers this script started (coturn, Chromium): a
# failure ends them too, since it leaves without unwinding.
PEER_GROUPS = set()


def end_group(pgid):
    PEER_GROUPS.discard(pgid)
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def fail(message):
    for pgid in list(PEER_GROUPS):
        end_group(pgid)
    print("FAIL: " + message, flush=True)
    print("---- camera log (last lines)", flush=True)
    for line in LOG:
        print(line, flush=True)
    os._exit(1)


class Cloud(SignalEvents):
    """The test's cloud: talks to webrtc_cloud_peer over its stdin/stdout."""

    def __init__(self, proc):
        super().__init__()
        self.proc = proc
        self.viewers = {}

    async def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        await self.proc.stdin.drain()

    async def read_log(self):
        while True:
            line = await self.proc.stderr.readline()
            if not line:
                return
            LOG.append(line.decode(errors="replace").rstrip("\n"))

    async def read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                return
            event = json.loads(line)
            event["at"] = time.monotonic()
            viewer = self.viewers.get(event.get("id"))
            if viewer and event.get("event") == "candidate":
                try:
                    await viewer.remote_candidate(event)
                except Exception as e:
                    fail("viewer %s cannot take candidate %s: %r" % (viewer.id, event["text"], e))
            self.push(event)

    async def status(self):
        mark = len(self.events)
        await self.send({"op": "status"})
        status = await self.wait_for(lambda e: e.get("event") == "status", 10, since=mark)
        if not status:
            fail("no status")
        return status


class Viewer:
    """One aiortc viewer: answers the camera's offer and decodes its video."""

    def __init__(self, cloud, vid, rtc_configuration=None):
        self.cloud = cloud
        self.id = vid
        self.pc = RTCPeerConnection(rtc_configuration)
        self.frames = []
        self.texts = []
        self.channel = None
        self.channel_closed = asyncio.Event()
        self.remote_set = False
        self.pending = []
        self.ice_done_at = None
        self.connected_at = None
        self.pc.on("track", lambda track: asyncio.ensure_future(self._consume(track)))
        self.pc.on("datachannel", self._on_channel)
        self.pc.on("iceconnectionstatechange", self._on_ice)
        self.pc.on("connectionstatechange", self._on_connection)

    def _on_ice(self):
        if self.pc.iceConnectionState == "completed" and self.ice_done_at is None:
            self.ice_done_at = time.monotonic()

    def _on_connection(self):
        if self.pc.connectionState == "connected" and self.connected_at is None:
            self.connected_at = time.monotonic()

    def _on_channel(self, channel):
        self.channel = channel

        @channel.on("message")
        def on_message(message):
            self.texts.append(message)
            if len(self.texts) == 1:
                channel.send("hello from the viewer")

        channel.on("close", self.channel_closed.set)

    async def _consume(self, track):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            self.frames.append((time.monotonic(), frame.width, frame.height))

    def sctp_chunks(self):
        return CHUNKS.get(id(self.pc.sctp), []) if self.pc.sctp else []

    async def remote_candidate(self, event):
        if not self.remote_set:
            self.pending.append(event)
            return
        text = event["text"]
        if text.startswith("a="):
            text = text[2:]
        candidate = candidate_from_sdp(text.split(":", 1)[1])
        candidate.sdpMid = event.get("mid") or "video-stream"
        await self.pc.addIceCandidate(candidate)

    async def request(self, ice=None, scoped=None, expect_offer=True):
        self.cloud.viewers[self.id] = self
        mark = len(self.cloud.events)
        await self.cloud.send({"op": "request", "id": self.id, "text": "", "ice": ice or {},
                               "scoped": scoped or {}})
        offer = await self.cloud.wait_for(
            lambda e: e.get("event") == "offer" and e.get("id") == self.id, 10 if expect_offer else 3, since=mark)
        if not expect_offer:
            return offer
        if not offer:
            fail("no offer for %s" % self.id)
        sdp = offer["text"]
        if "a=candidate:" in sdp or "a=end-of-candidates" in sdp or not sdp.endswith("\r\n"):
            fail("offer not trickled or not CRLF")
        # No candidate of this viewer went out before its offer.
        for e in self.cloud.events[mark:]:
            if e is offer:
                break
            if e.get("event") == "candidate" and e.get("id") == self.id:
                fail("a candidate overtook the offer")
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
        self.remote_set = True
        for event in self.pending:
            await self.remote_candidate(event)
        self.pending = []
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        lines = self.pc.localDescription.sdp.split("\r\n")
        candidates = [l for l in lines if l.startswith("a=candidate:")]
        answer = [l for l in lines if not l.startswith("a=candidate:") and l != "a=end-of-candidates"]
        await self.cloud.send({"op": "answer", "id": self.id, "text": "\r\n".join(answer)})
        for c in candidates:
            await self.cloud.send({"op": "candidate", "id": self.id, "text": c})
        return offer

    async def wait_frames(self, count, timeout):
        start = time.monotonic()
        have = len(self.frames)
        while len(self.frames) < have + count and time.monotonic() - start < bound(timeout):
            await asyncio.sleep(0.05)
        return len(self.frames) - have

    async def close(self):
        await self.pc.close()


async def wait_status(cloud, predicate, timeout):
    deadline = time.monotonic() + bound(timeout)
    while time.monotonic() < deadline:
        status = await cloud.status()
        if predicate(status):
            return status
        await asyncio.sleep(0.2)
    return None


async def basic(cloud):
    a = Viewer(cloud, "viewer-a")
    await a.request()
    got = await a.wait_frames(48, 10)
    if got < 48:
        fail("decoded %d frames within 10 s" % got)
    if a.frames[0][1:] != (640, 480):
        fail("decoded frame size %s" % (a.frames[0][1:],))
    info = await cloud.wait_for(lambda e: e.get("event") == "connection_info" and e.get("id") == "viewer-a", 5)
    if not info or (info["local"], info["remote"]) != (1, 1):
        fail("connection info %s, expected 1/1 (host/host); events %s" % (info, [e.get("event") for e in cloud.events]))
    deadline = time.monotonic() + bound(5)
    while len(a.texts) < 2 and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    if a.texts[:2] != ["Ping", "Ping"]:
        fail("data channel texts %s" % a.texts)
    dtls = a.connected_at - a.ice_done_at
    print("viewer-a: %d frames, DTLS done %.0f ms after ICE" % (len(a.frames), dtls * 1000), flush=True)
    # Without the queued DTLS flight this takes OpenSSL's 1 s retransmission.
    if dtls > bound(0.6):
        fail("DTLS took %.0f ms after ICE" % (dtls * 1000))

    # A viewer limited to 6 s on any connection: closed by the camera. (Its rule
    # applies from the next 2 s loop pass; the rest of its time leaves a busy
    # machine room to see it.)
    b = Viewer(cloud, "viewer-b")
    await b.request(scoped={"hasConfig": 1, "plan": 1, "video": 1, "fps": 24, "ttl": 6, "scope": 5})
    if await b.wait_frames(10, 10) < 10:
        fail("limited viewer got no video")
    status = await wait_status(cloud, lambda s: s["limited"], 4) or await cloud.status()
    if not status["limited"]:
        fail("a viewer within its scope does not make the camera limited: %s" % status)
    try:
        await asyncio.wait_for(b.channel_closed.wait(), 6 + bound(5))
    except asyncio.TimeoutError:
        fail("expired viewer's channel did not close")
    chunks = b.sctp_chunks()
    if "AbortChunk" in chunks or "ShutdownChunk" not in chunks:
        fail("the camera did not close SCTP gracefully: %s" % chunks[-6:])
    if await a.wait_frames(24, 5) < 24:
        fail("first viewer stalled while the second expired")
    status = await wait_status(cloud, lambda s: s["viewers"] == 1 and not s["limited"], 6)
    if not status:
        fail("expired viewer not removed or camera still limited")

    await a.close()
    left = time.monotonic()
    status = await wait_status(cloud, lambda s: s["viewers"] == 0 and not s["streamRunning"], 8)
    if not status:
        fail("stream did not stop after the last viewer left")
    print("stream stopped %.1f s after the last viewer left" % (time.monotonic() - left), flush=True)
    await b.close()


async def viewers(cloud):
    vs = [Viewer(cloud, "v%d" % i) for i in range(3)]
    await vs[0].request()
    if await vs[0].wait_frames(12, 10) < 12:
        fail("first viewer got no video")
    one = await cloud.status()
    await asyncio.gather(*(v.request() for v in vs[1:]))
    counts = await asyncio.gather(*(v.wait_frames(48, 12) for v in vs))
    if min(counts) < 48:
        fail("three viewers decoded %s frames" % counts)
    status = await cloud.status()
    if status["threads"] != one["threads"]:
        # One stream thread for all viewers, none per viewer.
        fail("threads %d with three viewers, %d with one" % (status["threads"], one["threads"]))

    await vs[0].close()
    if min(await asyncio.gather(*(v.wait_frames(24, 5) for v in vs[1:]))) < 24:
        fail("the others stalled when one viewer left")
    if not await wait_status(cloud, lambda s: s["viewers"] == 2, 10):
        fail("the leaving viewer was not removed")

    # The same id asks again: a new offer and a new connection; the old
    # connection's end does not remove the new viewer.
    old = vs[1]
    renewed = Viewer(cloud, "v1")
    await renewed.request()
    if await renewed.wait_frames(24, 10) < 24:
        fail("re-requested viewer got no video")
    await old.close()
    await asyncio.sleep(1)
    if renewed.pc.connectionState != "connected" or await renewed.wait_frames(12, 4) < 12:
        fail("the old connection's end took the new viewer down")
    status = await cloud.status()
    if status["viewers"] != 2:
        fail("viewers after the re-request: %s" % status)

    # The cap: four at most, a fifth request gets no offer.
    extra = [Viewer(cloud, "x%d" % i) for i in range(3)]
    await asyncio.gather(*(v.request() for v in extra[:2]))
    if await extra[2].request(expect_offer=False):
        fail("a fifth viewer got an offer")

    # "set_webrtc_mode" off while four watch: all closed, the stream stopped,
    # requests refused; on again: served again.
    watching = [renewed, vs[2]] + extra[:2]
    await cloud.send({"op": "mode", "on": False})
    if not await wait_status(cloud, lambda s: s["running"] == 0 and s["viewers"] == 0 and not s["streamRunning"], 8):
        fail("turning WebRTC off left viewers or the stream")
    for v in watching:
        try:
            await asyncio.wait_for(v.channel_closed.wait(), bound(5))
        except asyncio.TimeoutError:
            fail("viewer %s not closed when WebRTC was turned off" % v.id)
    mark = len(cloud.events)
    await cloud.send({"op": "request", "id": "late", "text": "", "ice": {}, "scoped": {}})
    if not await cloud.wait_for(lambda e: e.get("event") == "refused" and e.get("id") == "late", 5, since=mark):
        fail("a request while WebRTC is off was not refused")
    await cloud.send({"op": "mode", "on": True})
    if not await wait_status(cloud, lambda s: s["running"] == 1, 8):
        fail("WebRTC did not start again")
    again = Viewer(cloud, "again")
    await again.request()
    if await again.wait_frames(24, 10) < 24:
        fail("no video after WebRTC was turned on again")
    for v in watching + [again]:
        await v.close()
    if not await wait_status(cloud, lambda s: s["viewers"] == 0 and not s["streamRunning"], 8):
        fail("stream did not stop after the last viewer left")


def start_coturn(directory):
    log = open(os.path.join(directory, "turn.log"), "w")
    proc = subprocess.Popen(
        ["turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--listening-port=3478",
         "--allow-loopback-peers", "--lt-cred-mech", "--user=camera:relay-secret", "--realm=camera.test",
         "--no-tls", "--no-dtls", "--no-cli", "--simple-log", "--log-file=stdout",
         "--pidfile=" + os.path.join(directory, "turn.pid"), "--userdb=" + os.path.join(directory, "turn.db")],
        stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    PEER_GROUPS.add(proc.pid)
    deadline = time.monotonic() + bound(10)
    while time.monotonic() < deadline:
        listening = subprocess.run(["ss", "-lnt", "sport = :3478"], capture_output=True, text=True).stdout
        if "127.0.0.1:3478" in listening:
            return proc
        time.sleep(0.05)
    fail("coturn did not start")


async def relay(cloud):
    with tempfile.TemporaryDirectory() as directory:
        turn = start_coturn(directory)
        try:
            for transport, name, host in ((0, "udp", "127.0.0.1"), (2, "tcp", "localhost")):
                ice = {"servers": [{"username": "camera", "credential": "relay-secret",
                                    "urls": [{"type": 2, "host": host, "port": 3478,
                                              "transport": transport}]}],
                       "policy": 2, "ttl": 0}
                v = Viewer(cloud, "relay-" + name)
                mark = len(cloud.events)
                await v.request(ice=ice, scoped={"hasConfig": 1, "plan": 1, "video": 1, "fps": 10, "ttl": 5,
                                                 "scope": 1})
                info = await cloud.wait_for(
                    lambda e: e.get("event") == "connection_info" and e.get("id") == v.id, 15, since=mark)
                connected = time.monotonic()
                if not info or info["local"] != 4:
                    fail("TURN over %s: connection info %s, expected a relayed local candidate" % (name, info))
                candidates = [e["text"] for e in cloud.events[mark:]
                              if e.get("event") == "candidate" and e.get("id") == v.id]
                if not candidates or any(" typ relay" not in c for c in candidates):
                    fail("TURN over %s: candidates other than relay: %s" % (name, candidates))
                # The scoped rate applies from the next loop pass (2 s); the
                # viewer's 5 s are counted from the connection.
                await asyncio.sleep(max(0.0, 2.2 - (time.monotonic() - connected)))
                status = await wait_status(cloud, lambda s: s["streamFps"] == 10 and s["limited"], 2) or await cloud.status()
                if status["streamFps"] != 10 or not status["limited"]:
                    fail("TURN over %s: the scoped rule was not applied: %s" % (name, status))
                start = time.monotonic()
                await asyncio.sleep(2)
                end = time.monotonic()
                sent = RTP_FRAMES[id(v.pc.getReceivers()[0])].values()
                fps = sum(1 for at in sent if start <= at < end) / (end - start)
                print("TURN over %s: %.1f fps received under the 10 fps rule" % (name, fps), flush=True)
                # Never faster than the rule; slower only as far as the machine's load allows.
                if not 7 / SLOWDOWN <= fps <= 13:
                    fail("TURN over %s: %.1f fps under a 10 fps rule" % (name, fps))
                try:
                    await asyncio.wait_for(v.channel_closed.wait(),
                                           max(0.1, 5 + bound(2.5) - (time.monotonic() - connected)))
                except asyncio.TimeoutError:
                    fail("TURN over %s: not closed within 7 s of its 5 s time-to-live" % name)
                print("TURN over %s: closed %.1f s after connecting" % (name, time.monotonic() - connected),
                      flush=True)
                await v.close()
                if not await wait_status(cloud, lambda s: s["viewers"] == 0 and not s["limited"], 6):
                    fail("TURN over %s: expired viewer still counted" % name)
        finally:
            end_group(turn.pid)
            turn.wait()


async def pace(cloud):
    for fps, seconds in ((10, 20), (15, 20), (24, 60)):
        v = Viewer(cloud, "pace-%d" % fps)
        await v.request(scoped={"hasConfig": 1, "plan": 1, "video": 1, "fps": fps, "ttl": 0, "scope": 5})
        if not await wait_status(cloud, lambda s: s["streamFps"] == fps and s["streamRunning"], 10 * SLOWDOWN):
            fail("the scoped rate of %d fps was not applied" % fps)
        # The encoder's backlog settles at the new rate.
        await asyncio.sleep(3)
        receiver = id(v.pc.getReceivers()[0])
        start = time.monotonic()
        await asyncio.sleep(seconds)
        end = time.monotonic()
        frames = sorted((at, ts) for ts, at in RTP_FRAMES[receiver].items() if start <= at < end)
        window = end - start
        rate = len(frames) / window
        # Capture to arrival, up to a constant: the RTP clock is 90 kHz.
        first_ts = frames[0][1]
        delay = [(at, at - ((ts - first_ts) % (1 << 32)) / 90000.0) for at, ts in frames]
        early = min(d for at, d in delay if at < start + 10)
        late = min(d for at, d in delay if at >= end - 10)
        print("%d fps set: %d frames in %.1f s, %.2f fps (%+.1f %%); delay %+.0f ms from the first 10 s to the "
              "last 10 s" % (fps, len(frames), window, rate, (rate / fps - 1) * 100, (late - early) * 1000),
              flush=True)
        if len(frames) > fps * window * 1.01 + 2:
            fail("%.2f fps under a %d fps rule" % (rate, fps))
        if len(frames) < fps * window * 0.9 / SLOWDOWN:
            fail("only %.2f fps under a %d fps rule" % (rate, fps))
        if seconds >= 60 and late - early > 0.25 * SLOWDOWN:
            fail("the delay grew by %.0f ms over a minute at %d fps" % ((late - early) * 1000, fps))
        await v.close()
        if not await wait_status(cloud, lambda s: s["viewers"] == 0, 8 * SLOWDOWN):
            fail("the %d fps viewer was not removed" % fps)


VETH_ADDRESS = "10.200.0.1"


def setup_veth():
    for command in (["ip", "link", "add", "cam0", "type", "veth", "peer", "name", "cam1"],
                    ["ip", "addr", "add", VETH_ADDRESS + "/24", "dev", "cam0"],
                    ["ip", "addr", "add", "10.200.0.2/24", "dev", "cam1"],
                    ["ip", "link", "set", "cam0", "up"],
                    ["ip", "link", "set", "cam1", "up"],
                    ["ip", "route", "add", "default", "via", "10.200.0.2", "dev", "cam0"]):
        subprocess.run(command, check=True)


class Browser:
    """The test cloud's side of the page: offer, candidates, answer, stats."""

    def __init__(self, cloud, vid):
        self.cloud = cloud
        self.id = vid
        self.offer = None
        self.offer_ready = asyncio.Event()
        self.candidates = []
        self.changed = asyncio.Event()
        self.stats = {}

    async def remote_candidate(self, event):
        self.candidates.append({"text": event["text"], "mid": event.get("mid")})
        self.changed.set()

    async def handle(self, reader, writer):
        try:
            request = await reader.readline()
            method, target, _ = request.decode().split(" ", 2)
            length = 0
            while True:
                header = await reader.readline()
                if header in (b"\r\n", b"\n", b""):
                    break
                name, _, value = header.decode().partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            body = json.loads(await reader.readexactly(length)) if length else None
            path, _, query = target.partition("?")
            status, content, kind = 200, b"{}", "application/json"
            if path == "/":
                with open(os.path.join(os.path.dirname(__file__), "chromium_viewer.html"), "rb") as page:
                    content, kind = page.read(), "text/html"
            elif path == "/offer":
                await self.offer_ready.wait()
                content = json.dumps({"sdp": self.offer}).encode()
            elif path == "/answer":
                await self.cloud.send({"op": "answer", "id": self.id, "text": body["sdp"]})
            elif path == "/candidate":
                await self.cloud.send({"op": "candidate", "id": self.id, "text": body["text"]})
            elif path == "/candidates":
                since = int(query.split("=", 1)[1]) if "=" in query else 0
                if len(self.candidates) <= since:
                    self.changed.clear()
                    try:
                        await asyncio.wait_for(self.changed.wait(), 1)
                    except asyncio.TimeoutError:
                        pass
                content = json.dumps(self.candidates[since:]).encode()
            elif path == "/stats":
                self.stats = body
            else:
                status, content = 404, b"{}"
            writer.write(b"HTTP/1.1 %d OK\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                         % (status, kind.encode(), len(content)) + content)
            await writer.drain()
        except Exception:
            pass
        finally:
            writer.close()


async def chromium(cloud):
    browser = Browser(cloud, "browser")
    cloud.viewers[browser.id] = browser
    server = await asyncio.start_server(browser.handle, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    mark = len(cloud.events)
    # Limited to 8 s on any connection: the camera closes it, and the page
    # must see its data channel close without an error.
    await cloud.send({"op": "request", "id": browser.id, "text": "", "ice": {},
                      "scoped": {"hasConfig": 1, "plan": 1, "video": 1, "fps": 24, "ttl": 8, "scope": 5}})
    offer = await cloud.wait_for(lambda e: e.get("event") == "offer" and e.get("id") == browser.id, 10, since=mark)
    if not offer:
        fail("no offer for the browser")
    browser.offer = offer["text"]
    browser.offer_ready.set()
    first = await cloud.wait_for(lambda e: e.get("event") == "candidate" and e.get("id") == browser.id, 30,
                                 since=mark)
    if not first:
        fail("no candidate for the browser")
    gap = first["at"] - offer["at"]
    print("first candidate %.0f ms after the offer" % (gap * 1000), flush=True)
    # Held back until the STUN names resolve, it would wait for the resolver's time-out.
    if gap > 1.0 * SLOWDOWN:
        fail("the first candidate came %.1f s after the offer" % gap)
    # Chromium's helper processes may still write the profile while they end.
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        proc = await asyncio.create_subprocess_exec(
            shutil.which("chromium") or "chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
            "--no-first-run", "--user-data-dir=" + profile, "--autoplay-policy=no-user-gesture-required",
            "--disable-features=WebRtcHideLocalIpsWithMdns", "http://127.0.0.1:%d/" % port,
            stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL, start_new_session=True)
        PEER_GROUPS.add(proc.pid)
        try:
            start = time.monotonic()
            while time.monotonic() - start < bound(30) and browser.stats.get("framesDecoded", 0) < 48:
                if "error" in browser.stats:
                    fail("page failed: %s" % browser.stats["error"])
                await asyncio.sleep(0.2)
            stats = browser.stats
            if stats.get("framesDecoded", 0) < 48:
                fail("Chromium decoded %s frames: %s" % (stats.get("framesDecoded"), stats))
            if (stats.get("width"), stats.get("height")) != (640, 480):
                fail("Chromium frame size %sx%s" % (stats.get("width"), stats.get("height")))
            deadline = time.monotonic() + bound(5)
            while browser.stats.get("texts", [])[:2] != ["Ping", "Ping"] and time.monotonic() < deadline:
                await asyncio.sleep(0.1)
            if browser.stats.get("texts", [])[:2] != ["Ping", "Ping"]:
                fail("Chromium's data channel got %s" % browser.stats.get("texts"))
            info = await cloud.wait_for(
                lambda e: e.get("event") == "connection_info" and e.get("id") == browser.id, 5, since=mark)
            print("Chromium: %d frames decoded %dx%d, %d packets lost, texts %s, connection info %s, "
                  "DTLS done %.0f ms after ICE" % (
                      stats["framesDecoded"], stats["width"], stats["height"], stats.get("packetsLost", 0),
                      browser.stats["texts"][:2], info and (info["local"], info["remote"]), stats.get("dtlsMs", -1)),
                  flush=True)
            if not info or (info["local"], info["remote"]) != (1, 1):
                fail("connection info %s, expected 1/1 (host/host)" % info)
            # A DTLS flight dropped before ICE was up costs OpenSSL's 1 s retransmission.
            if stats.get("dtlsMs", 0) > bound(600):
                fail("DTLS took %.0f ms after ICE" % stats["dtlsMs"])
            deadline = time.monotonic() + bound(15)
            while browser.stats.get("channel") not in ("closed",) and time.monotonic() < deadline:
                if browser.stats.get("channel", "").startswith("error"):
                    break
                await asyncio.sleep(0.2)
            if browser.stats.get("channel") != "closed":
                fail("Chromium's channel did not close cleanly: %s" % browser.stats.get("channel"))
        finally:
            # The browser and all its helper processes.
            end_group(proc.pid)
            await proc.wait()
    server.close()
    if not await wait_status(cloud, lambda s: s["viewers"] == 0, 6):
        fail("expired browser viewer still counted")


async def run(args):
    env = dict(os.environ)
    if args.scenario == "chromium":
        setup_veth()
        env["WEBRTC_BIND"] = VETH_ADDRESS
        env["WEBRTC_BUILD_STUN"] = "1"
    proc = await asyncio.create_subprocess_exec(
        args.peer, env=env, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE, limit=1 << 20)
    cloud = Cloud(proc)
    reader = asyncio.ensure_future(cloud.read())
    log_reader = asyncio.ensure_future(cloud.read_log())
    await {"basic": basic, "viewers": viewers, "relay": relay, "pace": pace, "chromium": chromium}[args.scenario](cloud)
    await cloud.send({"op": "quit"})
    if not await cloud.wait_for(lambda e: e.get("event") == "done", 15):
        fail("cloud peer did not finish")
    code = await asyncio.wait_for(proc.wait(), 10)
    reader.cancel()
    log_reader.cancel()
    if code != 0:
        fail("cloud peer exited with %d" % code)
    print("PASS " + args.scenario, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True)
    parser.add_argument("--scenario", required=True)
    args = parser.parse_args()
    asyncio.run(run(args))


if __name__ == "__main__":
    main()
