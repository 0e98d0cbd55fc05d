#pragma once

#include "rtc/channel.hpp"
#include "rtc/description.hpp"
#include "rtc/frameinfo.hpp"
#include "rtc/mediahandler.hpp"

#include <memory>

namespace rtc {

namespace impl { class TrackImpl; }

// An outgoing media track. Frames go through the track's media handler chain
// and out over SRTP once the connection is up.
class Track final : public Channel {
public:
    explicit Track(std::shared_ptr<impl::TrackImpl> impl);
    ~Track() override;

    std::string mid() const;
    Description::Media description() const;

    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler() const;

    // Queues the frame for the I/O thread and returns at once: false when the
    // track is not open or too many frames are already waiting.
    bool sendFrame(binary frame, FrameInfo info);
    bool sendFrame(const byte* data, size_t size, FrameInfo info);

    // Sends one already packetized RTP packet.
    bool send(message_variant data) override;
    bool isOpen() const override;
    bool isClosed() const override;
    void close() override;

private:
    friend class impl::TrackImpl;
    std::shared_ptr<impl::TrackImpl> mImpl;
};

}  // namespace rtc
