// The settings file lives on flash that a user can edit, and the channel
// lists come from the Wi-Fi tools' output.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Util/qm_system_tool.h"
#include "qm_config.h"

using RURaDizo::NSQmTools::QmConfig;
using RURaDizo::NSQmTools::QmIniDocument;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    QmIniDocument first;
    QmConfig::parseText(first, text);
    // Once written, a document reads back to itself and writes the same bytes.
    std::string written = QmConfig::dumpDocument(first);
    QmIniDocument second;
    QmConfig::parseText(second, written);
    std::string rewritten = QmConfig::dumpDocument(second);
    QmIniDocument third;
    QmConfig::parseText(third, rewritten);
    if (third != second) abort();
    if (QmConfig::dumpDocument(third) != rewritten) abort();

    toolkit::parseChannelText(text, [](int32_t channel) {
        if (channel < 0) abort();
    });
    return 0;
}
