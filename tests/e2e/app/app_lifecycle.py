"""Starts camera_app on an empty board root, checks its notice-center workers,
then sends each termination signal in turn and checks the orderly shut-down."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from test_timing import bound  # noqa: E402

APP = sys.argv[1]
STOP_ORDER = [
    "VktPlatformDeviceService::stopService",
    "VktUploadService::stopService",
    "VktQRRecognizeService::stopService",
    "VKTUpgradeService::stopService",
    "KorvaCommunicationService::stopService",
    "KorvaTimelapsService::stopService",
    "KorvaRTSP::stopService",
    "SystemTimeManager::stopService",
    "KorvaWebRTC::StopService",
    "VktPlatformDeviceService::stopSdMonitor",
    "UartCommunication::stopService",
]
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def thread_names(pid):
    names = set()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.add(f.read().strip())
        except OSError:
            pass
    return names


def run_once(sig):
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, CAMERA_BOARD_ROOT=root)
        proc = subprocess.Popen([APP], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True,
                                errors="replace")
        lines = []
        started = threading.Event()

        def reader():
            for line in proc.stdout:
                lines.append(ANSI.sub("", line.rstrip("\n")))
                if "camera application started" in line:
                    started.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        if not started.wait(bound(60)):
            proc.kill()
            raise SystemExit(f"camera_app did not start:\n" + "\n".join(lines[-40:]))
        # Workers name themselves as they start, just after start-up is logged.
        wanted = {"NOTICECENTER_00", "NOTICECENTER_01", "async log", "timelapse", "timelapse_count", "qr_recognize",
                  "motor_axis_0", "motor_axis_1", "input_reader", "sio_run", "rtc_main", "webrtc_loop",
                  "upload_service", "upgrade_service", "wifi_module", "wifi_connect"}
        deadline = time.monotonic() + bound(10)
        while not wanted <= (names := thread_names(proc.pid)) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not wanted <= names:
            proc.kill()
            raise SystemExit(f"threads {sorted(wanted - names)} missing; threads: {sorted(names)}")
        time.sleep(0.2)
        proc.send_signal(sig)
        try:
            rc = proc.wait(bound(60))
        except subprocess.TimeoutExpired:
            proc.kill()
            raise SystemExit(f"{sig!r}: camera_app did not exit:\n" + "\n".join(lines[-40:]))
        t.join(5)
        if rc != 0:
            raise SystemExit(f"{sig!r}: exit status {rc}\n" + "\n".join(lines[-40:]))
        seen = []
        for line in lines:
            m = re.search(r"\| (\S+::\S+)$", line)
            if m and m.group(1) in STOP_ORDER:
                seen.append(m.group(1))
        tail = seen[-len(STOP_ORDER):]
        if tail != STOP_ORDER:
            raise SystemExit(f"{sig!r}: stop steps {tail}, expected {STOP_ORDER}")
        print(f"{signal.Signals(sig).name}: exit 0, {len(STOP_ORDER)} stop steps in order")


for s in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
    run_once(s)
