/*
 * Converts between JSON text and message trees. Parsing drives nlohmann's SAX parser with
 * tree_builder, which keeps a stack of open containers, refuses nesting past max_json_depth, and
 * swaps each placeholder object for an empty binary message listed for the caller to fill. The
 * first error stops the parse and becomes the result's error text. Writing walks the tree
 * recursively, emits JSON by hand and moves binary values out as numbered attachments, while
 * describe reports only kind and size for logs.
 */
#include "json.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace sio {
namespace detail {

namespace {

// Builds a message tree straight from the parser's events; containers are
// attached to their parent when they end, so a finished placeholder object
// can be swapped for its binary slot.
class tree_builder {
public:
    using json = nlohmann::json;

    // Each callback returns true to go on; a false from fail stops the parser, and sax_parse then
    // returns false.
    bool null() { return add(null_message::create()); }
    bool boolean(bool v) { return add(bool_message::create(v)); }
    bool number_integer(json::number_integer_t v) { return add(int_message::create(v)); }
    // Non-negative integers arrive here; one above INT64_MAX, such as 9223372036854775808, cannot
    // fit int_message and becomes a double, losing precision.
    bool number_unsigned(json::number_unsigned_t v) {
        if (v <= static_cast<json::number_unsigned_t>(INT64_MAX)) return add(int_message::create(static_cast<int64_t>(v)));
        return add(double_message::create(static_cast<double>(v)));
    }
    bool number_float(json::number_float_t v, const json::string_t&) { return add(double_message::create(v)); }
    bool string(json::string_t& v) { return add(string_message::create(std::move(v))); }
    // JSON text carries no binary values; bytes arrive only as attachments referenced by
    // placeholders.
    bool binary(json::binary_t&) { return fail("binary value in JSON text"); }
    bool start_object(std::size_t) { return open(object_message::create()); }
    // The key waits on the current frame until add stores the next value under it; a nested
    // container has its own frame, so the outer key waits until that container ends.
    bool key(json::string_t& k) {
        m_stack.back().key = std::move(k);
        return true;
    }
    // The object is popped before add, so add attaches it to its parent or makes it the root; a
    // placeholder is swapped for its binary slot first, so the object itself never enters the
    // tree.
    bool end_object() {
        message::ptr done = m_stack.back().container;
        m_stack.pop_back();
        if (auto slot = as_placeholder(done)) done = slot;
        return add(done);
    }
    bool start_array(std::size_t) { return open(array_message::create()); }
    bool end_array() {
        message::ptr done = m_stack.back().container;
        m_stack.pop_back();
        return add(done);
    }
    // Only the byte offset is kept, so no part of the peer's text reaches the error.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        return fail("malformed JSON at offset " + std::to_string(position));
    }

    // A value is returned only when the parser succeeded, no callback failed and a root was built;
    // otherwise the first recorded reason, or a generic one, is the error.
    json_result finish(bool ok) {
        json_result r;
        if (ok && m_error.empty() && m_root) {
            r.value = std::move(m_root);
            r.placeholders = std::move(m_placeholders);
        } else {
            r.error = m_error.empty() ? "malformed JSON" : m_error;
        }
        return r;
    }

private:
    struct frame {
        message::ptr container;
        std::string key;
    };

    bool fail(std::string why) {
        if (m_error.empty()) m_error = std::move(why);
        return false;
    }
    bool open(message::ptr container) {
        // The check runs before pushing, so with a limit of 32 the 33rd nested container fails.
        if (m_stack.size() >= max_json_depth) return fail("JSON nested deeper than " + std::to_string(max_json_depth));
        m_stack.push_back({std::move(container), {}});
        return true;
    }
    bool add(message::ptr v) {
        // With no open container the value is the whole document, including a finished top-level
        // container from end_object or end_array.
        if (m_stack.empty()) {
            m_root = std::move(v);
            return true;
        }
        frame& f = m_stack.back();
        if (f.container->get_flag() == message::flag_array)
            f.container->get_vector().push_back(std::move(v));
        else
            f.container->get_map()[f.key] = std::move(v);
        return true;
    }
    // Matches only an object with exactly the keys _placeholder (true) and num (a non-negative
    // integer); {"_placeholder":true,"num":1,"x":0} stays an ordinary object. The slot is shared
    // by the tree and m_placeholders, so filling it later fills the tree.
    message::ptr as_placeholder(const message::ptr& obj) {
        const auto& m = obj->get_map();
        if (m.size() != 2) return nullptr;
        auto flagIt = m.find("_placeholder");
        auto numIt = m.find("num");
        if (flagIt == m.end() || numIt == m.end()) return nullptr;
        if (flagIt->second->get_flag() != message::flag_boolean || !flagIt->second->get_bool()) return nullptr;
        if (numIt->second->get_flag() != message::flag_integer || numIt->second->get_int() < 0) return nullptr;
        auto slot = std::static_pointer_cast<binary_message>(binary_message::create(nullptr));
        m_placeholders.push_back({static_cast<std::size_t>(numIt->second->get_int()), slot});
        return slot;
    }

    std::vector<frame> m_stack;
    message::ptr m_root;
    std::vector<placeholder> m_placeholders;
    std::string m_error;
};

void write_string(std::string_view s, std::string& out) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// A null pointer is written as null. Binary values are numbered in depth-first order of the walk:
// [bin, {"a":bin}] writes num 0, then num 1, and appends two attachments.
void write_value(const message::ptr& m, std::string& out, std::vector<std::shared_ptr<const std::string>>& attachments) {
    if (!m) {
        out += "null";
        return;
    }
    switch (m->get_flag()) {
        case message::flag_integer: out += std::to_string(m->get_int()); break;
        case message::flag_double: {
            double d = m->get_double();
            if (!std::isfinite(d))
                out += "null";  // as JSON.stringify does
            else
                // Shortest text that reads back to the same double, always with a
                // '.' or an exponent ("2.0", "-0.0"), so it is read back as a double.
                out += nlohmann::json(d).dump();
            break;
        }
        case message::flag_string: write_string(m->get_string(), out); break;
        case message::flag_binary: {
            auto bytes = m->get_binary();
            // Missing bytes still take an empty attachment, so the attachment count matches the
            // placeholders written.
            if (!bytes) bytes = std::make_shared<const std::string>();
            out += "{\"_placeholder\":true,\"num\":" + std::to_string(attachments.size()) + "}";
            attachments.push_back(std::move(bytes));
            break;
        }
        case message::flag_array: {
            out.push_back('[');
            bool first = true;
            for (const auto& v : m->get_vector()) {
                if (!first) out.push_back(',');
                first = false;
                write_value(v, out, attachments);
            }
            out.push_back(']');
            break;
        }
        case message::flag_object: {
            out.push_back('{');
            bool first = true;
            // Keys come out in the map's sorted order, not the order they were parsed.
            for (const auto& [k, v] : m->get_map()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(k, out);
                out.push_back(':');
                write_value(v, out, attachments);
            }
            out.push_back('}');
            break;
        }
        case message::flag_boolean: out += m->get_bool() ? "true" : "false"; break;
        case message::flag_null: out += "null"; break;
    }
}

const char* kind_name(message::flag f) {
    switch (f) {
        case message::flag_integer: return "integer";
        case message::flag_double: return "double";
        case message::flag_string: return "string";
        case message::flag_binary: return "binary";
        case message::flag_array: return "array";
        case message::flag_object: return "object";
        case message::flag_boolean: return "boolean";
        case message::flag_null: return "null";
    }
    return "?";
}

}  // namespace

json_result parse_json(std::string_view text) {
    tree_builder builder;
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    return builder.finish(ok);
}

void write_json(const message::ptr& m, std::string& out, std::vector<std::shared_ptr<const std::string>>& attachments) {
    write_value(m, out, attachments);
}

// A 5-byte string gives "string 5 bytes" and a three-element array "array of 3"; content never
// appears.
std::string describe(const message::ptr& m) {
    if (!m) return "none";
    std::string d = kind_name(m->get_flag());
    switch (m->get_flag()) {
        case message::flag_string: d += " " + std::to_string(m->get_string().size()) + " bytes"; break;
        case message::flag_binary:
            d += " " + std::to_string(m->get_binary() ? m->get_binary()->size() : 0) + " bytes";
            break;
        case message::flag_array: d += " of " + std::to_string(m->get_vector().size()); break;
        case message::flag_object: d += " of " + std::to_string(m->get_map().size()); break;
        default: break;
    }
    return d;
}

std::string describe(const message::list& l) {
    if (l.empty()) return "no arguments";
    std::string d;
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) d += ", ";
        d += describe(l[i]);
    }
    return d;
}

}  // namespace detail
}  // namespace sio
