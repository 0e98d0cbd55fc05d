// Per-frame cost of what the I/O thread does for each video frame: packetize a
// 1080p IDR access unit, SRTP-protect every packet and send it on a loopback
// UDP socket, as a ratio to memcpy of the same bytes (measured in this run).
#include "impl/rtp_codec.hpp"
#include "impl/srtp_session.hpp"
#include "rtc/rtc.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

using namespace rtc;

namespace {

// This returns the mean over all runs, not the best one, and f gets the run index.
template <typename F>
double secondsPerRun(int runs, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) f(i);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

}  // namespace

int main() {
    // A 1080p IDR of the camera's encoder: SPS, PPS and a ~180 KB slice.
    const size_t sliceSize = 180 * 1024;
    binary frame;
    // Each NAL gets a 4-byte length prefix, not a start code, to match Separator::Length given to
    // the packetizer below.
    auto addNal = [&](uint8_t header, size_t size) {
        byte length[4];
        impl::store32(length, uint32_t(size));
        frame.insert(frame.end(), length, length + 4);
        binary nal(size);
        RAND_bytes(reinterpret_cast<unsigned char*>(nal.data()), int(size));
        nal[0] = byte(header);
        frame.insert(frame.end(), nal.begin(), nal.end());
    };
    // The low five bits give NAL types 7, 8 and 5, and the frame totals 12 + 20 + 4 + 184320 =
    // 184356 bytes.
    addNal(0x67, 20);
    addNal(0x68, 4);
    addNal(0x65, sliceSize);

    impl::SrtpKeys keys;
    RAND_bytes(keys.local, sizeof(keys.local));
    RAND_bytes(keys.remote, sizeof(keys.remote));
    impl::SrtpSession srtp;
    // With random keys both directions are set, and a session that fails to start ends the run
    // with status 1.
    if (!srtp.start(keys)) return 1;

    // Sender and a bound receiver on loopback, so nothing is refused; the
    // receiver's buffer is drained between runs.
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    // The 8 MiB request lets a whole frame's packets queue until drain empties them, though the
    // kernel may grant less.
    int bufferSize = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding with port 0 lets the kernel choose a port, getsockname reads it back, and connect
    // lets plain send() reach it.
    bind(rx, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(rx, reinterpret_cast<sockaddr*>(&address), &length);
    connect(tx, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    auto drain = [&] {
        char buffer[2048];
        // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop.
        while (recv(rx, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
    };

    auto config = std::make_shared<RtpPacketizationConfig>(1, "video-stream", 102, 90000);
    // The 90000 passed above is the RTP video clock, and 1220 caps each fragment, so the
    // 184320-byte slice becomes many packets.
    auto packetizer = std::make_shared<H264RtpPacketizer>(NalUnit::Separator::Length, config, 1220);
    // The sender-report and NACK handlers are chained so their per-packet work is part of every
    // run.
    packetizer->addToChain(std::make_shared<RtcpSrReporter>(config));
    packetizer->addToChain(std::make_shared<RtcpNackResponder>(512));

    const int runs = 200;
    binary copy(frame.size());
    // The copy is short, so it gets ten times the runs, and the asm barrier keeps the copy from
    // being optimised away.
    const double memcpySeconds = secondsPerRun(runs * 10, [&](int) {
        std::memcpy(copy.data(), frame.data(), frame.size());
        asm volatile("" : : "r"(copy.data()) : "memory");
    });
    size_t packets = 0;
    const auto noSend = [](message_ptr) {};
    auto run = [&](bool protect, bool send) {
        return secondsPerRun(runs, [&](int i) {
            message_vector messages{make_message(frame)};
            // The timestamp of i/25 s spaces frames as at 25 fps.
            messages[0]->frameInfo = std::make_shared<FrameInfo>(i / 25.0);
            // After the chain, messages holds the outgoing packets, and anything the chain hands
            // to noSend is dropped.
            packetizer->outgoingChain(messages, noSend);
            packets = messages.size();
            for (auto& m : messages) {
                binary buffer;
                // The buffer is reserved with room for the SRTP trailer so protecting it does not
                // reallocate.
                buffer.reserve(m->size() + SRTP_MAX_TRAILER_LEN + 4);
                buffer.assign(m->begin(), m->end());
                if (protect) (m->type == Message::Control ? srtp.protectRtcp(buffer) : srtp.protectRtp(buffer));
                if (send) ::send(tx, buffer.data(), buffer.size(), 0);
            }
            // Draining happens inside the timed run, so its cost counts toward the send figure.
            if (send) drain();
        });
    };
    // Each stage adds one step to the one before it, so consecutive differences give the cost of
    // protecting and of sending.
    const double packetizeSeconds = run(false, false);
    const double protectSeconds = run(true, false);
    const double fullSeconds = run(true, true);

    std::printf("1080p IDR of %zu bytes, %zu packets per frame\n", frame.size(), packets);
    std::printf("memcpy baseline:               %8.1f us/frame\n", memcpySeconds * 1e6);
    std::printf("packetize:                     %8.1f us/frame  %6.1fx memcpy\n", packetizeSeconds * 1e6,
                packetizeSeconds / memcpySeconds);
    std::printf("packetize + protect:           %8.1f us/frame  %6.1fx memcpy\n", protectSeconds * 1e6,
                protectSeconds / memcpySeconds);
    std::printf("packetize + protect + send:    %8.1f us/frame  %6.1fx memcpy\n", fullSeconds * 1e6,
                fullSeconds / memcpySeconds);
    close(tx);
    close(rx);
    return 0;
}
