// MD5 of several short messages at once, one per lane of a vector: a listing
// of many tiny blocks spends most of its time in one MD5 block per digest,
// and the lanes run those side by side on one core.
#pragma once

#include "format.h"

#include <cstddef>
#include <cstdint>

constexpr int k_md5_lanes = 16;

// The longest message digest_lanes takes, and the room its buffer needs for
// the padding, which is written in place.
constexpr size_t k_lane_message_max = 4 + k_devname_len + 256;
constexpr size_t k_lane_buffer = (k_lane_message_max + 1 + 8 + 63) / 64 * 64;

// Digests count messages (1 to k_md5_lanes): messages[i] holds lengths[i]
// bytes (at most k_lane_message_max) in a buffer of k_lane_buffer bytes,
// whose bytes past the message are overwritten. digests[i] gets the MD5 of
// message i.
void digest_lanes(uint8_t* const messages[], const size_t lengths[], int count, uint8_t digests[][k_digest_len]);

// The same without AVX2, which digest_lanes runs where the processor has
// none; for the tests, which run both.
void digest_lanes_portable(uint8_t* const messages[], const size_t lengths[], int count,
                           uint8_t digests[][k_digest_len]);
