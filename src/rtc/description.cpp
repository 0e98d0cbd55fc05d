/*
 * Parses SDP text into a Description and generates SDP from one. parse walks the lines once,
 * tracking the current section, and rejects oversized or malformed input with
 * std::invalid_argument. It keeps only the ICE credentials, the sha-256 fingerprint, the setup
 * role, candidates, mids in order, the data channel section and per-media codec, ssrc and other
 * attributes. generateSdp rebuilds a session from that state in mOrder order, repeating the shared
 * transport lines in each section but writing candidates only in the first. Media holds one audio
 * or video section and writes its m=, c=, mid and direction lines.
 */
#include "rtc/description.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>
#include <sstream>
#include <stdexcept>

namespace rtc {
namespace {

// Answers arrive from outside: every size is bounded.
constexpr size_t kMaxSdpSize = 64 * 1024;
// The limits count non-empty lines, line length after a CR is removed, m= sections, and candidates
// across the whole SDP. The last counts attributes per section, apart from the transport and
// candidate attributes handled first.
constexpr size_t kMaxLines = 1024;
constexpr size_t kMaxLineLength = 1024;
constexpr size_t kMaxSections = 16;
constexpr size_t kMaxCandidates = 64;
constexpr size_t kMaxAttributesPerSection = 128;

// Unknown and any other value give nullptr, which makes Media::generateSdp omit the direction
// line.
const char* directionText(Description::Direction direction) {
    switch (direction) {
    case Description::Direction::SendOnly: return "sendonly";
    case Description::Direction::RecvOnly: return "recvonly";
    case Description::Direction::SendRecv: return "sendrecv";
    case Description::Direction::Inactive: return "inactive";
    default: return nullptr;
    }
}

// Accepts 1 to maxSize characters of printable ASCII without spaces.
bool isToken(const std::string& text, size_t maxSize) {
    if (text.empty() || text.size() > maxSize) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c > 0x20 && c < 0x7f;
    });
}

// Accepts only letters, digits, '+' and '/', with a length in [minSize, maxSize].
bool isIceString(const std::string& text, size_t minSize, size_t maxSize) {
    if (text.size() < minSize || text.size() > maxSize) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
}

// Uses the same whole-token decimal rule as elsewhere: no sign, spaces or trailing text, and a
// value of at most max.
unsigned long parseUnsigned(const std::string& text, unsigned long max, const char* what) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
        throw std::invalid_argument(std::string("invalid ") + what);
    return value;
}

std::string normalizeFingerprint(const std::string& value) {
    // "sha-256 AB:CD:..." : 32 bytes of hex, colon separated.
    auto space = value.find(' ');
    if (space == std::string::npos) throw std::invalid_argument("invalid fingerprint");
    std::string algorithm = value.substr(0, space);
    std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A fingerprint with another hash algorithm is not an error. It returns an empty string, which
    // parse treats as absent.
    if (algorithm != "sha-256") return {};
    std::string digest = value.substr(space + 1);
    while (!digest.empty() && digest.front() == ' ') digest.erase(0, 1);
    // The digest is 32 hex pairs joined by 31 colons, so 64 + 31 = 95 characters, with colons at
    // indexes 2, 5, ..., 92 (i % 3 == 2). Hex digits are uppercased, so comparisons ignore case.
    if (digest.size() != 32 * 3 - 1) throw std::invalid_argument("invalid sha-256 fingerprint");
    for (size_t i = 0; i < digest.size(); ++i) {
        char& c = digest[i];
        if (i % 3 == 2) {
            if (c != ':') throw std::invalid_argument("invalid sha-256 fingerprint");
        } else {
            if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("invalid sha-256 fingerprint");
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return digest;
}

}  // namespace

// ---- Media ----

Description::Media::Media(std::string type, std::string mid, Direction direction)
    : mType(std::move(type)), mMid(std::move(mid)), mDirection(direction) {}

void Description::Media::addSSRC(uint32_t ssrc, std::optional<std::string> name, std::optional<std::string> msid,
                                 std::optional<std::string> trackId) {
    // The ssrc list stays free of duplicates, but the cname and msid lines are appended on every
    // call.
    if (std::find(mSsrcs.begin(), mSsrcs.end(), ssrc) == mSsrcs.end()) mSsrcs.push_back(ssrc);
    const auto prefix = "ssrc:" + std::to_string(ssrc) + " ";
    if (name) mSsrcLines.push_back(prefix + "cname:" + *name);
    if (msid) {
        // The msid track part is trackId when given, otherwise name.
        const auto track = trackId.value_or(*name);
        mSsrcLines.push_back(prefix + "msid:" + *msid + " " + track);
        // The msid is also kept as a media attribute, so generateSdp writes it both as an ssrc
        // line and as a plain a=msid line.
        mAttributes.push_back("msid:" + *msid + " " + track);
    }
}

std::string Description::Media::generateSdp(const std::string& eol) const {
    std::ostringstream out;
    // The port and profile are fixed; payload types follow in the order they were added or parsed.
    out << "m=" << mType << " 9 UDP/TLS/RTP/SAVPF";
    for (int pt : mPayloadTypes) out << " " << pt;
    out << eol << "c=IN IP4 0.0.0.0" << eol;
    out << "a=mid:" << mMid << eol;
    if (auto dir = directionText(mDirection)) out << "a=" << dir << eol;
    return out.str();
}

Description::Video::Video(std::string mid, Direction direction) : Media("video", std::move(mid), direction) {}

// Each H.264 codec adds its payload type to the m= line and an rtpmap with a 90000 clock rate,
// plus an fmtp line when a profile is given.
void Description::Video::addH264Codec(int payloadType, std::optional<std::string> profile) {
    addPayloadType(payloadType);
    const auto pt = std::to_string(payloadType);
    mCodecLines.push_back("rtpmap:" + pt + " H264/90000");
    if (profile) mCodecLines.push_back("fmtp:" + pt + " " + *profile);
    // Only the feedback this side answers: lost packets are sent again. A
    // picture-loss request has no answer here (the encoder cannot be asked
    // for a key frame), so it is not offered.
    mCodecLines.push_back("rtcp-fb:" + pt + " nack");
}

// ---- Description ----

Description::Description(const std::string& sdp, Type type) : mType(type) { parse(sdp); }

// An unrecognized type string becomes Unspec rather than throwing.
Description::Description(const std::string& sdp, const std::string& typeString)
    : Description(sdp, stringToType(typeString)) {}

std::string Description::typeToString(Type type) {
    switch (type) {
    case Type::Offer: return "offer";
    case Type::Answer: return "answer";
    case Type::Pranswer: return "pranswer";
    case Type::Rollback: return "rollback";
    default: return "unspec";
    }
}

Description::Type Description::stringToType(const std::string& typeString) {
    if (typeString == "offer") return Type::Offer;
    if (typeString == "answer") return Type::Answer;
    if (typeString == "pranswer") return Type::Pranswer;
    if (typeString == "rollback") return Type::Rollback;
    return Type::Unspec;
}

std::string Description::typeString() const { return typeToString(mType); }

std::vector<std::string> Description::mids() const { return mOrder; }

// The first mid in order serves as the bundle mid. With no sections the result is "0", the mid
// parse gives the first section by default.
std::string Description::bundleMid() const { return mOrder.empty() ? std::string("0") : mOrder.front(); }

void Description::parse(const std::string& sdp) {
    if (sdp.size() > kMaxSdpSize) throw std::invalid_argument("SDP too large");
    enum class Section { Session, Media, Application, Other } section = Section::Session;
    // media points at the last element of mMedia inside an audio or video section and is null
    // elsewhere.
    Media* media = nullptr;
    // currentMid starts as the section index and changes if an a=mid follows.
    std::string currentMid;
    size_t lineCount = 0;
    size_t sections = 0;
    size_t attributes = 0;
    bool sawVersion = false;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        // Both CRLF and LF line ends are accepted, and blank lines are skipped before counting.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (++lineCount > kMaxLines) throw std::invalid_argument("SDP has too many lines");
        if (line.size() > kMaxLineLength) throw std::invalid_argument("SDP line too long");
        // Every line must take the form "x=..." with a lowercase letter as its type.
        if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
            throw std::invalid_argument("malformed SDP line");
        // Tab is the only control character allowed.
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') throw std::invalid_argument("control character in SDP");
        const char kind = line[0];
        const std::string value = line.substr(2);
        if (kind == 'v') {
            if (value != "0") throw std::invalid_argument("unsupported SDP version");
            sawVersion = true;
            continue;
        }
        if (kind == 'm') {
            if (++sections > kMaxSections) throw std::invalid_argument("SDP has too many media sections");
            // The per-section attribute count restarts at each m= line.
            attributes = 0;
            std::istringstream fields(value);
            std::string type, port, proto;
            if (!(fields >> type >> port >> proto)) throw std::invalid_argument("malformed m= line");
            media = nullptr;
            // Example: the third m= line gets the default mid "2".
            currentMid = std::to_string(sections - 1);
            if (type == "application") {
                section = Section::Application;
                mApplication = Application{};
                mApplication->mid = currentMid;
            } else if (type == "video" || type == "audio") {
                section = Section::Media;
                // Direction starts as Unknown and stays so unless a direction attribute appears.
                // In that case no direction line is written back.
                mMedia.emplace_back(type, currentMid, Direction::Unknown);
                media = &mMedia.back();
                std::string fmt;
                size_t formats = 0;
                while (fields >> fmt) {
                    if (++formats > 64) throw std::invalid_argument("too many formats");
                    // Each format after the protocol must be a payload type from 0 to 127.
                    // Application lines never reach this loop, so their formats are not read.
                    media->mPayloadTypes.push_back(static_cast<int>(parseUnsigned(fmt, 127, "payload type")));
                }
            } else {
                // Other media types are counted and get an mOrder entry but keep no state.
                section = Section::Other;
            }
            mOrder.push_back(currentMid);
            continue;
        }
        // Lines other than v=, m= and a=, such as o=, s=, t= and c=, are ignored.
        if (kind != 'a') continue;

        const auto colon = value.find(':');
        const std::string key = value.substr(0, colon);
        // For an attribute such as "a=sendonly", which has no colon, the key is the whole value
        // and arg is empty.
        const std::string arg = colon == std::string::npos ? std::string() : value.substr(colon + 1);
        // Transport attributes are kept once for the whole description, wherever they appear. A
        // later value replaces an earlier one, except fingerprints, which must all agree.
        if (key == "ice-ufrag") {
            if (!isIceString(arg, 4, 256)) throw std::invalid_argument("invalid ice-ufrag");
            mIceUfrag = arg;
        } else if (key == "ice-pwd") {
            if (!isIceString(arg, 22, 256)) throw std::invalid_argument("invalid ice-pwd");
            mIcePwd = arg;
        } else if (key == "fingerprint") {
            auto digest = normalizeFingerprint(arg);
            if (!digest.empty()) {
                if (mFingerprint && *mFingerprint != digest) throw std::invalid_argument("conflicting fingerprints");
                mFingerprint = digest;
            }
        } else if (key == "setup") {
            if (arg == "active")
                mRole = Role::Active;
            else if (arg == "passive")
                mRole = Role::Passive;
            else if (arg == "actpass")
                mRole = Role::ActPass;
            else
                throw std::invalid_argument("invalid setup attribute");
        } else if (key == "candidate") {
            if (mCandidates.size() == kMaxCandidates) throw std::invalid_argument("SDP has too many candidates");
            // The whole value "candidate:..." is passed on, and the Candidate constructor strips
            // that prefix. Session-level candidates get an empty mid; the others get the current
            // mid.
            mCandidates.emplace_back(value, section == Section::Session ? std::string() : currentMid);
        } else if (key == "end-of-candidates") {
            mEnded = true;
        } else if (section == Section::Session) {
            // Session attributes such as group and msid-semantic are written anew.
        } else {
            // The limit is checked before the attribute is looked at, so attributes that are later
            // dropped still count.
            if (++attributes > kMaxAttributesPerSection) throw std::invalid_argument("SDP section has too many attributes");
            if (key == "mid") {
                if (!isToken(arg, 64)) throw std::invalid_argument("invalid mid");
                // Each candidate whose mid equals the old mid is re-created with the new one, by
                // formatting it and parsing it again.
                const auto old = currentMid;
                currentMid = arg;
                // mOrder.back() is this section's entry, pushed by its m= line.
                mOrder.back() = arg;
                if (media) media->mMid = arg;
                // In an application section, mApplication was created at the m= line, so
                // dereferencing it here is valid.
                if (section == Section::Application) mApplication->mid = arg;
                for (auto& c : mCandidates)
                    if (c.mid() == old) c = Candidate(c.candidate(), arg);
            } else if (key == "sendonly" || key == "recvonly" || key == "sendrecv" || key == "inactive") {
                // Direction attributes in application or other sections are dropped.
                if (media)
                    media->mDirection = key == "sendonly"   ? Direction::SendOnly
                                        : key == "recvonly" ? Direction::RecvOnly
                                        : key == "sendrecv" ? Direction::SendRecv
                                                            : Direction::Inactive;
            } else if (key == "sctp-port" && section == Section::Application) {
                // Outside the application section, sctp-port and max-message-size fall through to
                // the media branch or are dropped.
                mApplication->sctpPort = static_cast<uint16_t>(parseUnsigned(arg, 65535, "sctp-port"));
            } else if (key == "max-message-size" && section == Section::Application) {
                mApplication->maxMessageSize = parseUnsigned(arg, UINT32_MAX, "max-message-size");
            } else if (media) {
                if (key == "ssrc") {
                    auto space = arg.find(' ');
                    // The ssrc number is the text before the first space; with no space, the whole
                    // argument is parsed. The full line is kept for output.
                    auto ssrc = static_cast<uint32_t>(parseUnsigned(arg.substr(0, space), UINT32_MAX, "ssrc"));
                    if (std::find(media->mSsrcs.begin(), media->mSsrcs.end(), ssrc) == media->mSsrcs.end())
                        media->mSsrcs.push_back(ssrc);
                    media->mSsrcLines.push_back(value);
                } else if (key == "rtpmap" || key == "fmtp" || key == "rtcp-fb") {
                    media->mCodecLines.push_back(value);
                } else if (key != "rtcp-mux" && key != "ice-options" && key != "rtcp") {
                    media->mAttributes.push_back(value);
                }
            }
        }
    }
    // v=0 may appear anywhere, but it must appear at least once.
    if (!sawVersion) throw std::invalid_argument("SDP lacks v=0");
}

std::string Description::generateSdp(const std::string& eol) const {
    std::ostringstream out;
    out << "v=0" << eol;
    // The session id defaults to "0"; the origin user, version and address are fixed.
    out << "o=rtc " << (mSessionId.empty() ? std::string("0") : mSessionId) << " 0 IN IP4 127.0.0.1" << eol;
    out << "s=-" << eol;
    out << "t=0 0" << eol;
    if (!mOrder.empty()) {
        out << "a=group:BUNDLE";
        for (const auto& mid : mOrder) out << " " << mid;
        out << eol;
    }
    out << "a=msid-semantic:WMS *" << eol;
    // Any role other than Active or Passive is written as actpass.
    const char* setup = mRole == Role::Active ? "active" : mRole == Role::Passive ? "passive" : "actpass";
    // Each written section repeats the ICE credentials, fingerprint and setup. Candidates and
    // end-of-candidates go only into the first section written.
    auto transportLines = [&](bool first) {
        if (mIceUfrag) out << "a=ice-ufrag:" << *mIceUfrag << eol;
        if (mIcePwd) out << "a=ice-pwd:" << *mIcePwd << eol;
        out << "a=ice-options:trickle" << eol;
        if (mFingerprint) out << "a=fingerprint:sha-256 " << *mFingerprint << eol;
        out << "a=setup:" << setup << eol;
        if (first) {
            for (const auto& candidate : mCandidates) out << std::string(candidate) << eol;
            if (mEnded) out << "a=end-of-candidates" << eol;
        }
    };
    bool first = true;
    for (const auto& mid : mOrder) {
        // A mid is matched against the application section first, then against the media sections.
        // A mid with neither, such as one from an m= line of another type, writes nothing. Because
        // continue also skips resetting first, the candidates then go to the next section written.
        if (mApplication && mApplication->mid == mid) {
            out << "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" << eol;
            out << "c=IN IP4 0.0.0.0" << eol;
            out << "a=mid:" << mid << eol;
            out << "a=sendrecv" << eol;
            transportLines(first);
            out << "a=sctp-port:" << mApplication->sctpPort << eol;
            out << "a=max-message-size:" << mApplication->maxMessageSize << eol;
        } else {
            auto it = std::find_if(mMedia.begin(), mMedia.end(), [&](const Media& m) { return m.mid() == mid; });
            if (it == mMedia.end()) continue;
            out << it->generateSdp(eol);
            transportLines(first);
            out << "a=rtcp-mux" << eol;
            // Within a media section, codec lines come first, then ssrc lines, then the remaining
            // attributes, each with "a=" put back.
            for (const auto& line : it->mCodecLines) out << "a=" << line << eol;
            for (const auto& line : it->mSsrcLines) out << "a=" << line << eol;
            for (const auto& line : it->mAttributes) out << "a=" << line << eol;
        }
        first = false;
    }
    return out.str();
}

}  // namespace rtc
