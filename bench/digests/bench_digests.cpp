// Prints sha1FromFile's throughput as a ratio to sha1sum's, both reading the
// same 100 MB file in this run (best of several rounds each, file in the page
// cache). Usage: bench_digests [megabytes] [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Util/digests.h"
#include "Util/util.h"
#include "platform/system_port.h"
#include "bench_timing.h"

// Both timings are best-of-rounds from bench::bestSeconds, so the printed rates compare each
// tool's least disturbed run and not an average.
int main(int argc, char** argv) {
    // A non-numeric argument gives 0 MB, so nothing is written, both tools hash an empty file and
    // every printed rate is 0.
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    char tmpl[] = "/tmp/bench_digests.XXXXXX";
    // mkstemp overwrites the XXXXXX in tmpl and creates the file; the descriptor is closed because
    // the ofstream below reopens the file by name.
    int fd = mkstemp(tmpl);
    if (fd < 0) return 1;
    close(fd);
    const std::string path = tmpl;
    {
        std::ofstream out(path, std::ios::binary);
        std::mt19937_64 gen(1);
        // 1<<17 words of 8 bytes make 1 MiB per write, so 100 MB means exactly 100 writes; seed 1
        // gives the same bytes on every run.
        std::vector<uint64_t> block(1 << 17);
        for (std::size_t written = 0; written < megabytes << 20; written += block.size() * 8) {
            for (auto& w : block) w = gen();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }

    std::string ours, theirs;
    double oursSec = bench::bestSeconds(rounds, [&] { ours = toolkit::sha1FromFile(path); });
    double theirsSec = bench::bestSeconds(rounds, [&] {
        auto r = platform::runProgram({"sha1sum", path}, {std::chrono::milliseconds(120000), false, 4096});
        // sha1sum prints 40 hex digits, then the file name; shorter output leaves a shorter
        // string, which then fails the comparison.
        theirs = r.output.substr(0, 40);
    });
    // The file is removed before the comparison, so it is gone on the mismatch path too.
    toolkit::deletePath(path);

    if (ours != theirs) {
        std::printf("digest mismatch: sha1FromFile %s, sha1sum %s\n", ours.c_str(), theirs.c_str());
        return 1;
    }
    double mb = static_cast<double>(megabytes);
    std::printf("sha1 of a %zu MB file, best of %d:\n", megabytes, rounds);
    std::printf("  sha1sum       %8.1f MB/s (baseline)\n", mb / theirsSec);
    std::printf("  sha1FromFile  %8.1f MB/s\n", mb / oursSec);
    // theirsSec/oursSec is our rate over sha1sum's; for example, 0.50 s against 0.40 s prints
    // 1.25.
    std::printf("  ratio sha1FromFile/sha1sum throughput: %.2f\n", theirsSec / oursSec);
    return 0;
}
