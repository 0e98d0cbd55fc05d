"""camera_app on a seeded board root whose image server is the TLS test peer:
the first loop tick delivers the camera record and a snapshot of the simulated
camera, which decodes as a JPEG picture; the system dump shows the firmware
version the update service reports; "--ota" names the update server over
the microSD override; then a clean shut-down on SIGTERM."""
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from test_timing import bound  # noqa: E402

APP = sys.argv[1]
SRC = os.environ["CAMERA_SOURCE_DIR"]
CA = os.environ["CAMERA_TEST_CA"]
TOKEN = "e2e-token-5d1f"


def fail(msg, log=None):
    print("FAIL:", msg)
    if log:
        print("---- camera_app output (last 60 lines)")
        print("\n".join(log.splitlines()[-60:]))
    sys.exit(1)


def header(request, name):
    return next((v for n, v in request["headers"] if n.lower() == name.lower()), None)


with tempfile.TemporaryDirectory() as root:
    subprocess.run([os.path.join(SRC, "scripts/seed-board-root"), root], check=True)
    bodies = os.path.join(root, "peer_bodies")
    os.mkdir(bodies)
    script = os.path.join(root, "peer_script.json")
    ok = {"status": "200 OK", "body": "ok"}
    with open(script, "w") as f:
        json.dump({"PUT /c/info": [ok], "PUT /c/snapshot": [ok]}, f)
    stats_file = os.path.join(root, "peer_stats.json")
    peer = subprocess.Popen(["/usr/bin/python3", os.path.join(SRC, "tests/peers/https/https_peer.py"),
                             "--cert", CA + "/localhost.pem", "--key", CA + "/localhost.key",
                             "--stats-file", stats_file, "--script", script, "--save-bodies", bodies],
                            stdout=subprocess.PIPE, text=True)
    app = None
    try:
        port = int(peer.stdout.readline().split()[1])
        with open(os.path.join(root, "mnt/sdcard/imgsrv"), "w") as f:
            f.write("IMAGE_SRV=custom\nURL=localhost:%d\n" % port)
        with open(os.path.join(root, "mnt/sdcard/ota"), "w") as f:
            f.write("OTA=stage\n")
        with open(os.path.join(root, "data/vkt_http_token.conf"), "w") as f:
            f.write(TOKEN)
        env = dict(os.environ, CAMERA_BOARD_ROOT=root, SSL_CERT_FILE=CA + "/ca.pem",
                   CAMERA_SIM_VIDEO_PACED="0")
        out = open(os.path.join(root, "app.log"), "w")
        app = subprocess.Popen([APP, "--ota", "localhost:%d" % port], stdout=out, stderr=subprocess.STDOUT, env=env)
        requests = []
        deadline = time.monotonic() + bound(60)
        while time.monotonic() < deadline and len(requests) < 2:
            time.sleep(0.1)
            try:
                with open(stats_file) as f:
                    requests = json.load(f)["log"]
            except (OSError, ValueError):
                pass
            if app.poll() is not None:
                break
        log = open(os.path.join(root, "app.log"), errors="replace").read()
        if len(requests) < 2:
            fail("expected PUT /c/info and PUT /c/snapshot, got %r" % requests, log)
        info, snapshot = requests[0], requests[1]
        if (info["method"], info["path"], snapshot["method"], snapshot["path"]) != \
                ("PUT", "/c/info", "PUT", "/c/snapshot"):
            fail("unexpected requests %r" % requests[:2], log)
        for r in (info, snapshot):
            if header(r, "Token") != TOKEN or header(r, "User-Agent") != "Kestrel Camera" \
                    or not re.fullmatch(r"[0-9a-f]{32}", header(r, "Fingerprint") or ""):
                fail("headers %r" % r["headers"], log)
        record = json.load(open(os.path.join(bodies, "1.bin")))
        if record["config"]["manufacturer"] != "Veltrix" or record["config"]["firmware"] != "3.1.4":
            fail("record %r" % record, log)
        if hashlib.md5(record["config"]["camera_id"].encode()).hexdigest() != header(info, "Fingerprint"):
            fail("Fingerprint is not the MD5 of camera_id", log)
        picture = os.path.join(bodies, "2.bin")
        data = open(picture, "rb").read()
        if hashlib.sha256(data).hexdigest() != snapshot["body_sha256"] or data[:2] != b"\xff\xd8":
            fail("snapshot body is not the JPEG that was sent", log)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                "-of", "csv=p=0", picture], capture_output=True, text=True)
        if probe.returncode != 0 or not probe.stdout.startswith("mjpeg,"):
            fail("snapshot does not decode as JPEG: %r %r" % (probe.stdout, probe.stderr), log)

        # main writes the dump after starting the services, so on a loaded
        # host the first upload can come before it.
        dump_path = os.path.join(root, "mnt/sdcard/system_dump.txt")
        dump = ""
        while time.monotonic() < deadline and "Firmware:\t3.1.4" not in dump:
            dump = open(dump_path, errors="replace").read() if os.path.exists(dump_path) else ""
            if "Firmware:\t3.1.4" not in dump:
                time.sleep(0.1)
        if "Firmware:\t3.1.4" not in dump:
            log = open(os.path.join(root, "app.log"), errors="replace").read()
            fail("the system dump does not show the firmware version: %r" % dump, log)

        app.send_signal(signal.SIGTERM)
        rc = app.wait(60)
        app = None
        log = open(os.path.join(root, "app.log"), errors="replace").read()
        if rc != 0:
            fail("camera_app exited with %d" % rc, log)
        if "upload service stopped" not in log:
            fail("upload service was not stopped", log)
        if "ota server address: localhost:%d" % port not in log or "Change request interval to 300" not in log:
            fail("the update server is not the one of --ota", log)
        if "upgrade service stopped" not in log:
            fail("upgrade service was not stopped", log)
        if TOKEN in log:
            fail("the token reached the log", log)
    finally:
        if app:
            app.kill()
            app.wait()
        peer.terminate()
        peer.wait()
print("PASS")
