#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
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

// Runs the tasks posted to it one at a time, in the order they were posted, on
// the workers of a work queue. The two workers take tasks as they come, so two
// events raised one after the other can reach their listeners in either order;
// listeners registered with one strand instead see their events in the order
// they were raised, and never two at once. A strand holds one worker while it
// has tasks to run; the other worker stays free for other listeners.
class EventStrand : public std::enable_shared_from_this<EventStrand> {
public:
    void post(NS_WorkQueue::WorkQueue* queue, std::function<void()> task);

private:
    void drain();

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;  // a drain is queued or running
};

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
        std::shared_ptr<EventStrand> strand;      // null: delivered as soon as a worker is free
    };
    using ListenserPtr = std::shared_ptr<Listenser>;

    template <typename F>
    void addListener(void* tag, F&& callable) {
        addListener(tag, nullptr, std::forward<F>(callable));
    }

    // The listener's calls go through the strand, in the order of the emits.
    template <typename F>
    void addListener(void* tag, std::shared_ptr<EventStrand> strand, F&& callable) {
        using Fn = typename detail::function_traits<std::decay_t<F>>::stl_function_type;
        auto* fn = new Fn(std::forward<F>(callable));
        ListenserPtr listener(new Listenser{fn, &typeid(Fn), std::move(strand)}, [](Listenser* l) {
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
                    deliver(queue, *entry.second, *static_cast<RefFn*>(entry.second->func), args...);
                } else if (id == typeid(ValFn)) {
                    ++count;
                    deliver(queue, *entry.second, *static_cast<ValFn*>(entry.second->func), args...);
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
    // Queues one call of a copy of fn with copies of the arguments.
    template <typename Fn, typename... Args>
    static void deliver(NS_WorkQueue::WorkQueue* queue, const Listenser& listener, Fn fn, const Args&... args) {
        if (!listener.strand) {
            queue->enqueue(std::move(fn), std::decay_t<Args>(args)...);
            return;
        }
        listener.strand->post(queue, [fn = std::move(fn), copies = std::make_tuple(std::decay_t<Args>(args)...)] {
            std::apply(fn, copies);
        });
    }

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
        addListener(tag, event, nullptr, std::forward<F>(callable));
    }

    // Listeners of one strand are called one at a time, in the order their
    // events were emitted.
    template <typename F>
    void addListener(void* tag, const std::string& event, std::shared_ptr<EventStrand> strand, F&& callable) {
        // The center's lock is held across lookup and insertion so a concurrent
        // removeListeners cannot take the new dispatcher out between the two.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        getDispatcher(event, true)->addListener(tag, std::move(strand), std::forward<F>(callable));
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
