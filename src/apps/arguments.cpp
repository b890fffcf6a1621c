// SPDX-License-Identifier: MIT
#include "arguments.h"

#include <cstdio>
#include <cstring>

#include "vyrtcp.h"

namespace {

// The name the program was started by, as a user typed it: `server` in the
// build tree, `vyrtcp-server` once installed.
const char* called_name(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return "vyrtcp";
    const char* slash = std::strrchr(argv[0], '/');
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : argv[0];
}

}  // namespace

int answer_arguments(int argc, char** argv, const char* about) {
    if (argc <= 1) return -1;
    const char* name = called_name(argc, argv);
    const char* first = argv[1];
    if (argc == 2 && std::strcmp(first, "--help") == 0) {
        std::printf("Usage: %s [--help | --version]\n"
                    "%s"
                    "\n"
                    "Options:\n"
                    "  --help     print this help and exit\n"
                    "  --version  print the version and exit\n",
                    name, about);
        return 0;
    }
    if (argc == 2 && std::strcmp(first, "--version") == 0) {
        std::printf("%s (VYR-TCP) %s\n", name, vyr_tcp_version());
        return 0;
    }
    // Past a known option, the argument that does not belong is the next one.
    const bool known = std::strcmp(first, "--help") == 0 || std::strcmp(first, "--version") == 0;
    const char* wrong = known ? argv[2] : first;
    std::fprintf(stderr, "%s: %s argument '%s'; try '%s --help'\n", name, known ? "unexpected" : "unknown", wrong,
                 name);
    return 2;
}
