#pragma once

// JSON text <-> message trees, with socket.io's binary placeholders.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sio/message.h"

namespace sio {
namespace detail {

// Deeper documents are refused, so that neither parsing nor freeing a tree
// sent by a peer can exhaust the stack.
constexpr std::size_t max_json_depth = 32;

struct message_access {
    static void set_binary(binary_message& m, std::shared_ptr<const std::string> bytes) {
        m.m_value = std::move(bytes);
    }
};

// A {"_placeholder":true,"num":N} object found while parsing, already
// replaced in the tree by an empty binary message to be filled with
// attachment N.
struct placeholder {
    std::size_t num;
    std::shared_ptr<binary_message> slot;
};

struct json_result {
    message::ptr value;  // null when the text is malformed
    std::vector<placeholder> placeholders;
    std::string error;  // what was wrong, never the text itself
};

json_result parse_json(std::string_view text);

// Writes `m` as JSON text. Binary values become placeholders numbered in
// order of appearance and their bytes are appended to `attachments`.
void write_json(const message::ptr& m, std::string& out, std::vector<std::shared_ptr<const std::string>>& attachments);

// Short description of a value for logs: kind and size, never content.
std::string describe(const message::ptr& m);
std::string describe(const message::list& l);

}  // namespace detail
}  // namespace sio
