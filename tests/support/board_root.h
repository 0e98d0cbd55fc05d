/*
 * Creates a fresh directory under /tmp for each instance and exports it as CAMERA_BOARD_ROOT until
 * the destructor unsets it and deletes the tree. Board paths such as "/dev/mtd3" are joined onto
 * that directory by path(), which write, read, exists, mkdir and remove all go through.
 */
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_support {

// A temporary board root, set as CAMERA_BOARD_ROOT for the test's lifetime.
class BoardRoot {
public:
    BoardRoot() {
        char tmpl[] = "/tmp/device_board_XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("CAMERA_BOARD_ROOT", root_.c_str(), 1);
    }
    ~BoardRoot() {
        unsetenv("CAMERA_BOARD_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    BoardRoot(const BoardRoot&) = delete;
    BoardRoot& operator=(const BoardRoot&) = delete;

    // Plain concatenation, so p must start with '/': "data" would give
    // ".../device_board_XXXXXXdata".
    std::string path(const std::string& p) const { return root_ + p; }

    void write(const std::string& p, const std::string& bytes) const {
        // Parent directories come first, so nested paths work in a fresh root; trunc replaces any
        // earlier content.
        std::filesystem::create_directories(std::filesystem::path(path(p)).parent_path());
        std::ofstream(path(p), std::ios::binary | std::ios::trunc) << bytes;
    }
    void write(const std::string& p, const std::vector<uint8_t>& bytes) const {
        write(p, std::string(bytes.begin(), bytes.end()));
    }
    std::string read(const std::string& p) const {
        std::ifstream in(path(p), std::ios::binary);
        // A missing file reads as an empty string rather than an error.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& p) const { return std::filesystem::exists(path(p)); }
    void mkdir(const std::string& p) const { std::filesystem::create_directories(path(p)); }
    void remove(const std::string& p) const {
        std::error_code ec;
        std::filesystem::remove_all(path(p), ec);
    }

private:
    std::string root_;
};

}  // namespace test_support
