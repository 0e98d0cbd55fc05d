// AT command messages from the host board: matching, values and the log mask.
#include <cstddef>
#include <cstdint>
#include <string>

#include "at_command.h"

using namespace RURaDizo::NSQmService;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string message(reinterpret_cast<const char*>(data), size);
    AtCommand command = parseAtCommand(message);
    if (command.text.size() > message.size()) __builtin_trap();
    if (command.kind != AtCommandKind::Unknown && command.text.compare(0, 2, "AT") != 0) __builtin_trap();
    if (command.value.size() > command.text.size()) __builtin_trap();
    (void)atValue(command.value);
    const std::string masked = maskUartSecrets(message);
    // Nothing of the log line may break it into two.
    if (masked.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    // Nothing of a secret survives, even where it holds line breaks: after
    // the key only the mask and the escaped final line ending are left.
    if ((command.kind == AtCommandKind::Token || command.kind == AtCommandKind::WifiPwd) && !command.value.empty()) {
        const std::size_t key = command.text.size() - command.value.size();
        if (masked.compare(0, key, command.text, 0, key) != 0) __builtin_trap();
        std::size_t at = key;
        if (masked.compare(at, 8, "********") != 0) __builtin_trap();
        for (at += 8; at < masked.size(); at += 4) {
            if (masked.compare(at, 4, "\\x0D") != 0 && masked.compare(at, 4, "\\x0A") != 0) __builtin_trap();
        }
    }
    return 0;
}
