/*
 * Runs one SCTP association per transport on usrsctp without threads of its own. Outgoing packets
 * leave through the static output hook into mLower, and incoming packets enter through incoming().
 * usrsctp reports data and notifications by calling receive(), which only queues Events.
 * dispatchEvents() runs the user callbacks once usrsctp has returned, and connect, incoming, send,
 * resetStream and shutdown each dispatch after calling into usrsctp. The global gLive set lets
 * output() refuse packets for a transport that no longer exists. Message fragments are joined in
 * mPartial, and anything over kMaxMessageSize is dropped.
 */
#include "impl/sctp_transport.hpp"

#include "Util/logger.h"

#include <usrsctp.h>

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <set>

namespace rtc::impl {
namespace {

// Transports alive, so that a late packet from usrsctp for a closed
// association finds nothing instead of freed memory.
std::mutex gLiveMutex;
// Keyed by the transport pointer, which is also the usrsctp connection address and the sconn_addr
// of its sockets.
std::set<void*> gLive;

// A fixed path MTU with PMTU discovery disabled, so SCTP packets never exceed 1200 bytes before
// DTLS wraps them.
constexpr uint16_t kMtu = 1200;

}  // namespace

// The lock is held through the whole send, so the destructor cannot erase the transport and finish
// while this is running. The hook returns 0 when mLower accepts the packet and -1 when the
// transport is gone or the lower layer refuses.
int SctpTransport::output(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    if (!gLive.count(address)) return -1;
    auto* self = static_cast<SctpTransport*>(address);
    return self->mLower(static_cast<const byte*>(buffer), length) ? 0 : -1;
}

// call_once makes this run once per process even though both Runtime and every constructor call
// it. The no-threads mode leaves timers to Runtime, which calls handleTimers(). The settings turn
// off ECN, allow at most 5 retransmissions for INIT, per path and per association, send heartbeats
// every 10000 ms and delay SACKs by 20 ms.
void SctpTransport::initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        usrsctp_init_nothreads(0, &SctpTransport::output, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_init_rtx_max_default(5);
        usrsctp_sysctl_set_sctp_path_rtx_max_default(5);
        usrsctp_sysctl_set_sctp_assoc_rtx_max_default(5);
        usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
        usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    });
}

// Joins gLive before any usrsctp call can produce output for it, then makes a non-blocking socket
// whose upcall is receive() with this as ulp. If the socket cannot be made, mSocket stays null and
// the other methods do nothing.
SctpTransport::SctpTransport(uint16_t localPort, uint16_t remotePort, SendFunction lower, Callbacks callbacks)
    : mLower(std::move(lower)), mCallbacks(std::move(callbacks)), mLocalPort(localPort), mRemotePort(remotePort) {
    initLibrary();
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        gLive.insert(this);
    }
    usrsctp_register_address(this);
    mSocket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpTransport::receive, nullptr, 0, this);
    if (!mSocket) {
        PrintE("cannot make the SCTP socket");
        return;
    }
    usrsctp_set_non_blocking(mSocket, 1);
    const int on = 1;
    usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on));
    usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on));
    struct linger linger{1, 0};
    usrsctp_setsockopt(mSocket, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
    // Allows outgoing stream reset requests, which resetStream() depends on.
    struct sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof(reset));
    // Subscribes only to association changes and stream resets, the two cases handleNotification()
    // handles.
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
        struct sctp_event event{};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_on = 1;
        event.se_type = type;
        usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof(event));
    }
    struct sctp_initmsg init{};
    // 1024 streams in each direction bounds the stream ids that can be used.
    init.sinit_num_ostreams = 1024;
    init.sinit_max_instreams = 1024;
    usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init));
    struct sctp_paddrparams params{};
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = kMtu;
    usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof(params));

    struct sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(mLocalPort);
    // The same pointer that output() later looks up in gLive.
    local.sconn_addr = this;
    if (usrsctp_bind(mSocket, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0)
        PrintE("cannot bind the SCTP socket: %s", strerror(errno));
}

// Order matters: close runs while the transport is still in gLive so that its ABORT reaches
// mLower, and only then is the transport removed and its address deregistered.
SctpTransport::~SctpTransport() {
    // Closing with linger 0 sends an ABORT through the layer below, which is
    // still alive here.
    if (mSocket) usrsctp_close(mSocket);
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        gLive.erase(this);
    }
    usrsctp_deregister_address(this);
}

// On the non-blocking socket, EINPROGRESS is the expected result; COMM_UP arrives later as a
// Connected event.
void SctpTransport::connect() {
    if (!mSocket) return;
    struct sockaddr_conn remote{};
    remote.sconn_family = AF_CONN;
    remote.sconn_port = htons(mRemotePort);
    remote.sconn_addr = this;
    if (usrsctp_connect(mSocket, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote)) != 0 &&
        errno != EINPROGRESS)
        PrintE("SCTP connect failed: %s", strerror(errno));
    dispatchEvents();
}

// Anything this packet causes is queued by receive() during usrsctp_conninput and then dispatched.
void SctpTransport::incoming(const byte* data, size_t size) {
    if (!mSocket) return;
    usrsctp_conninput(this, data, size, 0);
    dispatchEvents();
}

// Advances usrsctp's timers for every association at once; Runtime calls it every 10 ms with the
// time actually elapsed.
void SctpTransport::handleTimers(uint32_t elapsedMilliseconds) { usrsctp_handle_timers(elapsedMilliseconds); }

int SctpTransport::receive(struct socket*, union sctp_sockstore, void* data, size_t length,
                           struct sctp_rcvinfo info, int flags, void* ulp) {
    auto* self = static_cast<SctpTransport*>(ulp);
    // A null buffer is queued as Closed, the same as a lost or shut-down association.
    if (!data) {
        self->mEvents.push_back(Event{Event::Closed, 0, 0, {}});
        return 1;
    }
    if (flags & MSG_NOTIFICATION)
        self->handleNotification(static_cast<const byte*>(data), length);
    else
        self->handleData(static_cast<const byte*>(data), length, info.rcv_sid, ntohl(info.rcv_ppid), flags & MSG_EOR);
    // usrsctp passes ownership of the buffer; the handlers above have already copied what they
    // keep.
    free(data);
    return 1;
}

void SctpTransport::handleNotification(const byte* data, size_t size) {
    if (size < 8) return;
    const auto* notification = reinterpret_cast<const union sctp_notification*>(data);
    switch (notification->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
        if (size < sizeof(struct sctp_assoc_change)) return;
        const auto state = notification->sn_assoc_change.sac_state;
        // Only COMM_UP opens the transport; loss, a completed shutdown and failed setup all close
        // it, and other states are ignored.
        if (state == SCTP_COMM_UP)
            mEvents.push_back(Event{Event::Connected, 0, 0, {}});
        else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC)
            mEvents.push_back(Event{Event::Closed, 0, 0, {}});
        break;
    }
    case SCTP_STREAM_RESET_EVENT: {
        const auto& reset = notification->sn_strreset_event;
        if (size < sizeof(struct sctp_stream_reset_event)) return;
        // strreset_length covers the fixed part plus the stream list, so a length of sizeof + 4
        // gives 2 streams; the loop also stops at the real notification size.
        const size_t count = (reset.strreset_length - sizeof(struct sctp_stream_reset_event)) / sizeof(uint16_t);
        // Only incoming resets are reported, meaning the peer has reset its sending side of those
        // streams.
        if (reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)
            for (size_t i = 0; i < count && sizeof(struct sctp_stream_reset_event) + 2 * (i + 1) <= size; ++i)
                mEvents.push_back(Event{Event::StreamReset, reset.strreset_stream_list[i], 0, {}});
        break;
    }
    default: break;
    }
}

void SctpTransport::handleData(const byte* data, size_t size, uint16_t stream, uint32_t ppid, bool complete) {
    // Fragments arrive with complete false until the last one. Once their total would exceed
    // kMaxMessageSize, the rest are discarded and the message is dropped at its end, so the next
    // message starts clean.
    if (!mPartialTooLarge) {
        if (mPartial.size() + size > kMaxMessageSize) {
            mPartialTooLarge = true;
            mPartial.clear();
        } else {
            mPartial.insert(mPartial.end(), data, data + size);
        }
    }
    if (!complete) return;
    if (mPartialTooLarge)
        PrintW("data channel message over %zu bytes dropped", kMaxMessageSize);
    else
        mEvents.push_back({Event::Message, stream, ppid, std::move(mPartial)});
    // Cleared after the move because a moved-from vector's contents are unspecified.
    mPartial.clear();
    mPartialTooLarge = false;
}

void SctpTransport::dispatchEvents() {
    // usrsctp calls back from inside its own calls; handlers run after it has
    // returned, so they may send without re-entering it.
    if (mDispatching) return;
    // The flag stops nested dispatch when a handler's send or reset reaches this point again;
    // events those calls queue are picked up by the outer while loop.
    mDispatching = true;
    while (!mEvents.empty()) {
        // Taking the batch lets handlers append new events while it is walked.
        auto events = std::move(mEvents);
        mEvents.clear();
        for (auto& event : events) {
            switch (event.kind) {
            case Event::Connected:
                // A repeated Connected is ignored while connected; Closed fires at most once
                // because mClosed is never cleared.
                if (!mConnected) {
                    mConnected = true;
                    if (mCallbacks.onConnected) mCallbacks.onConnected();
                }
                break;
            case Event::Closed:
                if (!mClosed) {
                    mClosed = true;
                    mConnected = false;
                    if (mCallbacks.onClosed) mCallbacks.onClosed();
                }
                break;
            case Event::Message:
                if (mCallbacks.onMessage) mCallbacks.onMessage(event.stream, event.ppid, std::move(event.data));
                break;
            case Event::StreamReset:
                if (mCallbacks.onStreamReset) mCallbacks.onStreamReset(event.stream);
                break;
            }
        }
    }
    mDispatching = false;
}

bool SctpTransport::send(uint16_t stream, uint32_t ppid, const byte* data, size_t size) {
    // Refused before COMM_UP, after close, without a socket, and for messages larger than
    // handleData() would accept.
    if (!mSocket || !mConnected || size > kMaxMessageSize) return false;
    struct sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    // SCTP_EOR makes each call one complete message.
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    // An empty message is sent as one zero byte with the "empty" identifier.
    static const byte zero{0};
    const void* payload = size ? static_cast<const void*>(data) : static_cast<const void*>(&zero);
    const ssize_t sent = usrsctp_sendv(mSocket, payload, size ? size : 1, nullptr, 0, &spa, sizeof(spa),
                                       SCTP_SENDV_SPA, 0);
    // Dispatches even when the send failed, since usrsctp may have queued events during the call.
    dispatchEvents();
    // On the non-blocking socket a full send buffer also ends up here; the message is not kept for
    // a retry.
    if (sent < 0) {
        PrintW("SCTP send on stream %u failed: %s", unsigned(stream), strerror(errno));
        return false;
    }
    return true;
}

void SctpTransport::resetStream(uint16_t stream) {
    if (!mSocket || !mConnected) return;
    // Room for the fixed struct plus one stream id in srs_stream_list.
    const size_t size = sizeof(struct sctp_reset_streams) + sizeof(uint16_t);
    std::vector<unsigned char> buffer(size);
    auto* reset = reinterpret_cast<struct sctp_reset_streams*>(buffer.data());
    reset->srs_assoc_id = SCTP_ALL_ASSOC;
    // Resets only the outgoing direction of the stream.
    reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    reset->srs_number_streams = 1;
    reset->srs_stream_list[0] = stream;
    usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_RESET_STREAMS, reset, static_cast<socklen_t>(size));
    dispatchEvents();
}

void SctpTransport::shutdown() {
    // A graceful SHUTDOWN is sent only while connected, and its completion returns as a Closed
    // event; otherwise only already-queued events run.
    if (mSocket && mConnected) usrsctp_shutdown(mSocket, SHUT_RDWR);
    dispatchEvents();
}

}  // namespace rtc::impl
