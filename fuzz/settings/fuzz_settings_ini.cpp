// The settings file lives on flash that a user can edit, the channel lists
// come from the Wi-Fi tools' output, the stored token from a side file a
// provisioning tool writes, and the time zone's redirect from a server.
// Byte 0 picks the reader, the rest is its input.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Util/qm_system_tool.h"
#include "qm_config.h"
#include "system_time/system_time_manager.h"
#include "vkt_config.h"

using RURaDizo::NSQmTools::QmConfig;
using RURaDizo::NSQmTools::QmIniDocument;
using RURaDizo::NSQmTools::QmVktConfig;
using RURaDizo::NSQmTools::SystemTimeManager;

namespace {

void settingsFile(const std::string& text) {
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
    // Whatever else a document holds, a file the camera writes with its own
    // settings in it is never taken for one that holds no settings (which
    // would be moved aside at the next start).
    QmConfig::readsAsSettings(text);
    second["config.volume"] = "40";
    if (!QmConfig::readsAsSettings(QmConfig::dumpDocument(second))) abort();

    toolkit::parseChannelText(text, [](int32_t channel) {
        if (channel < 0) abort();
    });
}

QmVktConfig& settings() {
    static bool rooted = [] {
        char tmpl[] = "/tmp/settings_fuzz_XXXXXX";
        std::string root = mkdtemp(tmpl);
        setenv("CAMERA_BOARD_ROOT", root.c_str(), 1);
        mkdir((root + "/data").c_str(), 0755);
        return true;
    }();
    (void)rooted;
    // Destroyed before the settings store it starts, so its save thread stops first.
    static QmVktConfig config;
    return config;
}

bool printable(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

void token(const std::string& text) {
    auto& config = settings();
    config.do_decrypt(text);
    config.remove_pkcs7_padding(text);
    // A stored token reads back as it was written.
    if (printable(text) && config.do_decrypt(config.do_encrypt(text)) != text) abort();
}

void location(const std::string& text) {
    std::string server, path;
    SystemTimeManager::splitLocation(text, server, path);
    if (path.empty()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: settingsFile(text); break;
        case 1: token(text); break;
        default: location(text); break;
    }
    return 0;
}
