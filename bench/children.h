// SPDX-License-Identifier: MIT
// The benchmark's own child processes, each started as
// `vyrtcp_bench child-NAME NUMBER...`. One record per child holds what it
// runs with; the command line is written from the record and read back into
// one, so that the two ends cannot disagree on the count or the order.
#ifndef VYRTCP_BENCH_CHILDREN_H
#define VYRTCP_BENCH_CHILDREN_H

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "harness.h"

namespace bench {

// A client process that sends `n` messages of `size` bytes with vyr_tcp_send
// and writes each call's duration to `fd`. 0 for the loss rate, the time-out
// or the seed: the library's own.
struct LibClientArgs {
    static constexpr const char* kName = "child-lib-client";
    int size = 0, n = 0, fd = -1, loss = 0, timeout_ms = 0;
    unsigned seed = 0;
    auto fields() { return std::tie(size, n, fd, loss, timeout_ms, seed); }
};

// The server program's loop, with the loss rate, the time-out (0: the
// library's own) and the generator's seed set.
struct LibServerArgs {
    static constexpr const char* kName = "child-lib-server";
    int loss = 0, timeout_ms = 0;
    unsigned seed = 0;
    auto fields() { return std::tie(loss, timeout_ms, seed); }
};

// Either end of the soak run of `n` messages, writing its progress to `fd`.
struct SoakArgs {
    int n = 0, loss = 0, timeout_ms = 0;
    unsigned seed = 0;
    int fd = -1;
    auto fields() { return std::tie(n, loss, timeout_ms, seed, fd); }
};
struct SoakClientArgs : SoakArgs {
    static constexpr const char* kName = "child-soak-client";
};
struct SoakServerArgs : SoakArgs {
    static constexpr const char* kName = "child-soak-server";
};

// The polled UDP ping-pong alone, `size` bytes a message, for `ms`
// milliseconds: a steady pair of processes for a tracer to attach to. It
// prints its figures on standard output.
struct PingPongArgs {
    static constexpr const char* kName = "child-pingpong";
    int size = 0, ms = 0;
    auto fields() { return std::tie(size, ms); }
};

// The command line that starts the child of `args` from the benchmark build `exe`.
template <class Args>
std::vector<std::string> child_argv(const std::string& exe, Args args) {
    std::vector<std::string> argv{exe, Args::kName};
    std::apply([&](const auto&... field) { (argv.push_back(std::to_string(field)), ...); }, args.fields());
    return argv;
}

// The record of the child this process was started as, or nothing when it
// was not started as that child.
template <class Args>
std::optional<Args> child_args(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], Args::kName) != 0) return std::nullopt;
    Args args;
    constexpr int count = static_cast<int>(std::tuple_size_v<decltype(args.fields())>);
    if (argc != 2 + count) fail(std::string(Args::kName) + " takes " + std::to_string(count) + " numbers");
    int i = 2;
    std::apply(
        [&](auto&... field) {
            ((field = static_cast<std::remove_reference_t<decltype(field)>>(std::strtoll(argv[i++], nullptr, 10))),
             ...);
        },
        args.fields());
    return args;
}

}  // namespace bench

#endif
