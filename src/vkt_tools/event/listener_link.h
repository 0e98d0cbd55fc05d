#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace NS_ZToolKit {

// What a listener or timer callback reaches its service through. The notice
// center runs tasks that were queued before removeListeners, so a callback may
// run after its service is gone: it then finds no owner. The callback runs
// under the link's lock, so detach() waits for a call already running.
template <typename Owner>
class ListenerLink {
public:
    explicit ListenerLink(Owner* owner) : state_(std::make_shared<State>()) { state_->owner = owner; }
    ListenerLink(const ListenerLink&) = delete;
    ListenerLink& operator=(const ListenerLink&) = delete;

    // A callable to register: forwards its arguments to fn(owner, args...)
    // while the owner is attached, and does nothing afterwards. Args are the
    // exact parameter types the notice center matches against the emitted
    // ones, e.g. bind<bool>(...) for "MEVENT_WIFI_CONNECTED".
    template <typename... Args, typename Fn>
    auto bind(Fn fn) const {
        return [state = state_, fn](Args... args) {
            std::lock_guard<std::recursive_mutex> lock(state->mutex);
            if (state->owner) fn(*state->owner, std::forward<Args>(args)...);
        };
    }

    // Called first thing in the owner's destructor.
    void detach() {
        std::lock_guard<std::recursive_mutex> lock(state_->mutex);
        state_->owner = nullptr;
    }

private:
    struct State {
        // Recursive: a callback may emit an event whose delivery is inline in
        // a test, or detach from inside its own call.
        std::recursive_mutex mutex;
        Owner* owner = nullptr;
    };
    std::shared_ptr<State> state_;
};

}  // namespace NS_ZToolKit
