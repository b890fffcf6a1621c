// SPDX-License-Identifier: MIT
// The programs' own lines for each message, laid out by hand, beside what
// printf makes of the formats they stand for, over the edges of each field.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "message_lines.h"

namespace {

// What `print` writes to standard output.
template <class Print>
std::string printed(Print print) {
    std::fflush(stdout);
    FILE* capture = std::tmpfile();
    EXPECT_NE(capture, nullptr);
    const int saved = dup(1);
    dup2(fileno(capture), 1);
    print();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(capture);
    return text;
}

TEST(MessageLines, SentAsTheFormatsPrintThem) {
    const struct {
        size_t size;
        int result;
    } cases[] = {{0, 0}, {1, 1}, {7, 7}, {1000, -1}, {10, INT_MIN}, {ULONG_MAX, INT_MAX}};
    for (const auto& c : cases) {
        char want[256];
        std::snprintf(want, sizeof want, "[WREXO] Appel de vyr_send avec un message de taille : %lu\n%s%d\n",
                      static_cast<unsigned long>(c.size), SEND_RESULT_LABEL, c.result);
        EXPECT_EQ(printed([&] { print_sent(c.size, c.result); }), want) << c.size << " " << c.result;
    }
}

TEST(MessageLines, ReceivedAsTheFormatsPrintThem) {
    const std::string big(1000, 'm');
    const struct {
        const char* message;
        int size;
    } cases[] = {
        {"hello\n", 7},        // the message and its NUL
        {"hello\n", 3},        // a size shorter than the text: cut there
        {"ab\0cd", 5},         // a NUL inside: up to it
        {"", 0},               // nothing
        {"x", -1},             // a failed receive: no text
        {"x", INT_MIN},
        {big.c_str(), 1000},   // as long as a payload goes, with no NUL in it
    };
    for (const auto& c : cases) {
        std::string want = RECEIVED_SIZE_LABEL + std::to_string(c.size) + "\n";
        char text[1100];
        std::snprintf(text, sizeof text, "[WREXO] Message Recu : %.*s", c.size > 0 ? c.size : 0, c.message);
        want += text;
        EXPECT_EQ(printed([&] { print_received(c.message, c.size); }), want) << c.size;
    }
}

}  // namespace
