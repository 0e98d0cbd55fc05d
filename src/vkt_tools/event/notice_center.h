#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "event/work_queue.h"

namespace NS_ZToolKit {

namespace detail {

// The parameter list of a callable, read from its call operator.
template <typename T>
struct function_traits : function_traits<decltype(&std::decay_t<T>::operator())> {};
template <typename R, typename... A>
struct function_traits<R (*)(A...)> {
    using stl_function_type = std::function<void(A...)>;
};
template <typename R, typename... A>
struct function_traits<R(A...)> {
    using stl_function_type = std::function<void(A...)>;
};
template <typename R, typename... A>
struct function_traits<std::function<R(A...)>> {
    using stl_function_type = std::function<void(A...)>;
};
template <typename C, typename R, typename... A>
struct function_traits<R (C::*)(A...)> {
    using stl_function_type = std::function<void(A...)>;
};
template <typename C, typename R, typename... A>
struct function_traits<R (C::*)(A...) const> {
    using stl_function_type = std::function<void(A...)>;
};

}  // namespace detail

// The listeners of one event name, keyed by owner tag.
class EventDispatcher {
public:
    class InterruptException : public std::runtime_error {
    public:
        InterruptException() : std::runtime_error("InterruptException") {}
    };

    struct Listenser {
        void* func = nullptr;                     // heap std::function of the listener's own type
        const std::type_info* typeId = nullptr;   // identity of exactly that std::function type
    };
    using ListenserPtr = std::shared_ptr<Listenser>;

    template <typename F>
    void addListener(void* tag, F&& callable) {
        using Fn = typename detail::function_traits<std::decay_t<F>>::stl_function_type;
        auto* fn = new Fn(std::forward<F>(callable));
        ListenserPtr listener(new Listenser{fn, &typeid(Fn)}, [](Listenser* l) {
            delete static_cast<Fn*>(l->func);
            delete l;
        });
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        listeners_.emplace(tag, std::move(listener));
    }

    // Queues one task per listener whose parameter list is exactly the emitted
    // types (all by const reference or all by value); returns how many.
    template <typename... Args>
    int emit(NS_WorkQueue::WorkQueue* queue, Args&&... args) {
        using RefFn = std::function<void(const std::decay_t<Args>&...)>;
        using ValFn = std::function<void(std::decay_t<Args>...)>;
        decltype(listeners_) copy;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            copy = listeners_;
        }
        int count = 0;
        for (auto& entry : copy) {
            try {
                const std::type_info& id = *entry.second->typeId;
                if (id == typeid(RefFn)) {
                    ++count;
                    RefFn fn = *static_cast<RefFn*>(entry.second->func);
                    queue->enqueue(std::move(fn), std::decay_t<Args>(args)...);
                } else if (id == typeid(ValFn)) {
                    ++count;
                    ValFn fn = *static_cast<ValFn*>(entry.second->func);
                    queue->enqueue(std::move(fn), std::decay_t<Args>(args)...);
                }
            } catch (InterruptException&) {
                break;
            }
        }
        return count;
    }

    // Erases every listener of the tag; returns how many listeners are left.
    std::size_t removeListeners(void* tag);
    std::size_t size();

private:
    std::recursive_mutex mutex_;
    std::unordered_multimap<void*, ListenserPtr> listeners_;
};

// The process's event bus. Delivery is always asynchronous, on the two workers
// of the work queue "NOTICECENTER_WORKQUEUE".
class QmNoticeCenter : public std::enable_shared_from_this<QmNoticeCenter> {
public:
    static QmNoticeCenter* getInstance();
    static WorkQueueService* getWorkQueue();

    std::shared_ptr<EventDispatcher> getDispatcher(const std::string& event, bool create);

    template <typename F>
    void addListener(void* tag, const std::string& event, F&& callable) {
        // The center's lock is held across lookup and insertion so a concurrent
        // removeListeners cannot take the new dispatcher out between the two.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        getDispatcher(event, true)->addListener(tag, std::forward<F>(callable));
    }

    void removeListeners(void* tag);

    template <typename... Args>
    int emit(const std::string& event, Args&&... args) {
        auto dispatcher = getDispatcher(event, false);
        if (!dispatcher) return 0;
        return dispatcher->emit(getWorkQueue()->getWorkQueue(), std::forward<Args>(args)...);
    }

    // Number of events with listeners (for tests and diagnostics).
    std::size_t eventCount();

private:
    std::recursive_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<EventDispatcher>> dispatchers_;
};

}  // namespace NS_ZToolKit
