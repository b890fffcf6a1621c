// SPDX-License-Identifier: MIT
// An integer in decimal, laid out by hand for the lines printed on the path
// of every message, where parsing a format costs more than copying the bytes.
// std::to_chars would do as well, but brings a table of its own among the
// shared library's exported symbols.
#ifndef VYRTCP_DECIMAL_H
#define VYRTCP_DECIMAL_H

#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vyrtcp {

// The most bytes put_decimal() writes for any integer up to 64 bits.
inline constexpr size_t kDecimalMax = 20;

// Writes `v` at `p`, a minus sign first when it is negative; returns the end.
// Each file has its own copy: an instance the library shared would be a name
// of its own without the library's prefix.
template <class Integer>
static char* put_decimal(char* p, Integer v) {
    static_assert(std::is_integral_v<Integer> && sizeof(Integer) <= 8);
    using Unsigned = std::make_unsigned_t<Integer>;
    Unsigned u = static_cast<Unsigned>(v);
    if constexpr (std::is_signed_v<Integer>) {
        if (v < 0) {
            *p++ = '-';
            u = static_cast<Unsigned>(Unsigned{0} - u);
        }
    }
    char digits[std::numeric_limits<Unsigned>::digits10 + 1];
    char* q = digits + sizeof digits;
    do {
        *--q = static_cast<char>('0' + u % 10);
        u = static_cast<Unsigned>(u / 10);
    } while (u != 0);
    const size_t n = static_cast<size_t>(digits + sizeof digits - q);
    std::memcpy(p, q, n);
    return p + n;
}

}  // namespace vyrtcp

#endif
