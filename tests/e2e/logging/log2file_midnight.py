"""Runs camera_app with --log2file under a faked wall clock held at 23:59:55
Tokyo time, moves the clock past local midnight once start-up is logged, stops
the program and checks the log folder. The clock is read from a file, so the
test does not depend on how long start-up takes."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import glob
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from test_timing import bound  # noqa: E402

APP = sys.argv[1]
LINE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [TDIWE] camera_app\[\d+-[^\]]+\] \S+:\d+ \S+ \| .*$"
                  r"|^    Last message repeated \d+ times\r?$")


def main():
    with tempfile.TemporaryDirectory() as root:
        logs = os.path.join(root, "logs")
        os.makedirs(logs)
        seeded = ["2025-03-07_00.log", "2025-03-07_01.log", "2025-03-07_02.log",  # today
                  "2025-01-01_00.log",  # older than 30 days
                  "notes.log", "keep.txt"]  # not log files of ours
        for name in seeded:
            with open(os.path.join(logs, name), "w") as f:
                f.write("seeded\n")
        # The library itself rather than the faketime wrapper, so signals reach the program.
        libs = glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1")
        if not libs:
            sys.exit("libfaketime is missing (package faketime)")
        clock = os.path.join(root, "faketime")
        with open(clock, "w") as f:
            f.write("2025-03-07 23:59:55\n")
        env = dict(os.environ, CAMERA_BOARD_ROOT=os.path.join(root, "board"), TZ="Asia/Tokyo",
                   LD_PRELOAD=libs[0], FAKETIME_TIMESTAMP_FILE=clock, FAKETIME_NO_CACHE="1",
                   FAKETIME_DONT_FAKE_MONOTONIC="1")
        env.pop("FAKETIME", None)
        os.makedirs(env["CAMERA_BOARD_ROOT"])
        proc = subprocess.Popen([APP, "--log2file", logs],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True, errors="replace")
        out = []
        started = threading.Event()

        def reader():
            for line in proc.stdout:
                out.append(line)
                if "camera application started" in line:
                    started.set()

        threading.Thread(target=reader, daemon=True).start()
        if not started.wait(bound(60)):
            proc.kill()
            sys.exit("camera_app did not start:\n" + "".join(out[-40:]))
        # Past local midnight on the faked clock.
        with open(clock + ".new", "w") as f:
            f.write("2025-03-08 00:00:05\n")
        os.replace(clock + ".new", clock)
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        if proc.wait(bound(60)) != 0:
            sys.exit(f"camera_app exited with {proc.returncode}:\n" + "".join(out[-40:]))

        def read(name):
            with open(os.path.join(logs, name)) as f:
                return f.read()

        names = sorted(os.listdir(logs))
        errors = []
        before = read("2025-03-07_02.log")
        if "seeded\n" not in before or "camera application started" not in before:
            errors.append("today's highest-numbered file was not continued:\n" + before[:2000])
        if "2025-03-08_00.log" not in names:
            errors.append(f"no file for the new day: {names}")
        elif "camera application stopping" not in read("2025-03-08_00.log"):
            errors.append("the shut-down was not logged into the new day's file")
        if "2025-01-01_00.log" in names:
            errors.append("the 30-day cleaner left an old log file")
        for kept in ["notes.log", "keep.txt", "2025-03-07_00.log", "2025-03-07_01.log"]:
            if kept not in names:
                errors.append(f"{kept} was deleted")
        for name in ["2025-03-07_02.log", "2025-03-08_00.log"]:
            for line in read(name).splitlines():
                # Messages may end in a line feed of their own (the media
                # device's platform messages do), which leaves an empty line.
                if line != "seeded" and line and not LINE.match(line):
                    errors.append(f"{name}: line not in the log layout: {line!r}")
        if errors:
            sys.exit("\n".join(errors))


main()
