// Basic types shared by the peer layer's public classes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using byte = std::byte;
using binary = std::vector<byte>;
using string = std::string;
using message_variant = std::variant<binary, string>;

// Largest data-channel message accepted in either direction.
inline constexpr size_t kMaxMessageSize = 65536;

// Holds one callback; calling it while none is stored does nothing. The call
// runs under the holder's own (recursive) lock on a copy of the function, so the
// callback may replace or clear itself, or destroy its owner, while it runs.
template <typename... Args>
class synchronized_callback {
public:
    synchronized_callback() = default;
    synchronized_callback(std::function<void(Args...)> func) : mFunc(std::move(func)) {}
    synchronized_callback(const synchronized_callback&) = delete;
    synchronized_callback& operator=(const synchronized_callback&) = delete;
    ~synchronized_callback() { reset(); }

    synchronized_callback& operator=(std::function<void(Args...)> func) {
        std::function<void(Args...)> old;
        {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            old.swap(mFunc);
            mFunc = std::move(func);
        }
        return *this;
    }

    bool operator()(Args... args) const {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (!mFunc) return false;
        auto func = mFunc;
        func(std::move(args)...);
        return true;
    }

    explicit operator bool() const {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        return bool(mFunc);
    }

    void reset() { *this = std::function<void(Args...)>(); }

private:
    mutable std::recursive_mutex mMutex;
    std::function<void(Args...)> mFunc;
};

}  // namespace rtc
