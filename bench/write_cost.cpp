// SPDX-License-Identifier: MIT
// What writing a program's output costs the thread that writes it: BYTES per
// message, one fwrite per message through a stream opened as stdout is (the
// buffering the C library chooses for the file), COUNT messages, then the
// same bytes in one fwrite per CHUNK messages, which the library passes to
// the kernel in large writes. Prints the thread's CPU per message of each.
//
//   vyrtcp_write_cost BYTES COUNT CHUNK FILE
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU per message, in µs, of writing `count` messages of `bytes` into a new
// `path`, `chunk` messages per fwrite.
double cost_us(size_t bytes, long count, long chunk, const char* path) {
    const std::string text(bytes * static_cast<size_t>(chunk), 'x');
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) {
        std::perror(path);
        std::exit(1);
    }
    const double t0 = thread_cpu_s();
    for (long i = 0; i < count; i += chunk) std::fwrite(text.data(), 1, text.size(), f);
    if (std::fclose(f) != 0) {
        std::perror(path);
        std::exit(1);
    }
    const double us = (thread_cpu_s() - t0) * 1e6 / static_cast<double>(count);
    unlink(path);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: vyrtcp_write_cost BYTES COUNT CHUNK FILE\n", stderr);
        return 2;
    }
    const long bytes = std::atol(argv[1]), count = std::atol(argv[2]), chunk = std::atol(argv[3]);
    if (bytes <= 0 || count <= 0 || chunk <= 0 || bytes > (1L << 20) || chunk > 4096) {
        std::fputs("vyrtcp_write_cost: BYTES, COUNT and CHUNK are positive numbers\n", stderr);
        return 2;
    }
    const double one = cost_us(static_cast<size_t>(bytes), count, 1, argv[4]);
    const double many = cost_us(static_cast<size_t>(bytes), count, chunk, argv[4]);
    std::printf("%ld B per message: %.3f us CPU per message, one fwrite each; %.3f us in fwrites of %ld messages\n",
                bytes, one, many, chunk);
    return 0;
}
