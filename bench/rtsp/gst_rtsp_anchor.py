#!/usr/bin/python3
"""gst-rtsp-server serving an H.264 clip at rtsp://127.0.0.1:PORT/live, in real
time and shared by every client: the anchor the camera's RTSP server is
measured against. Usage: gst_rtsp_anchor.py PORT CLIP.mkv"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    port, clip = sys.argv[1], sys.argv[2]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( filesrc location=%s ! matroskademux ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )"
        % clip)
    factory.set_shared(True)
    server.get_mount_points().add_factory("/live", factory)
    server.attach(None)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
