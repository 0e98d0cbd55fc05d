// The layer's two threads, shared by every peer connection: the I/O thread runs
// a GLib main context with all transports on it; the callback thread delivers
// user callbacks so that they never run inside an API call or hold up I/O.
#pragma once

#include <glib.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rtc::impl {

class Runtime {
public:
    static Runtime& instance();

    GMainContext* context() const { return mContext; }
    bool onIoThread() const;
    // Runs the task on the I/O thread, always later, never inside this call.
    void post(std::function<void()> task);
    // Runs the task on the callback thread, in posting order.
    void postCallback(std::function<void()> task);

    // Timer on the I/O thread; the callback returns true to fire again. The
    // returned id is removed with cancelTimer() on the I/O thread.
    guint addTimer(std::chrono::milliseconds delay, std::function<bool()> callback);
    void cancelTimer(guint& id);

    // usrsctp runs without threads of its own: its timers are driven from here
    // while at least one SCTP association exists.
    void retainSctpTimers();
    void releaseSctpTimers();

private:
    Runtime();
    // At exit: runs what is queued, then stops both threads. Work handed over
    // afterwards (connections destroyed by later static destructors) is kept,
    // never run: the process is ending and the libraries below may be gone.
    void stop();
    friend struct RuntimeStopper;
    void ioLoop();
    void callbackLoop();

    static gboolean drainTasks(gpointer self);

    // Tasks for the I/O thread go through this queue (not one GLib source
    // each): one wake-up serves a burst, and the hand-over is a plain mutex.
    std::mutex mTaskMutex;
    std::deque<std::function<void()>> mTasks;
    bool mDrainScheduled = false;

    GMainContext* mContext = nullptr;
    GMainLoop* mLoop = nullptr;
    std::thread mIoThread;
    std::thread::id mIoThreadId;

    std::mutex mCallbackMutex;
    std::condition_variable mCallbackCv;
    std::deque<std::function<void()>> mCallbacks;
    bool mStopping = false;
    std::thread mCallbackThread;
    std::atomic<bool> mStopped{false};
    std::mutex mOrphanMutex;
    std::vector<std::function<void()>> mOrphans;

    int mSctpUsers = 0;  // I/O thread only
    guint mSctpTimer = 0;
    std::chrono::steady_clock::time_point mSctpLastTick;
};

}  // namespace rtc::impl
