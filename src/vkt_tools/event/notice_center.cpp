/*
 * Holds the non-template half of the event bus. An emit looks up the dispatcher for an event name,
 * which queues one task per matching listener on the center's shared work queue, either directly
 * or through that listener's strand. Removing a tag's listeners also drops every dispatcher left
 * with none.
 */
#include "event/notice_center.h"

namespace NS_ZToolKit {

void EventStrand::post(NS_WorkQueue::WorkQueue* queue, std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        // A drain is already queued or running and will pick this task up. Only the first post
        // after the strand went idle enqueues a new drain.
        if (scheduled_) return;
        scheduled_ = true;
    }
    // The drain task holds a shared pointer to the strand, so the strand outlives its queued work
    // even after every listener using it is removed.
    queue->enqueue([self = shared_from_this()] { self->drain(); });
}

void EventStrand::drain() {
    // Runs until none is left, tasks posted meanwhile too, so that whatever
    // waits for the queue's tasks posted so far also waits for the strand's.
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty()) {
                scheduled_ = false;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // As for any listener, what it throws ends its own call only.
        try {
            task();
        } catch (...) {
        }
    }
}

std::size_t EventDispatcher::removeListeners(void* tag) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listeners_.erase(tag);
    return listeners_.size();
}

std::size_t EventDispatcher::size() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return listeners_.size();
}

QmNoticeCenter* QmNoticeCenter::getInstance() {
    static std::shared_ptr<QmNoticeCenter> instance = [] {
        auto center = std::make_shared<QmNoticeCenter>();
        return center;
    }();
    // Creating the work queue right after the center means its workers exist before the first
    // getInstance returns.
    static QmNoticeCenter* plain = [] {
        getWorkQueue();
        return instance.get();
    }();
    return plain;
}

WorkQueueService* QmNoticeCenter::getWorkQueue() {
    static std::shared_ptr<WorkQueueService> service =
        WorkQueueService::getWorkQueueService("NOTICECENTER_WORKQUEUE", 2);
    return service.get();
}

std::shared_ptr<EventDispatcher> QmNoticeCenter::getDispatcher(const std::string& event, bool create) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = dispatchers_.find(event);
    if (it != dispatchers_.end()) return it->second;
    if (!create) return nullptr;
    auto dispatcher = std::make_shared<EventDispatcher>();
    dispatchers_.emplace(event, dispatcher);
    return dispatcher;
}

void QmNoticeCenter::removeListeners(void* tag) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = dispatchers_.begin(); it != dispatchers_.end();) {
        // A dispatcher left empty is erased, so eventCount counts only events someone still
        // listens to.
        if (it->second->removeListeners(tag) == 0) {
            it = dispatchers_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t QmNoticeCenter::eventCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return dispatchers_.size();
}

}  // namespace NS_ZToolKit
