"""The host board at the other end of the camera's UART: a board root whose
version chip marks the UART line, a pseudo-terminal linked as its ttyS4, and
AT commands sent over it."""
import os
import select
import time
import sys
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from test_timing import bound  # noqa: E402


def uart_board(root, serial=5000):
    """Marks the board root's version chip (serial number, hardware word 1 =
    board with the UART) and links a raw pseudo-terminal as dev/ttyS4; returns
    the host's end."""
    chip = bytearray(48)
    chip[0:4] = serial.to_bytes(4, "big")
    chip[44:48] = (1).to_bytes(4, "big")
    with open(os.path.join(root, "sys/class/spi_master/spi2/spi2.0/version"), "wb") as f:
        f.write(chip)
    master, slave = os.openpty()
    tty.setraw(slave)
    os.symlink(os.ttyname(slave), os.path.join(root, "dev/ttyS4"))
    return master


def at(master, command, timeout=10.0):
    """Sends one command line, returns the answer up to its final OK or ERROR."""
    os.write(master, command.encode() + b"\r\n")
    got = b""
    deadline = time.monotonic() + bound(timeout)
    while not (got.endswith(b"OK\r\n") or got.endswith(b"ERROR\r\n")) and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            got += os.read(master, 4096)
    return got.decode(errors="replace")
