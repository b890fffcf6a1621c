// SPDX-License-Identifier: MIT
// The page of a lab run: one self-contained HTML file that steps through the
// run one event at a time, with both ends' state and the trace lines each end
// printed. The page itself (tools/vyrtcp_page.html) is shared with the ladder
// tool; this fills it in.
#ifndef VYRTCP_LAB_PAGE_H
#define VYRTCP_LAB_PAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "lab_run.h"

namespace vyrtcp_lab {

// Trace text an end printed, as it went to its stream.
struct TraceText {
    Side side = Side::Client;
    uint64_t time_usec = 0;
    std::string text;
};

std::string page(const Run& run, const std::vector<std::string>& command, const std::vector<TraceText>& trace);

}  // namespace vyrtcp_lab

#endif
