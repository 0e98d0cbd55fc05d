// The camera's side of a WebRTC session for the end-to-end test, built only on
// the public rtc:: interface and in the order the WebRTC service uses it: an
// H.264 track with packetizer, sender reports and NACK responder, the
// "ping-pong" channel, an offer without candidates, then trickled candidates.
// Signalling is JSON lines: events and the offer on stdout, the viewer's
// answer and candidates on stdin.
#include "rtc/rtc.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// Serialises stdout so JSON lines from callback threads, the sender and main never interleave.
std::mutex gOutMutex;

void emit(const nlohmann::json& message) {
    std::lock_guard<std::mutex> lock(gOutMutex);
    // One JSON object per line; endl flushes, so the reader on the other end of the pipe sees each
    // event at once.
    std::cout << message.dump() << std::endl;
}

// Lists the names of this process's threads from /proc, skipping the "." and ".." entries; used to
// report thread counts in "stats".
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

int threadCount() { return int(threadNames().size()); }

// Access units of an Annex B stream (split at access unit delimiters), each
// turned into 4-byte length-prefixed NAL units as the track expects.
std::vector<rtc::binary> loadAccessUnits(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::pair<size_t, size_t>> nals;  // offset, size
    size_t i = 0, start = std::string::npos;
    // Scans for 00 00 01 start codes. A NAL runs from just after one start code to the next, with
    // trailing zero bytes trimmed, which also drops the leading zero of a 4-byte start code. For
    // example, 00 00 00 01 67 AA 00 00 00 01 68 gives NALs 67 AA (offset 4, size 2) and 68.
    while (i + 3 <= data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && data[end - 1] == 0) --end;
                nals.emplace_back(start, end - start);
            }
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    // The last NAL runs to the end of the file; a file with no start code yields no NALs and so no
    // units.
    if (start != std::string::npos && start < data.size()) nals.emplace_back(start, data.size() - start);
    std::vector<rtc::binary> units;
    for (auto [offset, size] : nals) {
        // The low five bits are the NAL type. Type 9, an access unit delimiter, opens a new unit;
        // the first NAL opens one even without a delimiter.
        const int type = data[offset] & 0x1f;
        if (type == 9 || units.empty()) units.emplace_back();
        auto& unit = units.back();
        // A 4-byte big-endian length, for example size 2 gives 00 00 00 02, matching the Length
        // separator given to the packetizer.
        for (int shift = 24; shift >= 0; shift -= 8) unit.push_back(std::byte((size >> shift) & 0xff));
        for (size_t k = 0; k < size; ++k) unit.push_back(std::byte(data[offset + k]));
    }
    return units;
}

// Drops candidate and end-of-candidates lines and ends every kept line in CRLF, since candidates
// are sent separately as they are gathered.
std::string withoutCandidates(const std::string& sdp) {
    std::istringstream in(sdp);
    std::string line, out;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("a=candidate:", 0) == 0 || line.rfind("a=end-of-candidates", 0) == 0) continue;
        out += line + "\r\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <stream.h264>\n", argv[0]);
        return 2;
    }
    const auto units = loadAccessUnits(argv[1]);
    if (units.empty()) {
        std::fprintf(stderr, "no access units in %s\n", argv[1]);
        return 2;
    }

    rtc::Configuration config;
    // Loopback only, so candidates stay on this host.
    config.bindAddresses = {"127.0.0.1"};
    // The offer is created explicitly below, after the track and the data channel exist, so it
    // describes both.
    config.disableAutoNegotiation = true;
    auto pc = std::make_shared<rtc::PeerConnection>(config);
    // Taken after the connection exists; "stats" reports it next to the current count.
    const int baseThreads = threadCount();
    // Callbacks hold weak pointers, so the callbacks the connection owns do not keep it alive.
    std::weak_ptr<rtc::PeerConnection> weakPc = pc;

    std::atomic<bool> sending{false};
    std::atomic<int> framesSent{0};
    std::thread sender;

    pc->onStateChange([weakPc](rtc::PeerConnection::State state) {
        emit({{"event", "state"}, {"state", rtc::stateToString(state)}});
        if (state != rtc::PeerConnection::State::Connected) return;
        if (auto pc = weakPc.lock()) {
            rtc::Candidate local, remote;
            // Reports the candidate types of the pair in use once the state reaches Connected.
            if (pc->getSelectedCandidatePair(&local, &remote))
                emit({{"event", "pair"}, {"local", rtc::typeToString(local.type())},
                      {"remote", rtc::typeToString(remote.type())}});
        }
    });
    pc->onGatheringStateChange([](rtc::PeerConnection::GatheringState state) {
        emit({{"event", "gathering"}, {"state", int(state)}});
    });
    pc->onLocalCandidate([](rtc::Candidate candidate) {
        emit({{"type", "candidate"}, {"candidate", std::string(candidate)}, {"mid", candidate.mid()}});
    });

    rtc::Description::Video media("video-stream", rtc::Description::Direction::SendOnly);
    media.addH264Codec(102, "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
    // SSRC 1 must match the SSRC in rtpConfig below.
    media.addSSRC(1, "video-stream", "stream1", "video-stream");
    auto track = pc->addTrack(media);
    // SSRC 1, payload type 102 as in the codec line, and the 90 kHz video clock.
    auto rtpConfig = std::make_shared<rtc::RtpPacketizationConfig>(1, "video-stream", 102, 90000);
    auto packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::Length, rtpConfig, 1220);
    // The chain adds sender reports and answers NACKs from a history of 512 packets.
    packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(rtpConfig));
    packetizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
    track->setMediaHandler(packetizer);
    std::weak_ptr<rtc::Track> weakTrack = track;
    track->onOpen([&, weakTrack] {
        emit({{"event", "track-open"}});
        sending = true;
        // Frame n carries timestamp n/25 s and the loop sleeps until start + 40 ms x (n + 1), so
        // the rate stays at 25 fps without drift. Units repeat in a cycle: with 5 units, n = 30
        // sends unit 0 stamped 1.2 s, and the next send is due at 1.24 s. Only frames that
        // sendFrame accepts are counted.
        sender = std::thread([&, weakTrack] {
            const auto start = std::chrono::steady_clock::now();
            for (int n = 0; sending; ++n) {
                auto t = weakTrack.lock();
                if (!t) break;
                const double seconds = n / 25.0;
                if (t->sendFrame(units[n % units.size()], rtc::FrameInfo(seconds))) ++framesSent;
                std::this_thread::sleep_until(start + std::chrono::microseconds(40000 * (n + 1)));
            }
        });
    });

    // Created before the offer, so the offer carries a data channel section.
    auto channel = pc->createDataChannel("ping-pong");
    std::weak_ptr<rtc::DataChannel> weakChannel = channel;
    channel->onOpen([weakChannel] {
        emit({{"event", "channel-open"}});
        if (auto c = weakChannel.lock()) c->send(std::string("Ping"));
    });
    // Binary messages are ignored; each text reply is reported and answered with another "Ping",
    // so the exchange keeps going while the channel is open.
    channel->onMessage([](rtc::binary) {},
                       [weakChannel](std::string text) {
                           emit({{"event", "message"}, {"text", text}});
                           if (auto c = weakChannel.lock()) c->send(std::string("Ping"));
                       });

    // Produces the offer; local candidates then arrive through onLocalCandidate.
    pc->setLocalDescription();
    if (auto description = pc->localDescription())
        emit({{"type", description->typeString()}, {"sdp", withoutCandidates(std::string(*description))}});

    std::string line;
    // Reads signalling until "quit" or end of input. A line that is not JSON is reported and
    // skipped, and a missing or unknown "type" is ignored.
    while (std::getline(std::cin, line)) {
        nlohmann::json message;
        try {
            message = nlohmann::json::parse(line);
        } catch (const std::exception& e) {
            emit({{"event", "error"}, {"what", e.what()}});
            continue;
        }
        const auto type = message.value("type", "");
        try {
            if (type == "answer") {
                pc->setRemoteDescription(rtc::Description(message.value("sdp", ""), "answer"));
            } else if (type == "candidate") {
                pc->addRemoteCandidate(rtc::Candidate(message.value("candidate", "")));
            } else if (type == "stats") {
                // The sender thread is subtracted while it exists, so the count compares with
                // baseThreads.
                emit({{"event", "stats"}, {"framesSent", framesSent.load()},
                      {"threads", threadCount() - (sender.joinable() ? 1 : 0)}, {"baseThreads", baseThreads},
                      {"names", threadNames()}});
            } else if (type == "quit") {
                break;
            }
        } catch (const std::exception& e) {
            emit({{"event", "error"}, {"what", e.what()}});
        }
    }
    // Ends the sending loop and waits for the thread before the connection goes, since it uses
    // locals of main.
    sending = false;
    if (sender.joinable()) sender.join();
    // Destroying the connection returns at once; the layer closes it behind.
    pc.reset();
    // The final count, after the sender has stopped, so no frame is sent after it.
    emit({{"event", "done"}, {"framesSent", framesSent.load()}});
    return 0;
}
