// SPDX-License-Identifier: MIT
// The record of a lab run: JSON Lines, a first line that names the format,
// its version and how the run was asked for, then one event a line, the last
// one the run's end. A new kind of event, or a new field, keeps the version:
// readers skip what they do not know. The version changes only when a field
// changes its meaning or goes.
#ifndef VYRTCP_LAB_RECORD_H
#define VYRTCP_LAB_RECORD_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lab_faults.h"
#include "lab_run.h"

namespace vyrtcp_lab {

inline constexpr char kRecordFormat[] = "vyrtcp-lab-record";
inline constexpr int kRecordVersion = 2;

// A file written beside its name and put in its place only when whole: on
// any failure, a file already there keeps what it held.
class ReplacedFile {
public:
    ReplacedFile() = default;
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;
    ~ReplacedFile() { abandon(); }

    // False, errno set, when no file can be made beside `path`.
    bool open(const std::string& path);
    bool is_open() const { return stream_ != nullptr || direct_; }
    const std::string& path() const { return path_; }
    // Adds to the file; false, the cause kept for commit(), on failure.
    bool write(const std::string& text);
    // Writes `last` and the rest out and renames the file over `path`;
    // false, errno set, on failure (the temporary file is removed then).
    bool commit(const std::string& last = "");
    void abandon();

private:
    std::string path_, temp_;
    FILE* stream_ = nullptr;
    bool direct_ = false;  // a device or a pipe, written in place
    int error_ = 0;        // the first write's failure
};

// `bytes` as a JSON string, quotes included: UTF-8 kept, every byte that is
// not part of valid UTF-8 shown as U+FFFD (the exact bytes go in hex beside).
std::string json_string(const std::string& bytes);

// The record's lines, newline included.
std::string record_header(const std::vector<std::string>& command, const Settings& s, const Faults& f);
// A datagram sent, lost, held, released or read, as the run numbered it.
std::string datagram_event(const Settings& s, const Report& r, const Numbered& n);
// A message the client's program handed over ("sent") or the server's read
// ("read"), numbered from 1 in that end's order.
std::string message_event(Side side, uint64_t time_usec, size_t number, const std::string& text);
std::string step_event(const Step& s);
// A line an end's protocol trace printed, newline left out.
std::string trace_event(Side side, uint64_t time_usec, const std::string& text);
// The last line. An end's status: its exit status when it ended by itself,
// 128 + N when signal N that the lab did not send ended it, -1 for none
// (the lab ended it, or it never started).
std::string end_event(uint64_t time_usec, const char* reason, const std::string& why, int client_status,
                      int server_status);

}  // namespace vyrtcp_lab

#endif
