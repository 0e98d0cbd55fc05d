#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The serial line to the host board, /dev/ttyS4 (a board path), at 115200
// baud 8N1, raw, without flow control. One line per process; the functions
// take no lock: the one caller serialises its writes and reads itself and
// opens the line before it starts reading.

inline constexpr const char* kUartDevice = "/dev/ttyS4";

// Opens and configures the line; a warning when it is already open, an error
// line when it cannot be opened (the line then stays closed).
void UART_init();
// Raw 8-bit line at `speed` (a termios speed such as B115200) with `parity`
// added to the control flags; a read returns after 0.5 s without data. 0 on
// success, -1 after an error line.
int UART_SetInterface_attribs(int speed, int parity);
// VMIN 1 (a read waits for a byte) when blocking, else 0; VTIME 5 either way.
void UART_SetBlocking(bool blocking);
// One write of the whole string; false when the line is closed, the string is
// empty, or the write failed or was short (no retry).
bool UART_PrintString(const std::string& text);
// What arrives until the line has been quiet for 0.5 s; empty when closed. At
// most `limit` bytes are kept: the rest is read and dropped, so a result of
// `limit` bytes may stand for a longer message. A sender that never pauses
// keeps the read going, so `stopRequested` is asked at least every 100 ms,
// and once it holds the read ends with what it has.
std::string UART_ReadString(std::size_t limit = static_cast<std::size_t>(-1),
                            const std::function<bool()>& stopRequested = {});
// Closes the line; close's result, or the (negative) descriptor when closed.
int UART_deinit();
