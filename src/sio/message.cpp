/*
 * Base accessors answer for kinds a message is not: const ones return file-level empty values, so
 * asking an integer for its string gives an empty string. Also converts argument lists to arrays
 * and gives an event's first argument.
 */
#include "sio/message.h"

#include "sio/socket.h"

namespace sio {

namespace {
// These live for the whole program, so the references returned below never dangle.
const std::string empty_string;
const std::shared_ptr<const std::string> empty_binary;
const std::vector<message::ptr> empty_vector_const;
const std::map<std::string, message::ptr> empty_map_const;
const message::ptr null_ptr;
}  // namespace

const std::string& message::get_string() const { return empty_string; }
const std::shared_ptr<const std::string>& message::get_binary() const { return empty_binary; }
const std::vector<message::ptr>& message::get_vector() const { return empty_vector_const; }
const std::map<std::string, message::ptr>& message::get_map() const { return empty_map_const; }

// A scratch container per thread, so writing through the wrong kind changes
// nothing that anyone reads.
std::vector<message::ptr>& message::get_vector() {
    thread_local std::vector<message::ptr> scratch;
    // Cleared on every call, so whatever one wrong-kind call wrote is gone by the next.
    scratch.clear();
    return scratch;
}
std::map<std::string, message::ptr>& message::get_map() {
    thread_local std::map<std::string, message::ptr> scratch;
    scratch.clear();
    return scratch;
}

// A missing key returns the static null pointer, so the reference stays valid.
const message::ptr& object_message::at(const std::string& key) const {
    auto it = m_values.find(key);
    return it == m_values.end() ? null_ptr : it->second;
}

message::ptr message::list::to_array_message() const {
    auto a = array_message::create();
    a->get_vector() = m_values;
    return a;
}

// The name comes first, then the arguments: name "chat" with two arguments gives a three-element
// array.
message::ptr message::list::to_array_message(const std::string& event_name) const {
    auto a = array_message::create();
    auto& v = a->get_vector();
    v.reserve(m_values.size() + 1);
    v.push_back(string_message::create(event_name));
    v.insert(v.end(), m_values.begin(), m_values.end());
    return a;
}

const message::ptr& event::get_message() const { return m_messages.empty() ? null_ptr : m_messages.at(0); }

}  // namespace sio
