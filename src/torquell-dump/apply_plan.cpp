// The checks of -a before its first byte: the container walked with every
// digest checked, then each block's name, target, fit and overlaps; see
// apply_plan.h.
#include "apply_plan.h"

#include "apply_target.h"
#include "io.h"
#include "progress.h"
#include "verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A block's bytes on its target: [offset, end).
struct span {
    uint64_t offset, end;
    size_t block;
};

// The plain name a device name given to --only stands for: as a block's is
// made plain, or the name as given.
std::string chosen_name(const std::string& given)
{
    std::string why;
    const std::string name = plain_devname(given, &why);
    return name.empty() ? given : name;
}

bool is_chosen(const std::vector<std::string>& only, const std::string& name)
{
    if (only.empty())
        return true;
    for (const auto& o : only)
        if (chosen_name(o) == name)
            return true;
    return false;
}

// Gives each block its action from its name and --only, and its target,
// one per plain name.
void name_targets(const plan_options& o, apply_plan* p)
{
    std::map<std::string, size_t> by_name;
    for (auto& b : p->blocks) {
        std::string why;
        const std::string stored = stored_devname(b);
        const std::string name = plain_devname(stored, &why);
        if (!is_chosen(o.only, name.empty() ? stored : name)) {
            b.action = action_skip;
            b.reason = "not chosen by --only";
        }
        if (name.empty()) {
            if (b.action == action_write) {
                b.action = action_refused;
                b.reason = why;
            }
            continue;
        }
        auto found = by_name.find(name);
        if (found == by_name.end()) {
            apply_target t;
            t.name = name;
            t.path = o.devices + "/" + name;
            found = by_name.emplace(name, p->targets.size()).first;
            p->targets.push_back(std::move(t));
        }
        b.target = found->second;
        if (b.action == action_write)
            p->targets[b.target].wanted = true;
    }
}

// Looks at every target a block is to be written to, makes the names of
// one file or device share its first, and probes each once.
// Refuses a loop device and its backing file where both are targets: a write
// to one lands in the other, where no overlap check can see it.
void refuse_loops_over_targets(std::vector<apply_target>* ts)
{
    for (apply_target& dev : *ts)
        for (apply_target& file : *ts) {
            if (!dev.wanted || !file.wanted || dev.same_as != SIZE_MAX || file.same_as != SIZE_MAX ||
                !dev.refusal.empty() || !loop_over(dev.st, file.st))
                continue;
            dev.refusal = "is a loop device over " + file.path + ", also a target";
            file.refusal = "is the backing file of the loop device " + dev.path + ", also a target";
        }
}

void probe_targets(const plan_options& o, const struct stat& container, apply_plan* p)
{
    auto& ts = p->targets;
    for (size_t i = 0; i < ts.size(); ++i) {
        apply_target& t = ts[i];
        if (!t.wanted)
            continue;
        look_at_target(&t);
        if (!t.refusal.empty())
            continue;
        if (same_target(t.st, container)) {
            t.refusal = "is the container itself";
            continue;
        }
        if (loop_over(t.st, container)) {
            t.refusal = "is a loop device over the container itself";
            continue;
        }
        for (size_t j = 0; j < i && t.same_as == SIZE_MAX; ++j)
            if (ts[j].wanted && ts[j].refusal.empty() && ts[j].same_as == SIZE_MAX && same_target(ts[j].st, t.st))
                t.same_as = j;
        if (t.same_as == SIZE_MAX)
            probe_target(&t, o.probe_only);
    }
    refuse_loops_over_targets(&ts);
    for (auto& t : ts) {
        if (t.same_as == SIZE_MAX)
            continue;
        const apply_target& first = ts[t.same_as];
        t.kind = first.kind;
        t.limit = first.limit;
        t.refusal = first.refusal;
    }
}

}  // namespace

void refuse(apply_block* b, const std::string& why)
{
    if (b->action == action_write) {
        b->action = action_refused;
        b->reason = why;
    }
}

namespace {

// Refuses the blocks whose target is refused, or which do not fit in it.
void check_fits(apply_plan* p)
{
    for (auto& b : p->blocks) {
        if (b.action != action_write)
            continue;
        const apply_target& t = p->targets[b.target];
        const uint64_t end = b.offset + b.size;
        if (!t.refusal.empty())
            refuse(&b, t.path + ": " + t.refusal);
        else if (end > t.limit && t.kind == kind_block)
            refuse(&b, t.path + ": the block ends at byte " + std::to_string(end) + ", past the device's end at " +
                           std::to_string(t.limit));
        else if (end > t.limit)
            refuse(&b, t.path + ": the block ends at byte " + std::to_string(end) +
                           ", past the largest file this run may write there, " + std::to_string(t.limit) + " bytes");
    }
}

// Refuses every two blocks whose bytes overlap on one target, by whatever
// names they reach it.
void check_overlaps(apply_plan* p)
{
    std::map<size_t, std::vector<span>> on;
    for (size_t i = 0; i < p->blocks.size(); ++i) {
        const apply_block& b = p->blocks[i];
        if (b.action == action_write && b.size > 0) {
            on[first_target(*p, b.target)].push_back({b.offset, b.offset + b.size, i});
        }
    }
    for (auto& [target, spans] : on) {
        std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) {
            return a.offset < b.offset || (a.offset == b.offset && a.block < b.block);
        });
        size_t reach = 0;  // the span that reaches furthest so far
        for (size_t k = 1; k < spans.size(); ++k) {
            if (spans[k].offset < spans[reach].end) {
                apply_block& a = p->blocks[spans[reach].block];
                apply_block& b = p->blocks[spans[k].block];
                const apply_target& ta = p->targets[a.target];
                const apply_target& tb = p->targets[b.target];
                const std::string same = a.target == b.target ? ""
                                                              : " (" + ta.path + " is the same " +
                                                                    (ta.kind == kind_block ? "device)" : "file)");
                refuse(&b, tb.path + ": overlaps block " + std::to_string(a.index) + same);
                refuse(&a, ta.path + ": overlaps block " + std::to_string(b.index) +
                               (same.empty() ? ""
                                             : " (" + tb.path + " is the same " +
                                                   (tb.kind == kind_block ? "device)" : "file)")));
            }
            if (spans[k].end > spans[reach].end)
                reach = k;
        }
    }
}

// Whether the target open on fd holds the payload of b from src at b's
// offset, read through a and t. Returns 1 or 0; -1 with errno when the
// container could not be read, -2 when the target could not.
int holds_payload(const byte_source& src, const apply_block& b, int fd, std::vector<uint8_t>& a,
                  std::vector<uint8_t>& t, std::atomic<uint64_t>* done)
{
    uint64_t pos = b.position + sizeof(block_header), at = b.offset, left = b.size;
    while (left > 0) {
        const size_t n = left < a.size() ? static_cast<size_t>(left) : a.size();
        if (read_at(src, pos, a.data(), n) != 0)
            return -1;
        const ssize_t got = pread_up_to(fd, t.data(), n, static_cast<off_t>(at));
        if (got < 0)
            return -2;
        if (static_cast<size_t>(got) != n || memcmp(a.data(), t.data(), n) != 0)
            return 0;
        *done += n;
        pos += n;
        at += n;
        left -= n;
    }
    return 1;
}

}  // namespace

std::string stored_devname(const apply_block& b)
{
    return std::string(reinterpret_cast<const char*>(b.header.devname),
                       field_text_len(b.header.devname, k_devname_len));
}

int gather_blocks(const container& c, apply_plan* p)
{
    const byte_source src = source_of(c);
    walk_events ev;
    ev.on_block = [p](const block_info& b) {
        apply_block a;
        a.index = b.index;
        a.position = b.position;
        a.size = b.size;
        a.offset = static_cast<uint32_t>(b.offset);
        a.header = b.header;
        // A size that reads the same both ways tells no byte order, and an
        // offset that does not would then be a guess.
        if (b.order == order_unknown && b.size > 0 && reverse32(b.offset_word) != b.offset_word) {
            a.action = action_refused;
            a.reason = "its byte order is not known (its size reads the same both ways), so its offset may be " +
                       std::to_string(b.offset_word) + " or " + std::to_string(reverse32(b.offset_word));
        }
        p->blocks.push_back(std::move(a));
        return 0;
    };
    ev.on_problem = [p](const walk_problem& pr) {
        if (is_damage(pr))  // padding after the blocks leaves them whole
            p->problems.push_back(pr.message);
        return 0;
    };
    return walk_verified(src, ev) == walk_read_failed ? -1 : 0;
}

std::string unknown_only(const apply_plan& p, const std::vector<std::string>& only)
{
    for (const auto& o : only) {
        const std::string wanted = chosen_name(o);
        bool found = false;
        for (size_t i = 0; i < p.blocks.size() && !found; ++i)
            found = chosen_name(stored_devname(p.blocks[i])) == wanted;
        if (!found)
            return o;
    }
    return "";
}

void plan_targets(const plan_options& o, const struct stat& container, apply_plan* p)
{
    name_targets(o, p);
    probe_targets(o, container, p);
    check_fits(p);
    check_overlaps(p);
}

bool plan_refused(const apply_plan& p)
{
    for (const auto& b : p.blocks)
        if (b.action == action_refused)
            return true;
    return false;
}

int skip_unchanged(const byte_source& src, apply_plan* p, std::string* what)
{
    std::vector<apply_block*> todo;
    uint64_t bytes = 0;
    for (auto& b : p->blocks)
        if (b.action == action_write) {
            todo.push_back(&b);
            bytes += b.size;
        }
    std::mutex m;
    progress_start(bytes);
    const int r = hash_in_parallel(
        hasher_threads(), todo.size(), bytes, 0, [&](size_t i, std::vector<uint8_t>& buf, std::atomic<uint64_t>* done) {
            apply_block& b = *todo[i];
            const apply_target& t = p->targets[b.target];
            const apply_target& first = p->targets[first_target(*p, b.target)];
            // A dry run holds no target open.
            const int fd = first.fd >= 0 ? first.fd : open(first.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
            thread_local std::vector<uint8_t> theirs;  // one per hashing thread, as buf is
            theirs.resize(buf.size());
            const int held = fd < 0 ? -2 : holds_payload(src, b, fd, buf, theirs, done);
            const int err = errno;
            if (fd >= 0 && fd != first.fd)
                close(fd);
            if (held == 1) {
                b.action = action_skip;
                b.reason = "its target already holds these bytes";
            }
            if (held < 0) {
                std::lock_guard<std::mutex> lk(m);
                *what = held == -2 ? t.path : "";
            }
            errno = err;
            return held < 0 ? -1 : 0;
        });
    progress_finish();
    return r;
}

void close_targets(apply_plan* p)
{
    for (auto& t : p->targets) {
        if (t.fd >= 0)
            close(t.fd);
        t.fd = -1;
    }
}
