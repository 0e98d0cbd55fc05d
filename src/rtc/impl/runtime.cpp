#include "impl/runtime.hpp"

#include "impl/sctp_transport.hpp"

#include "Util/logger.h"
#include "Util/util.h"

#include <openssl/ssl.h>

namespace rtc::impl {
namespace {

struct Timer {
    std::function<bool()> callback;
};

gboolean runTimer(gpointer data) {
    auto* timer = static_cast<Timer*>(data);
    try {
        return timer->callback() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    } catch (const std::exception& e) {
        PrintE("rtc timer failed: %s", e.what());
    }
    return G_SOURCE_REMOVE;
}

void deleteTimer(gpointer data) { delete static_cast<Timer*>(data); }

}  // namespace

struct RuntimeStopper {
    Runtime* runtime;
    ~RuntimeStopper() { runtime->stop(); }
};

Runtime& Runtime::instance() {
    // OpenSSL and the logger are set up first so that they outlive the
    // runtime's threads at exit.
    static const bool sslReady = OPENSSL_init_ssl(0, nullptr) == 1;
    (void)sslReady;
    static auto* logger = toolkit::Logger::getLogger();
    (void)logger;
    // Never freed: objects whose static destructors run after the stopper may
    // still destroy connections and so hand work over.
    static Runtime* runtime = new Runtime();
    static RuntimeStopper stopper{runtime};
    return *runtime;
}

Runtime::Runtime() {
    // The layer's threads all start here, none per connection.
    SctpTransport::initLibrary();
    mContext = g_main_context_new();
    mLoop = g_main_loop_new(mContext, FALSE);
    std::mutex startMutex;
    std::condition_variable started;
    bool running = false;
    mIoThread = std::thread([&] {
        toolkit::setThreadName("rtc_io");
        {
            // Notified under the lock: the constructor's condition variable
            // ends as soon as it returns.
            std::lock_guard<std::mutex> lock(startMutex);
            mIoThreadId = std::this_thread::get_id();
            running = true;
            started.notify_one();
        }
        ioLoop();
    });
    std::unique_lock<std::mutex> lock(startMutex);
    started.wait(lock, [&] { return running; });
    mCallbackThread = std::thread([this] { callbackLoop(); });
}

void Runtime::stop() {
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        mStopping = true;
    }
    mCallbackCv.notify_all();
    // exit() called from one of the layer's own threads cannot wait for itself.
    const auto self = std::this_thread::get_id();
    if (mCallbackThread.joinable()) {
        if (mCallbackThread.get_id() == self)
            mCallbackThread.detach();
        else
            mCallbackThread.join();
    }
    post([this] { g_main_loop_quit(mLoop); });
    if (mIoThread.joinable()) {
        if (mIoThread.get_id() == self)
            mIoThread.detach();
        else
            mIoThread.join();
    }
    mStopped = true;
}

void Runtime::ioLoop() {
    g_main_context_push_thread_default(mContext);
    g_main_loop_run(mLoop);
    // Run what is still queued (closing connections) before leaving.
    while (g_main_context_iteration(mContext, FALSE)) {
    }
    g_main_context_pop_thread_default(mContext);
}

void Runtime::callbackLoop() {
    toolkit::setThreadName("rtc_callback");
    std::unique_lock<std::mutex> lock(mCallbackMutex);
    for (;;) {
        mCallbackCv.wait(lock, [this] { return mStopping || !mCallbacks.empty(); });
        if (mCallbacks.empty()) return;
        auto task = std::move(mCallbacks.front());
        mCallbacks.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            PrintE("rtc callback threw: %s", e.what());
        } catch (...) {
            PrintE("rtc callback threw");
        }
        task = nullptr;  // destroy captures outside the lock
        lock.lock();
    }
}

bool Runtime::onIoThread() const { return std::this_thread::get_id() == mIoThreadId; }

void Runtime::post(std::function<void()> task) {
    if (mStopped) {
        std::lock_guard<std::mutex> lock(mOrphanMutex);
        mOrphans.push_back(std::move(task));
        return;
    }
    // The source is made under the task lock, which the drain takes first:
    // that orders its making before glib frees it on the I/O thread, also for
    // a single post that no later one follows.
    std::lock_guard<std::mutex> lock(mTaskMutex);
    mTasks.push_back(std::move(task));
    if (mDrainScheduled) return;
    mDrainScheduled = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drainTasks, this, nullptr);
    g_source_attach(source, mContext);
    g_source_unref(source);
}

gboolean Runtime::drainTasks(gpointer data) {
    auto* self = static_cast<Runtime*>(data);
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(self->mTaskMutex);
        tasks.swap(self->mTasks);
        self->mDrainScheduled = false;
    }
    for (auto& task : tasks) {
        try {
            task();
        } catch (const std::exception& e) {
            PrintE("rtc I/O task failed: %s", e.what());
        } catch (...) {
            PrintE("rtc I/O task failed");
        }
        task = nullptr;
    }
    return G_SOURCE_REMOVE;
}

void Runtime::postCallback(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        if (!mStopping) {
            mCallbacks.push_back(std::move(task));
            mCallbackCv.notify_one();
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mOrphanMutex);
        mOrphans.push_back(std::move(task));
    }
}

guint Runtime::addTimer(std::chrono::milliseconds delay, std::function<bool()> callback) {
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(delay.count(), 0)));
    g_source_set_callback(source, runTimer, new Timer{std::move(callback)}, deleteTimer);
    guint id = g_source_attach(source, mContext);
    g_source_unref(source);
    return id;
}

void Runtime::cancelTimer(guint& id) {
    if (id == 0) return;
    if (GSource* source = g_main_context_find_source_by_id(mContext, id)) g_source_destroy(source);
    id = 0;
}

void Runtime::retainSctpTimers() {
    if (mSctpUsers++ > 0) return;
    mSctpLastTick = std::chrono::steady_clock::now();
    mSctpTimer = addTimer(std::chrono::milliseconds(10), [this] {
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - mSctpLastTick);
        mSctpLastTick = now;
        SctpTransport::handleTimers(static_cast<uint32_t>(elapsed.count()));
        return true;
    });
}

void Runtime::releaseSctpTimers() {
    if (mSctpUsers == 0 || --mSctpUsers > 0) return;
    cancelTimer(mSctpTimer);
}

}  // namespace rtc::impl
