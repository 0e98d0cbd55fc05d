"""camera_app on a seeded board root with fake Wi-Fi tools first on PATH: it
joins the default network through wifi_setup.sh about a second after start,
arms the Wi-Fi failure prompt from the start report and drops it once wpa_cli
reports the association; no password reaches the log; SIGTERM ends it cleanly.

With --uart the board's version chip marks a UART, whose line is a
pseudo-terminal: AT commands are answered, Wi-Fi credentials sent as AT
commands reach wifi_setup.sh and the settings file, no part of a password
split by a line break reaches the log, and the program ends promptly on
SIGTERM while the host keeps sending without a pause.

With --hang the connect command never ends. A new network sent over the UART
then cuts it off and is joined at once, while the rest of the camera goes on:
the status LED keeps blinking, and a light mode sent over the UART takes effect
without waiting for any Wi-Fi program."""
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from test_timing import bound  # noqa: E402

sys.path.insert(0, os.path.join(os.environ["CAMERA_SOURCE_DIR"], "tests/peers/uart"))
from at_host import at, uart_board  # noqa: E402

APP, DEFAULT_PASSWORD = sys.argv[1], sys.argv[2]
HANG = "--hang" in sys.argv[3:]
UART = HANG or "--uart" in sys.argv[3:]


def fake(bindir, name, body, log):
    path = os.path.join(bindir, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n{ echo \"-- %s\"; for a in \"$@\"; do printf '%%s\\n' \"$a\"; done; } >> '%s'\n%s\n"
                % (name, log, body))
    os.chmod(path, stat.S_IRWXU)


def wait_for(predicate, timeout, what, dump):
    deadline = time.monotonic() + bound(timeout)
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise SystemExit(f"FAIL: {what}\n---- output\n{dump()}")


def uart_session(master, root, read_calls, output):
    for command, answer in (("AT", "OK\r\n"), ("at", "ERROR\r\n"), ("AT+VERSION?", "3.1.4\r\nOK\r\n"),
                            ("ATI", "Kestrel\r\nZR.1.0.0\r\nOK\r\n"), ("AT+TOKEN=tok-secret-1", "OK\r\n"),
                            ("AT+WIFISSID=Lab net", "OK\r\n"), ("AT+WIFIPWD=half-one-55\nhalf-two-66", "OK\r\n"),
                            ("AT+WIFIPWD=uart-pass-77", "OK\r\n"),
                            ("AT+WIFICONNECT", "OK\r\n")):
        got = at(master, command)
        if got != answer:
            raise SystemExit(f"FAIL: {command!r} answered {got!r}, expected {answer!r}\n{output()[-4000:]}")
    joined = "-- wifi_setup.sh\nsta\nnl80211\nLab net\nuart-pass-77\n"
    wait_for(lambda: joined in read_calls(), 10, "the network sent over the UART was not joined", read_calls)
    ini = os.path.join(root, "data/vkt_config.ini")
    wait_for(lambda: "ssid=Lab net" in open(ini).read(), 10, "the network was not stored", lambda: open(ini).read())
    status = at(master, "AT+STATUS")
    for line in ("SN:5000\r\n", "SSID:Lab net\r\n", "RTSP:0\r\n", "WebRTC:0\r\n"):
        if line not in status:
            raise SystemExit(f"FAIL: status lacks {line!r}: {status!r}")


class LedSampler(threading.Thread):
    """Reads the status LED line every 10 ms and keeps the times it changed."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.changes = []
        self.done = threading.Event()
        self.began = self.ended = time.monotonic()

    def run(self):
        last = None
        self.began = time.monotonic()
        while not self.done.is_set():
            try:
                with open(self.path) as f:
                    level = f.read().strip()
            except OSError:
                level = ""
            if level and level != last:
                if last is not None:
                    self.changes.append(time.monotonic())
                last = level
            time.sleep(0.01)
        self.ended = time.monotonic()

    def longest_still(self):
        """The longest time without a change since the first change."""
        points = self.changes + [self.ended]
        return max(b - a for a, b in zip(points, points[1:]))


def alive(pid):
    """True while pid runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def log_time(output, text):
    """The wall-clock time of the first log line holding text, or None."""
    for line in output.splitlines():
        if text in line:
            m = re.search(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3})", line)
            if m:
                return time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) + int(m.group(2)) / 1000
    return None


def hang_session(master, root, read_calls, output, hangs):
    """The first connect command hangs; a new network comes over the UART."""
    def hang_pids():
        try:
            with open(hangs) as f:
                return [line.split() for line in f if line.strip()]
        except FileNotFoundError:
            return []
    wait_for(lambda: hang_pids(), 10, "the connect command did not start", read_calls)
    first = hang_pids()[0]
    if "IR:3\r\n" not in at(master, "AT+STATUS"):
        raise SystemExit("FAIL: the light mode is not automatic at start")
    led = LedSampler(os.path.join(root, "sys/class/gpio/gpio56/value"))
    led.start()
    # It blinks from the first Wi-Fi status report that reaches the LED.
    wait_for(lambda: len(led.changes) >= 2, 15, "the status LED does not blink", output)
    for command in ("AT+WIFISSID=Lab net", "AT+WIFIPWD=uart-pass-77", "AT+WIFICONNECT"):
        got = at(master, command)
        if got != "OK\r\n":
            raise SystemExit(f"FAIL: {command!r} answered {got!r}\n{output()[-4000:]}")
    sent = time.monotonic()
    if at(master, "AT+IR=2") != "OK\r\n":
        raise SystemExit("FAIL: AT+IR=2 refused")
    # Day mode is infrared off, reported in the stored coding (1).
    wait_for(lambda: "IR:1\r\n" in at(master, "AT+STATUS"), 3, "the light mode did not change", output)
    asked, applied = log_time(output(), "IR configuration command: 2"), log_time(output(), "Camera mode: DAY")
    if asked is None or applied is None or applied - asked > bound(2):
        raise SystemExit(f"FAIL: the light mode event took {applied and asked and applied - asked} s to arrive")
    joined = "-- wifi_setup.sh\nsta\nnl80211\nLab net\nuart-pass-77\n"
    wait_for(lambda: joined in read_calls(), 5, "the new network did not reach wifi_setup.sh", read_calls)
    calls = read_calls()
    if not calls.index("-- wifi_setup.sh\nsta\nnl80211\nROZA\n") < calls.index("-- wifi_setup.sh\nstop\n") < \
            calls.index(joined):
        raise SystemExit(f"FAIL: Wi-Fi was not stopped between the two networks\n{calls}")
    wait_for(lambda: not any(alive(int(pid)) for pid in first), 5, "the hanging connect command still runs",
             lambda: f"pids {first}")
    # Longer than one Wi-Fi status period (5 s): a status check held up on a
    # timer worker, beside a connect command on the other, stops the LED.
    while time.monotonic() < sent + 8:
        time.sleep(0.1)
    led.done.set()
    led.join()
    if len(led.changes) < 5 or led.longest_still() > bound(3):
        raise SystemExit(f"FAIL: the status LED stood still for {led.longest_still():.1f} s "
                         f"({len(led.changes)} changes in {led.ended - led.changes[0]:.1f} s)")


def main():
    with tempfile.TemporaryDirectory() as root:
        subprocess.run([os.path.join(os.environ["CAMERA_SOURCE_DIR"], "scripts/seed-board-root"), root], check=True)
        with open(os.path.join(root, "data/vkt_config.ini"), "w") as f:
            f.write("; auto-generated by mINI class {\r\n\r\n[config]\r\nrtsp_server_mode=1\r\nwebrtc_mode=0\r\n"
                    "video_quality=5\r\n\r\n; } ---\r\n")
        master = None
        if UART:
            master = uart_board(root, serial=5000)
        bindir = os.path.join(root, "fakebin")
        os.mkdir(bindir)
        calls = os.path.join(root, "calls.log")
        state = os.path.join(root, "wpa_state")
        with open(state, "w") as f:
            f.write("SCANNING")
        # The board's script leaves its daemons holding the output: so does this one.
        daemons = os.path.join(root, "daemons")
        hangs = os.path.join(root, "hangs")
        if HANG:
            # The connect command never ends, and neither does its child.
            fake(bindir, "wifi_setup.sh",
                 f"if [ \"$1\" = sta ]; then sleep 600 & echo \"$$ $!\" >> '{hangs}'; wait; fi\nexit 0", calls)
        else:
            fake(bindir, "wifi_setup.sh", f"sleep 30 >/dev/null 2>&1 </dev/null &\necho $! >> '{daemons}'\nexit 0",
                 calls)
        fake(bindir, "wpa_cli", f"echo \"wpa_state=$(cat '{state}')\"", calls)
        out_path = os.path.join(root, "app.log")
        env = dict(os.environ, CAMERA_BOARD_ROOT=root, PATH=bindir + ":" + os.environ["PATH"])
        out = open(out_path, "w")
        proc = subprocess.Popen([APP], stdout=out, stderr=subprocess.STDOUT, env=env)

        def output():
            with open(out_path, errors="replace") as f:
                return f.read()

        def read_calls():
            try:
                with open(calls) as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        try:
            wait_for(lambda: "camera application started" in output(), 60, "camera_app did not start", output)
            started = time.monotonic()
            joined = f"-- wifi_setup.sh\nsta\nnl80211\nROZA\n{DEFAULT_PASSWORD}\n"
            wait_for(lambda: joined in read_calls(), 10, "the default network was not joined", read_calls)
            took = time.monotonic() - started
            if took > bound(8):
                raise SystemExit(f"FAIL: joined {took:.1f} s after start")
            sending = None
            if HANG:
                hang_session(master, root, read_calls, output, hangs)
            elif UART:
                uart_session(master, root, read_calls, output)
                # A host that never pauses: the stop must not wait for it.
                sending = threading.Event()
                sending.set()

                def chatter():
                    deadline = time.monotonic() + 100
                    while sending.is_set() and time.monotonic() < deadline:
                        os.write(master, b"x")
                        time.sleep(0.05)

                threading.Thread(target=chatter, daemon=True).start()
                time.sleep(1)
            else:
                # The failure prompt is armed by the start report, and the
                # association reported by wpa_cli cancels it.
                with open(state, "w") as f:
                    f.write("COMPLETED")
                wait_for(lambda: "wifi conected, remove timeout monitor" in output(), 15,
                         "the failure prompt was not dropped on connection", output)
            proc.send_signal(signal.SIGTERM)
            try:
                rc = proc.wait(40)
            except subprocess.TimeoutExpired:
                raise SystemExit(f"FAIL: no exit within 40 s of SIGTERM\n{output()[-4000:]}")
            finally:
                if sending is not None:
                    sending.clear()
        finally:
            if proc.poll() is None:
                proc.kill()
            for leftovers in (daemons, hangs):
                if os.path.exists(leftovers):
                    for pid in open(leftovers).read().split():
                        try:
                            os.kill(int(pid), signal.SIGKILL)
                        except ProcessLookupError:
                            pass
        if rc != 0:
            raise SystemExit(f"FAIL: exit status {rc}\n{output()[-4000:]}")
        for secret in (DEFAULT_PASSWORD, "uart-pass-77", "tok-secret-1", "half-one-55", "half-two-66"):
            if output().count(secret) != 0:
                raise SystemExit(f"FAIL: a secret ({secret[:3]}...) reached the log")
        if UART and "UART communication service stopped." not in output():
            raise SystemExit("FAIL: the UART service was not stopped")
        print("PASS")


main()
