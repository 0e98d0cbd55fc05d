/*
 * Reads facts about the camera's network interfaces: the hardware address through an ioctl on a
 * throwaway socket, the IPv4 address from getifaddrs, and the Wi-Fi signal by running iw and
 * parsing its text, which rssiToQuality turns into 0..100. generateFingerPrint prefers wlan0's MAC
 * and otherwise falls back to randomAlnum, which pulls kernel random bytes through randomBytes and
 * maps them onto 62 characters by rejecting high bytes. The functions share no state, and the
 * fingerprint value is masked in the log.
 */
#include "Util/qm_fingerprint_generation_tool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "Util/logger.h"
#include "platform/system_port.h"

namespace toolkit {

namespace {

constexpr char kAlnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t kAlnumCount = sizeof(kAlnum) - 1;  // 62

// True only when all n bytes were filled. It uses getrandom first, retrying on EINTR and
// continuing after short reads, and /dev/urandom supplies only what is still missing, since `got`
// carries over.
bool randomBytes(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    if (got == n) return true;
    // Kernels without getrandom still have the device.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (got < n) {
        ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        // A read of 0 (end of file) must stop the loop, or it would spin forever.
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return got == n;
}

}  // namespace

// The result can be shorter than `length` when the random source fails, and it is empty for length
// 0. Example: byte 130 gives 130 % 62 = 6, so '6'.
std::string randomAlnum(std::size_t length) {
    std::string out;
    out.reserve(length);
    // Each refill draws 64 fresh bytes, and leftovers after the last needed character are
    // discarded; with 8 of 256 values rejected, one buffer usually covers 10 characters.
    unsigned char buf[64];
    while (out.size() < length) {
        if (!randomBytes(buf, sizeof buf)) break;
        for (unsigned char b : buf) {
            // 248 = 4 * 62: bytes above it would favour the first characters.
            if (b >= 248) continue;
            out.push_back(kAlnum[b % kAlnumCount]);
            if (out.size() == length) break;
        }
    }
    return out;
}

std::string generateFingerPrint() {
    // Empty when wlan0 does not exist or the ioctl fails, which selects the random form.
    std::string mac = getInterfaceMac("wlan0");
    if (!mac.empty()) {
        PrintI("generate new fingerprint use mac: %s", "********");
        return mac;
    }
    std::string random = randomAlnum(10);
    PrintI("generate new fingerprint use randstr: %s", "********");
    return random;
}

std::string getInterfaceMac(const std::string& interfaceName) {
    // The socket serves only as a handle for the SIOCGIFHWADDR ioctl and is closed on every path.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("create socket falise...mac/n");
        return {};
    }
    ifreq ifr{};
    // A longer name, or one with a NUL, would be cut and could name another interface.
    if (interfaceName.empty() || interfaceName.size() >= sizeof ifr.ifr_name ||
        interfaceName.find('\0') != std::string::npos) {
        ::close(fd);
        std::puts("mac ioctl error/n");
        return {};
    }
    // ifr was zero-filled and the name is shorter than the field, so the copy stays
    // NUL-terminated.
    std::memcpy(ifr.ifr_name, interfaceName.data(), interfaceName.size());
    if (::ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) {
        ::close(fd);
        std::puts("mac ioctl error/n");
        return {};
    }
    ::close(fd);
    // The first six bytes of sa_data are printed; 18 = 17 characters plus NUL. Bytes 0a 1b … give
    // "0A:1B:…".
    const auto* b = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

std::string getInterfaceIpv4(const std::string& interfaceName) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "0.0.0.0";
    std::string address = "0.0.0.0";
    // Only the first AF_INET entry with this exact name counts, so an interface with several IPv4
    // addresses gives the one listed first.
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
        if (interfaceName != a->ifa_name) continue;
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) address = text;
        break;
    }
    ::freeifaddrs(list);
    return address;
}

// The iw run is bounded to 5 s and 64 KiB of output.
int32_t getLinkSignal(const std::string& interfaceName) {
    platform::ProgramOptions options;
    options.timeout = std::chrono::milliseconds(5000);
    options.maxOutput = 64 * 1024;
    platform::ProgramResult r = platform::runProgram({"iw", "dev", interfaceName, "link"}, options);
    // Only a run that failed and printed nothing counts as an error; a non-zero exit that still
    // printed text is parsed.
    if (r.exitStatus < 0 && r.output.empty()) {
        std::perror("popen failed");
        return -1;
    }
    auto at = r.output.find("signal:");
    if (at == std::string::npos) return -1;  // not connected
    // "signal: -62 dBm" reads "signal:" into word and -62 into dbm; when no number follows, the
    // extraction fails and dbm is 0.
    std::istringstream in(r.output.substr(at));
    std::string word;
    int32_t dbm = 0;
    in >> word >> dbm;
    return dbm;
}

int32_t rssiToQuality(int32_t dbm) {
    // 0 and -1 are getLinkSignal's "no number" and "no link", not signals.
    if (dbm == 0 || dbm == -1 || dbm < -99) return 0;
    // Linear from -100 to -50: -75 gives 2 * 25 = 50, -99 gives 2, and -50 or stronger gives 100.
    if (dbm < -50) return 2 * (dbm + 100);
    return 100;
}

}  // namespace toolkit
