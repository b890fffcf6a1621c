// SPDX-License-Identifier: MIT
// The record of a lab run: JSON Lines, a first line that names the format,
// its version and how the run was asked for, then one event a line. A new
// kind of event, or a new field, keeps the version: readers skip what they do
// not know. The version changes only when a field changes its meaning or goes.
#ifndef VYRTCP_LAB_RECORD_H
#define VYRTCP_LAB_RECORD_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lab_run.h"

namespace vyrtcp_lab {

inline constexpr char kRecordFormat[] = "vyrtcp-lab-record";
inline constexpr int kRecordVersion = 1;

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
    // Adds to the file; a device or pipe is written at the end, whole.
    bool write(const std::string& text);
    // Writes `last` and the rest out and renames the file over `path`;
    // false, errno set, on failure (the temporary file is removed then).
    bool commit(const std::string& last = "");
    void abandon();
    // Where another program may write the file whole: the temporary file,
    // or the device or pipe itself. commit_written() then puts it in place.
    const std::string& target() const { return direct_ ? path_ : temp_; }
    bool commit_written();

private:
    std::string path_, temp_;
    FILE* stream_ = nullptr;
    bool direct_ = false;
    std::string held_;  // what a device or pipe gets at the end
};

// `bytes` as a JSON string, quotes included: UTF-8 kept, every byte that is
// not part of valid UTF-8 shown as U+FFFD (the exact bytes go in hex beside).
std::string json_string(const std::string& bytes);

// The record's lines, newline included.
std::string record_header(const std::vector<std::string>& command, const Settings& s);
// A send, a loss or a reception; `index` is the PDU's place in the run (or
// the one a reception read, -1 for none).
std::string datagram_event(const Run& run, const Report& r, int index);
std::string message_event(uint64_t time_usec, size_t number, const std::string& text);
// A step of an end's protocol, once the run has taken it.
std::string step_event(const Step& s);
std::string summary_event(const Run& run, uint64_t time_usec);

}  // namespace vyrtcp_lab

#endif
