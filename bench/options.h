// SPDX-License-Identifier: MIT
// What one invocation of the benchmark measures, from its command line.
#ifndef VYRTCP_BENCH_OPTIONS_H
#define VYRTCP_BENCH_OPTIONS_H

#include <string>
#include <vector>

namespace bench {

struct Options {
    std::string mode = "compare";
    std::string server = "./server";
    std::string client = "./client";
    // A second build of the same programs and benchmark, measured beside the
    // first in the same repetitions (polling built off); empty: none.
    std::string off_server, off_client, off_bench;
    // What the two builds are called in the tables: "polling on" and
    // "polling off" unless --builds names them (e.g. hardened,plain).
    std::string on_name, off_name;
    std::string dir;  // scratch folder for inputs and traces
    int reps = 7;
    int msgs = 20000;       // messages of the long run beyond the short one
    int short_msgs = 1000;  // lines of the short programs run
    int lib_msgs = 20000;
    int rss_msgs = 100000;
    std::vector<int> sizes{16, 1000};
    // loss sweep
    std::vector<int> losses{0, 1, 2, 5, 10, 15, 20, 25, 30, 35, 40};
    int loss_msgs = 300;
    int loss_repeats = 100;
    int loss_timeout = 20;
    int loss_size = 1000;
    std::string csv;
    // waits
    std::vector<int> wait_timeouts{1, 5, 20};
    int wait_s = 3;
    // instr
    int instr_short = 200, instr_long = 2200;
    // idle
    int idle_s = 10;
    // soak
    int soak_msgs = 1000000;
    int soak_loss = 20;
    int soak_timeout = 1;
    bool keep = false;
    int deadline = 0;  // seconds; 0: none

    bool has_off_build() const { return !off_server.empty(); }
    // The second build's name in the rows, and that of the ratios between them.
    std::string off_label() const { return off_name.empty() ? "polling off" : off_name; }
    std::string ratio_label() const { return off_name.empty() ? "on / off" : on_name + " / " + off_name; }
};

Options parse(int argc, char** argv);

}  // namespace bench

#endif
