#pragma once
#include <cstdint>
#include <vector>

/* The little-endian word at `at` of an SDP reply; the caller has checked that it fits. */
inline uint32_t _reply_word(const std::vector<uint8_t>& reply, size_t at)
{
    return uint32_t(reply[at]) | uint32_t(reply[at + 1]) << 8 | uint32_t(reply[at + 2]) << 16 |
           uint32_t(reply[at + 3]) << 24;
}
