// SCTP over DTLS with usrsctp in AF_CONN mode, without threads of its own: every
// call happens on the owner's thread, and usrsctp's timers are driven by
// handleTimers().
#pragma once

#include "rtc/common.hpp"

#include <functional>
#include <vector>

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace rtc::impl {

class SctpTransport {
public:
    using SendFunction = std::function<bool(const byte* data, size_t size)>;
    struct Callbacks {
        std::function<void()> onConnected;
        std::function<void()> onClosed;
        // A whole message; messages over kMaxMessageSize are dropped.
        std::function<void(uint16_t stream, uint32_t ppid, binary data)> onMessage;
        std::function<void(uint16_t stream)> onStreamReset;
    };

    SctpTransport(uint16_t localPort, uint16_t remotePort, SendFunction lower, Callbacks callbacks);
    ~SctpTransport();
    SctpTransport(const SctpTransport&) = delete;
    SctpTransport& operator=(const SctpTransport&) = delete;

    void connect();
    // One packet from below (decrypted DTLS application data).
    void incoming(const byte* data, size_t size);
    bool send(uint16_t stream, uint32_t ppid, const byte* data, size_t size);
    void resetStream(uint16_t stream);
    void shutdown();
    bool isConnected() const { return mConnected; }

    static void handleTimers(uint32_t elapsedMilliseconds);
    // Once per process; usrsctp starts its one iterator thread here.
    static void initLibrary();

private:
    struct Event {
        enum Kind { Connected, Closed, Message, StreamReset } kind = Connected;
        uint16_t stream = 0;
        uint32_t ppid = 0;
        binary data;
    };
    static int output(void* address, void* buffer, size_t length, uint8_t tos, uint8_t setDf);
    static int receive(struct socket* socket, union sctp_sockstore address, void* data, size_t length,
                       struct sctp_rcvinfo info, int flags, void* self);
    void handleNotification(const byte* data, size_t size);
    void handleData(const byte* data, size_t size, uint16_t stream, uint32_t ppid, bool complete);
    void dispatchEvents();

    SendFunction mLower;
    Callbacks mCallbacks;
    struct socket* mSocket = nullptr;
    uint16_t mLocalPort;
    uint16_t mRemotePort;
    bool mConnected = false;
    bool mClosed = false;
    binary mPartial;
    bool mPartialTooLarge = false;
    std::vector<Event> mEvents;
    bool mDispatching = false;
};

}  // namespace rtc::impl
