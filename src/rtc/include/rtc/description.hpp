// Session descriptions: the offers this layer writes and the answers it reads.
#pragma once

#include "rtc/candidate.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

namespace impl { class PeerConnectionImpl; }

// Holds one SDP as fields: session-level ICE credentials, fingerprint, role and candidates, a list
// of audio and video sections and at most one data section. mOrder records how these sections
// interleave by mid, so generated text keeps the order in which they were added or parsed.
class Description {
public:
    // typeToString and stringToType convert these values to and from the SDP type strings such as
    // "offer".
    enum class Type { Unspec = 0, Offer = 1, Answer = 2, Pranswer = 3, Rollback = 4 };
    enum class Role { ActPass = 0, Passive = 1, Active = 2 };
    enum class Direction { Unknown = 0, SendOnly, RecvOnly, SendRecv, Inactive };

    // One m= section of audio or video.
    class Media {
    public:
        Media(std::string type, std::string mid, Direction direction);
        virtual ~Media() = default;

        std::string type() const { return mType; }
        std::string mid() const { return mMid; }
        Direction direction() const { return mDirection; }
        void setDirection(Direction direction) { mDirection = direction; }

        // Only the SSRC is required; msid and track id may be left out.
        void addSSRC(uint32_t ssrc, std::optional<std::string> name,
                     std::optional<std::string> msid = std::nullopt,
                     std::optional<std::string> trackId = std::nullopt);
        // Both return copies, so changing the result does not change the section.
        std::vector<uint32_t> getSSRCs() const { return mSsrcs; }
        std::vector<int> payloadTypes() const { return mPayloadTypes; }
        // Extra attribute lines (without "a=") written after the standard ones.
        void addAttribute(std::string attribute) { mAttributes.push_back(std::move(attribute)); }
        // The reference is valid only while this section lives.
        const std::vector<std::string>& attributes() const { return mAttributes; }

        // The section's lines after "m=": its m= line first.
        std::string generateSdp(const std::string& eol) const;

    protected:
        // Protected so that subclasses such as Video add payload types and their codec lines
        // together.
        void addPayloadType(int payloadType) { mPayloadTypes.push_back(payloadType); }
        std::vector<std::string> mCodecLines;

    private:
        // Lets Description read the private fields when it parses or writes SDP.
        friend class Description;
        std::string mType;
        std::string mMid;
        Direction mDirection;
        std::vector<int> mPayloadTypes;
        std::vector<uint32_t> mSsrcs;
        std::vector<std::string> mSsrcLines;
        std::vector<std::string> mAttributes;
    };

    class Video : public Media {
    public:
        // With no arguments the section has mid "video" and sends only.
        Video(std::string mid = "video", Direction direction = Direction::SendOnly);
        // The default fmtp parameters are written unless another string is passed.
        void addH264Codec(int payloadType,
                          std::optional<std::string> profile =
                              std::string("profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1"));
    };

    // The data-channel section.
    struct Application {
        std::string mid = "data";
        // The SCTP port written for the data section.
        uint16_t sctpPort = 5000;
        size_t maxMessageSize = 65536;  // larger messages are dropped
    };

    // Parses SDP text of the given type ("offer", "answer", ...). Throws
    // std::invalid_argument on malformed or oversized text.
    Description(const std::string& sdp, Type type = Type::Unspec);
    // The type comes as text, such as "answer", and is mapped through stringToType.
    Description(const std::string& sdp, const std::string& typeString);

    Type type() const { return mType; }
    std::string typeString() const;
    static std::string typeToString(Type type);
    static Type stringToType(const std::string& typeString);
    Role role() const { return mRole; }
    std::string bundleMid() const;
    std::optional<std::string> iceUfrag() const { return mIceUfrag; }
    std::optional<std::string> icePwd() const { return mIcePwd; }
    // "AB:CD:..." upper-case sha-256 digest.
    std::optional<std::string> fingerprint() const { return mFingerprint; }
    const std::vector<Candidate>& candidates() const { return mCandidates; }
    bool endOfCandidates() const { return mEnded; }
    // Holds audio and video only; the data section is kept apart in application().
    const std::vector<Media>& media() const { return mMedia; }
    const std::optional<Application>& application() const { return mApplication; }
    std::vector<std::string> mids() const;

    std::string generateSdp(const std::string& eol = "\r\n") const;
    // Uses CRLF line ends, the default of generateSdp.
    operator std::string() const { return generateSdp(); }

private:
    friend class impl::PeerConnectionImpl;
    // Private, so only PeerConnectionImpl, a friend, can build an empty description and fill it
    // in.
    Description() = default;
    void parse(const std::string& sdp);

    Type mType = Type::Unspec;
    Role mRole = Role::ActPass;
    std::string mSessionId;
    std::optional<std::string> mIceUfrag;
    std::optional<std::string> mIcePwd;
    std::optional<std::string> mFingerprint;
    std::vector<Candidate> mCandidates;
    bool mEnded = false;
    // Stored by value, so a Video added here is kept as its Media base; Video has no fields of its
    // own, so nothing is lost.
    std::vector<Media> mMedia;
    std::optional<Application> mApplication;
    // Section order by mid, media and application together.
    std::vector<std::string> mOrder;
};

}  // namespace rtc
