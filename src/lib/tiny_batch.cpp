// The tiny blocks waiting for their digests; see tiny_batch.h.
#include "tiny_batch.h"

#include <cerrno>
#include <cstring>

// Lays the covered header fields and the payload end to end in the next free lane, to be digested
// as one message.
void queue_tiny(tiny_batch* t, const block_info& b, const block_header& h, const uint8_t* payload)
{
    static_assert(k_covered_fields + k_tiny_payload == k_lane_message_max, "covered bytes");
    uint8_t* covered = t->messages[t->count];
    memcpy(covered, h.offset, k_covered_fields);
    // memcpy must not be given a null pointer even for zero bytes, so an empty block may come
    // without a payload.
    if (b.size)
        memcpy(covered + k_covered_fields, payload, b.size);
    t->lengths[t->count] = k_covered_fields + b.size;
    // Compared before count goes up, since tiny_slot(t) would then be the next slot.
    if (&b != tiny_slot(t))
        t->blocks[t->count] = b;
    ++t->count;
}

int flush_tiny(tiny_batch* t, const walk_events& ev)
{
    if (t->count == 0)
        return 0;
    uint8_t* messages[k_md5_lanes];
    uint8_t digests[k_md5_lanes][k_digest_len];
    for (int i = 0; i < t->count; ++i)
        messages[i] = t->messages[i];
    digest_lanes(messages, t->lengths, t->count, digests);
    const int count = t->count;
    // Emptied before the callbacks run: after a stop, the blocks not yet told are dropped and none
    // is told twice.
    t->count = 0;
    for (int i = 0; i < count; ++i) {
        block_info& b = t->blocks[i];
        b.digest_ok = memcmp(digests[i], b.digest, k_digest_len) == 0;
        b.digest_checked = true;
        // Lent from the batch's own buffer, which later blocks overwrite, so cleared after the
        // callbacks.
        b.payload = t->messages[i] + k_covered_fields;
        const bool stopped = report_magic(ev, b) != 0 || report_block(ev, b) != 0;
        b.payload = nullptr;
        if (stopped)
            return walk_stopped;
    }
    return 0;
}

int flush_after_failure(tiny_batch* t, const walk_events& ev)
{
    // The callbacks may change errno.
    const int err = errno;
    const int r = flush_tiny(t, ev);
    errno = err;
    return r ? r : walk_read_failed;
}
