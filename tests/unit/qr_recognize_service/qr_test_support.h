#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/system_port.h"

namespace qr_test {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A QR code as qrencode draws it: true for a dark module, no quiet zone.
inline std::vector<std::vector<bool>> qrModules(const std::string& text) {
    platform::ProgramOptions options;
    options.captureStderr = true;
    auto r = platform::runProgram({"qrencode", "-t", "ASCII", "-m", "0", "-o", "-", text}, options);
    EXPECT_EQ(0, r.exitStatus) << r.output;
    std::vector<std::vector<bool>> rows;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        std::vector<bool> row;
        for (std::size_t i = 0; i < line.size(); i += 2) row.push_back(line[i] == '#');
        rows.push_back(row);
    }
    return rows;
}

// A 640x480 luminance frame, as the camera's VI channel gives it.
struct Frame {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kWidth * kHeight, 0);
    explicit Frame(uint8_t background = 215) { pixels.assign(pixels.size(), background); }

    // The code with its top left corner at (x, y), each module scale pixels.
    Frame& draw(const std::string& text, int x, int y, int scale, uint8_t dark = 25, uint8_t light = 215) {
        auto modules = qrModules(text);
        const int quiet = 4 * scale;
        const int side = int(modules.size()) * scale;
        for (int py = y - quiet; py < y + side + quiet; ++py)
            for (int px = x - quiet; px < x + side + quiet; ++px) {
                if (px < 0 || py < 0 || px >= kWidth || py >= kHeight) continue;
                int my = (py - y) / scale, mx = (px - x) / scale;
                bool inside = py >= y && px >= x && my < int(modules.size()) && mx < int(modules[my].size());
                pixels[py * kWidth + px] = inside && modules[my][mx] ? dark : light;
            }
        return *this;
    }
    // Light modules on a dark ground.
    Frame& drawInverted(const std::string& text, int x, int y, int scale) { return draw(text, x, y, scale, 225, 20); }

    void writePgm(const std::string& path) const {
        std::ofstream out(path, std::ios::binary);
        out << "P5\n" << kWidth << " " << kHeight << "\n255\n";
        out.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
    }
};

}  // namespace qr_test
