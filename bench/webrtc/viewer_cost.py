#!/usr/bin/python3
"""Cost per added viewer: the WebRTC service with 1 and 4 aiortc viewers, then
the RTSP server with 1 and 4 ffmpeg clients, on one simulated camera stream
in one process. Usage: viewer_cost.py BENCH_BINARY (run in a network namespace)."""
import asyncio
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e", "webrtc"))
import webrtc_viewers as w  # noqa: E402

WINDOW = 8.0
FEW, MANY = 1, 4


async def measure(cloud):
    first = await cloud.status()
    start = time.monotonic()
    await asyncio.sleep(WINDOW)
    last = await cloud.status()
    cpu = (last["cpuSeconds"] - first["cpuSeconds"]) / (time.monotonic() - start)
    return {"cpu": cpu, "rss": last["rssKb"], "threads": last["threads"]}


async def bench(binary):
    proc = await asyncio.create_subprocess_exec(
        binary, "--peer", stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.DEVNULL, limit=1 << 20)
    cloud = w.Cloud(proc)
    reader = asyncio.ensure_future(cloud.read())

    viewers = []
    webrtc = {}
    for count in (FEW, MANY):
        while len(viewers) < count:
            v = w.Viewer(cloud, "bench-%d" % len(viewers))
            await v.request()
            viewers.append(v)
        for v in viewers:
            if await v.wait_frames(24, 15) < 24:
                w.fail("viewer %s got no video" % v.id)
        webrtc[count] = await measure(cloud)
    for v in viewers:
        await v.close()
    if not await w.wait_status(cloud, lambda s: s["viewers"] == 0 and not s["streamRunning"], 10):
        w.fail("WebRTC stream did not stop")

    await cloud.send({"op": "rtsp"})
    if not await cloud.wait_for(lambda e: e.get("event") == "rtsp", 10):
        w.fail("no RTSP server")
    clients = []
    rtsp = {}
    for count in (FEW, MANY):
        while len(clients) < count:
            clients.append(subprocess.Popen(
                ["ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "udp",
                 "-i", "rtsp://127.0.0.1/live", "-c", "copy", "-f", "null", "-"],
                stdin=subprocess.DEVNULL))
            await asyncio.sleep(0.5)
        await asyncio.sleep(3)
        rtsp[count] = await measure(cloud)
    for c in clients:
        c.terminate()
        c.wait()

    await cloud.send({"op": "quit"})
    await cloud.wait_for(lambda e: e.get("event") == "done", 15)
    await proc.wait()
    reader.cancel()

    added = MANY - FEW
    per_viewer_cpu = (webrtc[MANY]["cpu"] - webrtc[FEW]["cpu"]) / added
    per_viewer_rss = (webrtc[MANY]["rss"] - webrtc[FEW]["rss"]) / added
    per_viewer_threads = (webrtc[MANY]["threads"] - webrtc[FEW]["threads"]) / added
    per_client_cpu = (rtsp[MANY]["cpu"] - rtsp[FEW]["cpu"]) / added
    print("WebRTC, per added viewer: CPU %.2f %% of a core, RSS %+.0f KB, threads %+.1f" % (
        per_viewer_cpu * 100, per_viewer_rss, per_viewer_threads))
    print("RTSP,   per added client: CPU %.2f %% of a core (baseline)" % (per_client_cpu * 100))
    if per_client_cpu > 0.0002:
        print("ratio WebRTC/RTSP per added viewer: %.2f" % (per_viewer_cpu / per_client_cpu))
    else:
        print("ratio WebRTC/RTSP per added viewer: not measurable (RTSP below 0.02 %% of a core)")
    print("goals: no thread per viewer (%s), at most 1.5 MB per viewer (%s)" % (
        "met" if per_viewer_threads <= 0 else "missed", "met" if per_viewer_rss <= 1536 else "missed"))

if __name__ == "__main__":
    asyncio.run(bench(sys.argv[1]))
