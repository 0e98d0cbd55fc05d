// Addresses of ICE server names, for every connection of the process: each
// name is looked up once, in the background, and kept; connections use what
// is known and never wait. Lives on the I/O thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rtc::impl {

class NameCache {
public:
    // A known address is used for this long, then looked up again in the
    // background while still in use; a name that did not resolve is tried
    // again after kRetryAfter.
    static constexpr std::chrono::minutes kFreshFor{5};
    static constexpr std::chrono::seconds kRetryAfter{30};
    static constexpr size_t kMaxNames = 64;

    enum class Answer {
        Address,     // the address is known (possibly being renewed)
        FirstAsker,  // never answered yet, and nobody asked before
        Pending,     // no address yet: a lookup is under way
        None,        // no address: the name did not resolve, or is no host name
    };
    using Waiter = std::function<void(const std::string& address)>;

    // I/O thread only.
    static NameCache& instance();

    // What is known of the name; starts a lookup when the name is new,
    // stale or due for another try. Never waits.
    Answer lookup(const std::string& name, std::string* address);
    // For a name whose answer is pending: called on the I/O thread when the
    // lookup ends, with the address or "" when it failed.
    void whenAnswered(const std::string& name, Waiter waiter);

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::string address;
        bool pending = false;
        bool answered = false;
        bool asked = false;
        Clock::time_point renewAt{};
        Clock::time_point lastUse{};
        std::vector<Waiter> waiters;
    };
    NameCache() = default;
    void start(std::map<std::string, Entry>::iterator it);
    void evict();
    static void onResolved(GObject* source, GAsyncResult* result, gpointer data);

    std::map<std::string, Entry> mEntries;
};

}  // namespace rtc::impl
