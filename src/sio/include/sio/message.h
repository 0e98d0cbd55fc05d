/*
 * Defines the value tree that carries event and acknowledgement arguments. message holds a flag
 * naming its kind, and its virtual accessors fall back to neutral values. Each subclass is made
 * only through its static create, which returns a shared pointer. Arrays and objects hold their
 * children by shared pointer, so one subtree can sit under several parents. list is the argument
 * vector that the array and list helpers build on.
 */
#pragma once

// Values carried by socket.io events and acknowledgements: a tree of JSON
// values in which binary attachments may appear anywhere.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace sio {

namespace detail {
struct message_access;
}

class message {
public:
    // Kinds, in the order the flag values have always had.
    enum flag { flag_integer, flag_double, flag_string, flag_binary, flag_array, flag_object, flag_boolean, flag_null };

    using ptr = std::shared_ptr<message>;
    class list;

    virtual ~message() = default;

    // Readers test this flag before a static_cast to a subclass, as parse_eio_open does for
    // object_message, because the cast is unchecked.
    flag get_flag() const { return m_flag; }

    // Accessors of the other kinds answer a neutral value (0, false, empty),
    // so a value of an unexpected kind from a peer never crashes the reader.
    virtual bool get_bool() const { return false; }
    virtual int64_t get_int() const { return 0; }
    virtual double get_double() const { return 0; }
    virtual const std::string& get_string() const;
    virtual const std::shared_ptr<const std::string>& get_binary() const;
    virtual const std::vector<ptr>& get_vector() const;
    virtual std::vector<ptr>& get_vector();
    virtual const std::map<std::string, ptr>& get_map() const;
    virtual std::map<std::string, ptr>& get_map();

protected:
    // Protected, so the flag is set once by a subclass and never changes.
    explicit message(flag f) : m_flag(f) {}

private:
    flag m_flag;
};

class null_message : public message {
public:
    // Uses new rather than make_shared because the constructor is protected and make_shared cannot
    // reach it.
    static message::ptr create() { return message::ptr(new null_message()); }

protected:
    null_message() : message(flag_null) {}
};

class bool_message : public message {
public:
    static message::ptr create(bool v) { return message::ptr(new bool_message(v)); }
    bool get_bool() const override { return m_value; }

protected:
    explicit bool_message(bool v) : message(flag_boolean), m_value(v) {}

private:
    bool m_value;
};

class int_message : public message {
public:
    static message::ptr create(int64_t v) { return message::ptr(new int_message(v)); }
    int64_t get_int() const override { return m_value; }
    // Large integers lose precision here: 2^53+1 reads back as 2^53.
    double get_double() const override { return static_cast<double>(m_value); }

protected:
    explicit int_message(int64_t v) : message(flag_integer), m_value(v) {}

private:
    int64_t m_value;
};

class double_message : public message {
public:
    static message::ptr create(double v) { return message::ptr(new double_message(v)); }
    // get_int is not overridden, so a double such as 3.7 reads as 0 through get_int, not 3.
    double get_double() const override { return m_value; }

protected:
    explicit double_message(double v) : message(flag_double), m_value(v) {}

private:
    double m_value;
};

class string_message : public message {
public:
    static message::ptr create(std::string v) { return message::ptr(new string_message(std::move(v))); }
    const std::string& get_string() const override { return m_value; }

protected:
    explicit string_message(std::string v) : message(flag_string), m_value(std::move(v)) {}

private:
    std::string m_value;
};

class binary_message : public message {
public:
    // The bytes are shared, not copied, and they are const, so several messages may point at one
    // buffer.
    static message::ptr create(std::shared_ptr<const std::string> bytes) {
        return message::ptr(new binary_message(std::move(bytes)));
    }
    const std::shared_ptr<const std::string>& get_binary() const override { return m_value; }

protected:
    explicit binary_message(std::shared_ptr<const std::string> v) : message(flag_binary), m_value(std::move(v)) {}

private:
    friend struct detail::message_access;
    std::shared_ptr<const std::string> m_value;
};

class array_message : public message {
public:
    static message::ptr create() { return message::ptr(new array_message()); }
    const std::vector<message::ptr>& get_vector() const override { return m_values; }
    std::vector<message::ptr>& get_vector() override { return m_values; }
    void push(const message::ptr& m) {
        // A null pointer is dropped without notice, so size() counts only the non-null values
        // pushed.
        if (m) m_values.push_back(m);
    }
    void push(std::string text) { m_values.push_back(string_message::create(std::move(text))); }
    void push(std::shared_ptr<const std::string> bytes) { m_values.push_back(binary_message::create(std::move(bytes))); }
    std::size_t size() const { return m_values.size(); }
    // Bounds-checked: an index at or past size() throws std::out_of_range.
    const message::ptr& at(std::size_t i) const { return m_values.at(i); }

protected:
    array_message() : message(flag_array) {}

private:
    std::vector<message::ptr> m_values;
};

class object_message : public message {
public:
    static message::ptr create() { return message::ptr(new object_message()); }
    const std::map<std::string, message::ptr>& get_map() const override { return m_values; }
    std::map<std::string, message::ptr>& get_map() override { return m_values; }
    // Replaces any existing member. A null m is stored as given, so has() can be true while at()
    // answers a null pointer.
    void insert(const std::string& key, const message::ptr& m) { m_values[key] = m; }
    void insert(const std::string& key, std::string text) { m_values[key] = string_message::create(std::move(text)); }
    bool has(const std::string& key) const { return m_values.count(key) != 0; }
    // The member, or a null pointer when there is none.
    const message::ptr& at(const std::string& key) const;

protected:
    object_message() : message(flag_object) {}

private:
    std::map<std::string, message::ptr> m_values;
};

// The arguments of one event or acknowledgement.
class message::list {
public:
    list() = default;
    // Lets a caller pass nullptr to mean no arguments; the list is empty.
    list(std::nullptr_t) {}
    list(const message::ptr& m) {
        if (m) m_values.push_back(m);
    }
    // Keeps the entries as given, including null ones, unlike push and the single-pointer
    // constructor.
    list(std::vector<message::ptr> values) : m_values(std::move(values)) {}
    list(const std::string& text) { push(text); }
    list(std::string&& text) { push(std::move(text)); }
    list(const char* text) { push(std::string(text)); }
    list(const std::shared_ptr<const std::string>& bytes) { push(bytes); }
    // Wraps the bytes as const for the message, but the caller's non-const pointer still shares
    // and can change them.
    list(const std::shared_ptr<std::string>& bytes) { push(std::shared_ptr<const std::string>(bytes)); }

    void push(const message::ptr& m) {
        if (m) m_values.push_back(m);
    }
    void push(std::string text) { m_values.push_back(string_message::create(std::move(text))); }
    void push(std::shared_ptr<const std::string> bytes) { m_values.push_back(binary_message::create(std::move(bytes))); }
    void insert(std::size_t pos, const message::ptr& m) {
        // pos is clamped to size(): inserting at 10 into a two-element list puts the value at
        // index 2. A null m is skipped.
        if (m) m_values.insert(m_values.begin() + static_cast<std::ptrdiff_t>(std::min(pos, m_values.size())), m);
    }

    std::size_t size() const { return m_values.size(); }
    bool empty() const { return m_values.empty(); }
    const message::ptr& at(std::size_t i) const { return m_values.at(i); }
    // Goes through at(), so unlike std::vector's operator[] an out-of-range index throws.
    const message::ptr& operator[](std::size_t i) const { return m_values.at(i); }
    const std::vector<message::ptr>& values() const { return m_values; }

    // The arguments as one array, optionally led by an event name.
    message::ptr to_array_message() const;
    message::ptr to_array_message(const std::string& event_name) const;

private:
    std::vector<message::ptr> m_values;
};

}  // namespace sio
