// Names found on the card or sent by the cloud: job names, day folders, photo
// names and the video index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "timelapse_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string cleaned = timelapse_names::cleanFolderNameForFAT32(text);
    if (cleaned.size() > timelapse_names::kMaxJobNameLength) std::abort();
    if (!cleaned.empty() && (cleaned.front() == '.' || cleaned.back() == '.')) std::abort();
    if (cleaned.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._") !=
        std::string::npos)
        std::abort();

    // Two names from one input: the day-folder order must be a strict weak order.
    std::size_t cut = text.find('\n');
    std::string a = text.substr(0, cut);
    std::string b = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    timelapse_names::DayFolderKey key;
    if (timelapse_names::parseDayFolderName(a, key) &&
        timelapse_names::dayFolderName(std::to_string(key.date), int(key.index)).size() > a.size() + 1)
        std::abort();
    if (timelapse_names::dayFolderLess(a, a)) std::abort();
    if (timelapse_names::dayFolderLess(a, b) && timelapse_names::dayFolderLess(b, a)) std::abort();
    (void)timelapse_names::isJpegFile(text);

    auto statuses = timelapse_names::parseVideoIndex(text);
    for (const auto& entry : statuses) {
        if (entry.first.find(':') != std::string::npos || entry.first.find('\n') != std::string::npos) std::abort();
    }
    return 0;
}
