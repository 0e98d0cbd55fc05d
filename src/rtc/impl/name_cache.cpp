#include "impl/name_cache.hpp"

#include "impl/log_text.hpp"
#include "impl/runtime.hpp"
#include "rtc/global.hpp"

#include "Util/logger.h"

#include <arpa/inet.h>

#include <cctype>

namespace rtc::impl {
namespace {

bool isNumeric(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Letters, digits, '-', '_' and dots: anything else never resolves, and is
// not handed to the resolver (nor to libnice, which would log it as it is).
bool isHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '-' || c == '_' || c == '.')) return false;
    }
    return true;
}

}  // namespace

NameCache& NameCache::instance() {
    // Never freed: a lookup may still answer while the process ends.
    static auto* cache = new NameCache();
    return *cache;
}

NameCache::Answer NameCache::lookup(const std::string& name, std::string* address) {
    const auto now = Clock::now();
    auto it = mEntries.find(name);
    if (it == mEntries.end()) {
        if (!isHostName(name)) {
            PrintW("ICE server %s is no host name, not used", logText(name).c_str());
            return Answer::None;
        }
        evict();
        it = mEntries.emplace(name, Entry{}).first;
    }
    Entry& entry = it->second;
    entry.lastUse = now;
    if (!entry.pending && now >= entry.renewAt) start(it);
    if (!entry.address.empty()) {
        *address = entry.address;
        return Answer::Address;
    }
    if (!entry.answered && !entry.asked) {
        entry.asked = true;
        return Answer::FirstAsker;
    }
    return entry.pending ? Answer::Pending : Answer::None;
}

void NameCache::whenAnswered(const std::string& name, Waiter waiter) {
    auto it = mEntries.find(name);
    if (it == mEntries.end() || !it->second.pending) {
        waiter(it == mEntries.end() ? std::string() : it->second.address);
        return;
    }
    it->second.waiters.push_back(std::move(waiter));
}

void NameCache::start(std::map<std::string, Entry>::iterator it) {
    it->second.pending = true;
    // The answer finds its entry by the map's own copy of the name: an entry
    // is never removed while its lookup runs, and the cache is never freed,
    // so a lookup still running when the process ends leaves nothing behind.
    GResolver* resolver = g_resolver_get_default();
    g_resolver_lookup_by_name_async(resolver, it->first.c_str(), nullptr, onResolved,
                                    const_cast<std::string*>(&it->first));
    g_object_unref(resolver);
}

void NameCache::onResolved(GObject* source, GAsyncResult* result, gpointer data) {
    const std::string* name = static_cast<const std::string*>(data);
    GError* error = nullptr;
    GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &error);
    auto& self = instance();
    auto it = self.mEntries.find(*name);
    if (it == self.mEntries.end()) {
        if (error) g_error_free(error);
        g_resolver_free_addresses(addresses);
        return;
    }
    Entry& entry = it->second;
    entry.pending = false;
    entry.answered = true;
    if (error) {
        // An address known from before is kept through a failed renewal.
        PrintW("cannot resolve ICE server %s: %s", logText(*name).c_str(), logText(error->message).c_str());
        g_error_free(error);
        entry.renewAt = Clock::now() + kRetryAfter;
    } else {
        // IPv4 first: that is what most STUN/TURN deployments answer on.
        std::string v4, v6;
        for (GList* l = addresses; l; l = l->next) {
            GInetAddress* address = G_INET_ADDRESS(l->data);
            gchar* text = g_inet_address_to_string(address);
            if (g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4) {
                if (v4.empty()) v4 = text;
            } else if (v6.empty()) {
                v6 = text;
            }
            g_free(text);
        }
        g_resolver_free_addresses(addresses);
        entry.address = v4.empty() ? v6 : v4;
        const std::chrono::seconds renewIn = entry.address.empty() ? kRetryAfter : std::chrono::seconds(kFreshFor);
        entry.renewAt = Clock::now() + renewIn;
        PrintD("ICE server %s is %s", logText(*name).c_str(), entry.address.c_str());
    }
    // The waiters may ask again (and so change the map): they run last.
    auto waiters = std::move(entry.waiters);
    const std::string address = entry.address;
    for (auto& waiter : waiters) waiter(address);
}

void NameCache::evict() {
    while (mEntries.size() >= kMaxNames) {
        auto oldest = mEntries.end();
        for (auto it = mEntries.begin(); it != mEntries.end(); ++it)
            if (!it->second.pending && (oldest == mEntries.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        if (oldest == mEntries.end()) return;  // all being looked up
        mEntries.erase(oldest);
    }
}

}  // namespace rtc::impl

namespace rtc {

void preloadIceServers(const std::vector<IceServer>& servers) {
    std::vector<std::string> names;
    for (const auto& server : servers)
        if (!impl::isNumeric(server.hostname)) names.push_back(server.hostname);
    if (names.empty()) return;
    impl::Runtime::instance().post([names = std::move(names)] {
        std::string address;
        for (const auto& name : names) impl::NameCache::instance().lookup(name, &address);
    });
}

}  // namespace rtc
