#pragma once

#include <optional>
#include <string>

namespace RURaDizo {
namespace NSQmTools {

// A server override file on the card: line 1 holds "<KEY>=" and one of prod,
// stable, dev, unstable, stage or custom; a custom choice names its host on
// line 2 after "URL=". Values and hosts are lower-cased and never trimmed, so
// a file saved with CRLF line ends chooses nothing.
struct ServerOverride {
    enum class Choice { Unknown, Production, Staging, Custom };
    enum class CustomLine { Taken, Missing, NoUrlKey, Empty, NotAHost };

    Choice choice = Choice::Unknown;
    std::string value;  // line 1 after the key
    // Custom only: the host[:port] of line 2, or empty with the reason.
    std::string host;
    CustomLine customLine = CustomLine::Taken;
};

// nullopt when line 1 has no key.
std::optional<ServerOverride> parseServerOverride(const std::string& key, const std::string& line1,
                                                  const std::optional<std::string>& line2);

// The first two lines of an override file; nullopt when it cannot be opened.
struct OverrideLines {
    std::string line1;
    std::optional<std::string> line2;
};
std::optional<OverrideLines> readOverrideLines(const std::string& path);

// A host name or IPv4 address with an optional port, nothing else: a host
// from the card reaches a connect address, so it may add no scheme or path.
bool isValidHostPort(const std::string& host);

}  // namespace NSQmTools
}  // namespace RURaDizo
