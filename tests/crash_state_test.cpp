// Power cuts: a run of the packer is traced with strace, its writes,
// truncations, links, renames and flushes are replayed into a model of a file
// system that keeps only what fsync and fdatasync made durable, and every
// state a power cut could leave in the run's folder is checked. The model:
// each file keeps what its last flush made durable, plus any subset of the
// writes and truncations made since (each write taken in pieces of a page),
// with the size it had then or the size it has now (a size kept without its
// bytes reads as zeros); the folder keeps what its last fsync made durable
// plus a prefix of the links, renames and removals made since, as a journal
// keeps its metadata in order. A replacement must leave the container's name
// on the old container or on the new one, whole; an append, on a container
// whose whole blocks stand and that the next append takes, or, without
// --sync, refuses with the cut back to its whole blocks. With --sync, the
// state after the run's exit is the only one left. Extended attributes (the
// tail record) are not modelled: a state rebuilt here carries none, and the
// next append walks the blocks, as it does wherever the record is stale.
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

namespace {

constexpr size_t k_page = 4096;
// More writes pending on one file than this would make too many subsets to
// try: the scenarios keep their payloads to a few pages.
constexpr size_t k_most_pending = 12;

// A write of bytes at at, or, with truncate, a truncation to at.
struct file_op {
    bool truncate = false;
    uint64_t at = 0;
    std::string bytes;
};

struct file_state {
    std::string durable, current;
    std::vector<file_op> pending;
};

enum dir_kind { dir_link, dir_rename, dir_unlink };

struct dir_op {
    dir_kind kind;
    std::string name, to;  // to: the new name of a rename
    int file = -1;         // what a link names
};

using names = std::map<std::string, int>;  // name in the folder: file

// What the file system holds at some point of the run.
struct model {
    std::vector<file_state> files;
    names durable_names, current_names;
    std::vector<dir_op> pending_names;
};

void apply_dir_op(names* n, const dir_op& op)
{
    switch (op.kind) {
    case dir_link: (*n)[op.name] = op.file; break;
    case dir_unlink: n->erase(op.name); break;
    case dir_rename: {
        auto it = n->find(op.name);
        if (it != n->end()) {
            const int f = it->second;
            n->erase(it);
            (*n)[op.to] = f;
        }
        break;
    }
    }
}

void apply_file_op(std::string* bytes, const file_op& op)
{
    if (op.truncate) {
        bytes->resize(op.at, '\0');
        return;
    }
    if (bytes->size() < op.at + op.bytes.size())
        bytes->resize(op.at + op.bytes.size(), '\0');
    bytes->replace(op.at, op.bytes.size(), op.bytes);
}

// One system call of the trace: its name, its arguments as written, and what
// it returned as written.
struct call {
    std::string name;
    std::vector<std::string> args;
    std::string result;
};

std::string unhex(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, 2, "\\x") == 0 && i + 4 <= s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 4;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// The arguments of "a, b<...>, "...", [c, d]", split at the top level.
std::vector<std::string> split_args(const std::string& s)
{
    std::vector<std::string> args;
    int depth = 0;
    bool quoted = false;
    std::string cur;
    for (char c : s) {
        if (c == '"')
            quoted = !quoted;
        if (!quoted && (c == '<' || c == '[' || c == '{' || c == '('))
            ++depth;
        if (!quoted && (c == '>' || c == ']' || c == '}' || c == ')'))
            --depth;
        if (!quoted && depth == 0 && c == ',') {
            args.push_back(cur);
            cur.clear();
            continue;
        }
        if (!(cur.empty() && c == ' '))
            cur += c;
    }
    if (!cur.empty())
        args.push_back(cur);
    return args;
}

// Splits a line of strace -f into its process and the rest: "PID  TEXT".
bool split_pid(const std::string& line, std::string* pid, std::string* text)
{
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0 || line.find_first_not_of("0123456789") != space)
        return false;
    *pid = line.substr(0, space);
    *text = line.substr(line.find_first_not_of(' ', space));
    return true;
}

// The calls of a trace written by strace -f -y -xx -o, a call cut by another
// thread's put back together. With -xx, no string holds a space, an equals
// sign or a bracket, so they can be found by plain searches.
std::vector<call> read_trace(const std::string& path)
{
    std::vector<call> calls;
    std::map<std::string, std::string> unfinished;
    const std::string cut = " <unfinished ...>", resumed = "<... ";
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
        std::string pid, text;
        if (!split_pid(line, &pid, &text))
            continue;
        if (text.compare(0, resumed.size(), resumed) == 0) {
            const size_t end = text.find(" resumed>");
            if (end == std::string::npos)
                continue;
            text = unfinished[pid] + text.substr(end + 9);
            unfinished.erase(pid);
        }
        if (text.size() > cut.size() && text.compare(text.size() - cut.size(), cut.size(), cut) == 0) {
            unfinished[pid] = text.substr(0, text.size() - cut.size());
            continue;
        }
        const size_t open = text.find('('), eq = text.rfind("= ");
        if (open == std::string::npos || eq == std::string::npos || eq < open)
            continue;  // a signal, an exit, or a call the process ended in
        size_t close = text.find_last_not_of(' ', eq - 1);
        if (close == std::string::npos || text[close] != ')')
            continue;
        call c;
        c.name = text.substr(0, open);
        if (c.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            continue;
        c.args = split_args(text.substr(open + 1, close - open - 1));
        c.result = text.substr(eq + 2);
        calls.push_back(c);
    }
    return calls;
}

// The number of a descriptor written "4<\x2f...>" (an unnamed file's ends
// in ">(deleted)"), and the path in it.
int fd_number(const std::string& arg, std::string* path = nullptr)
{
    const size_t lt = arg.find('<'), gt = arg.find('>');
    if (path)
        *path = lt == std::string::npos || gt == std::string::npos ? "" : unhex(arg.substr(lt + 1, gt - lt - 1));
    return isdigit(static_cast<unsigned char>(arg[0])) ? atoi(arg.c_str()) : -1;
}

std::string string_arg(const std::string& arg)
{
    EXPECT_TRUE(arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') << "a string cut short: " << arg;
    return unhex(arg.substr(1, arg.size() - 2));
}

// The bytes of an array of pieces written "[{iov_base="...", iov_len=N}, ...]",
// one after the other.
std::string iov_bytes(const std::string& arg)
{
    std::string bytes;
    EXPECT_TRUE(arg.size() >= 2 && arg.front() == '[' && arg.back() == ']') << "not an array: " << arg;
    for (const std::string& piece : split_args(arg.substr(1, arg.size() - 2))) {
        const std::vector<std::string> fields = split_args(piece.substr(1, piece.size() - 2));
        EXPECT_EQ(fields.size(), 2u) << piece;
        if (fields.size() == 2 && fields[0].rfind("iov_base=", 0) == 0)
            bytes += string_arg(fields[0].substr(9));
    }
    return bytes;
}

// Replays a trace into the model, keeping a copy of it at every point where
// a power cut could fall: before the first change and after each change or
// flush. Calls on files outside the folder are not modelled.
class replay {
public:
    replay(const std::string& folder, const std::map<std::string, std::string>& files) : folder_(folder)
    {
        for (const auto& [name, bytes] : files) {
            now_.files.push_back({bytes, bytes, {}});
            now_.durable_names[name] = now_.current_names[name] = static_cast<int>(now_.files.size()) - 1;
        }
        points_.push_back(now_);
    }

    // Returns what could not be modelled, or nothing.
    std::string run(const std::vector<call>& calls)
    {
        for (const call& c : calls) {
            if (!c.result.empty() && c.result[0] == '-')
                continue;  // failed: changed nothing
            std::string why = take(c);
            if (!why.empty())
                return c.name + ": " + why;
        }
        return "";
    }

    const std::vector<model>& points() const { return points_; }

private:
    // A name in the folder for a path as the run gave it, or "" for a path
    // elsewhere; "/" inside it means a subfolder, which is not modelled.
    std::string name_of(std::string path) const
    {
        if (path.compare(0, folder_.size() + 1, folder_ + "/") == 0)
            path = path.substr(folder_.size() + 1);
        else if (!path.empty() && path[0] == '/')
            return "";
        while (path.compare(0, 2, "./") == 0)
            path = path.substr(2);
        return path;
    }

    int file_of_fd(const std::string& arg) const
    {
        auto it = fds_.find(fd_number(arg));
        return it == fds_.end() ? -1 : it->second->file;
    }

    void change_file(int f, const file_op& op)
    {
        changed_ = true;
        file_state& s = now_.files[static_cast<size_t>(f)];
        apply_file_op(&s.current, op);
        if (op.truncate) {
            s.pending.push_back(op);
            return;
        }
        // Pieces of a page: a power cut may keep any of them.
        for (uint64_t at = op.at; at < op.at + op.bytes.size();) {
            const uint64_t end = std::min<uint64_t>((at / k_page + 1) * k_page, op.at + op.bytes.size());
            s.pending.push_back({false, at, op.bytes.substr(at - op.at, end - at)});
            at = end;
        }
    }

    void change_names(const dir_op& op)
    {
        changed_ = true;
        apply_dir_op(&now_.current_names, op);
        now_.pending_names.push_back(op);
    }

    std::string open_file(const call& c)
    {
        std::string resolved;
        const int fd = fd_number(c.result, &resolved);
        if (resolved == folder_) {
            fds_[fd] = std::make_shared<description>(description{-2, 0});  // the folder itself
            return "";
        }
        if (resolved.compare(0, folder_.size() + 1, folder_ + "/") != 0)
            return "";
        const std::string flags = c.args[2];
        if (flags.find("O_APPEND") != std::string::npos)
            return "O_APPEND is not modelled";
        if (flags.find("O_TMPFILE") != std::string::npos) {
            now_.files.push_back({});
            fds_[fd] = std::make_shared<description>(description{static_cast<int>(now_.files.size()) - 1, 0});
            return "";
        }
        const std::string name = name_of(resolved);
        if (name.find('/') != std::string::npos)
            return "a file in a subfolder: " + resolved;
        auto it = now_.current_names.find(name);
        if (it == now_.current_names.end()) {
            now_.files.push_back({});
            fds_[fd] = std::make_shared<description>(description{static_cast<int>(now_.files.size()) - 1, 0});
            change_names({dir_link, name, "", fds_[fd]->file});
        } else {
            fds_[fd] = std::make_shared<description>(description{it->second, 0});
            if (flags.find("O_TRUNC") != std::string::npos)
                change_file(it->second, {true, 0, ""});
        }
        return "";
    }

    std::string flush(const call& c, bool whole)
    {
        changed_ = true;
        const int f = file_of_fd(c.args[0]);
        if (f == -2) {
            if (!whole)
                return "";  // fdatasync of a folder keeps no names
            now_.durable_names = now_.current_names;
            now_.pending_names.clear();
        } else if (f >= 0) {
            file_state& s = now_.files[static_cast<size_t>(f)];
            s.durable = s.current;
            s.pending.clear();
        }
        return "";
    }

    std::string link(const call& c)
    {
        const std::string from = string_arg(c.args[1]), to = name_of(string_arg(c.args[3]));
        int f = -1;
        if (from.compare(0, 14, "/proc/self/fd/") == 0) {
            auto it = fds_.find(atoi(from.c_str() + 14));
            f = it == fds_.end() ? -1 : it->second->file;
        } else if (now_.current_names.count(name_of(from))) {
            f = now_.current_names[name_of(from)];
        }
        if (to.empty() && f < 0)
            return "";
        if (f < 0 || to.empty() || to.find('/') != std::string::npos)
            return "a link from or to elsewhere: " + from;
        change_names({dir_link, to, "", f});
        return "";
    }

    // Applies one call; returns what could not be modelled, or "".
    std::string take(const call& c)
    {
        std::string why;
        const std::string& n = c.name;
        if (n == "openat") {
            why = open_file(c);
        } else if (n == "close") {
            fds_.erase(fd_number(c.args[0]));
        } else if ((n == "fcntl" && c.args[1].rfind("F_DUPFD", 0) == 0) || n == "dup" || n == "dup2" || n == "dup3") {
            auto it = fds_.find(fd_number(c.args[0]));
            if (it != fds_.end())
                fds_[fd_number(c.result)] = it->second;  // the same offset
        } else if (n == "lseek" || n == "read" || n == "write") {
            auto it = fds_.find(fd_number(c.args[0]));
            if (it != fds_.end()) {
                const uint64_t r = std::stoull(c.result);
                if (n == "write")
                    change_file(it->second->file, {false, it->second->offset, string_arg(c.args[1]).substr(0, r)});
                it->second->offset = n == "lseek" ? r : it->second->offset + r;
            }
        } else if (n == "pwrite64") {
            const int f = file_of_fd(c.args[0]);
            if (f >= 0)
                change_file(f, {false, std::stoull(c.args[3]), string_arg(c.args[1]).substr(0, std::stoull(c.result))});
        } else if (n == "pwritev") {
            // The pieces land one after the other from the offset, as one write.
            const int f = file_of_fd(c.args[0]);
            if (f >= 0)
                change_file(f, {false, std::stoull(c.args[3]), iov_bytes(c.args[1]).substr(0, std::stoull(c.result))});
        } else if (n == "ftruncate") {
            const int f = file_of_fd(c.args[0]);
            if (f >= 0)
                change_file(f, {true, std::stoull(c.args[1]), ""});
        } else if (n == "fsync" || n == "fdatasync") {
            why = flush(c, n == "fsync");
        } else if (n == "linkat") {
            why = link(c);
        } else if (n == "rename" || n == "renameat" || n == "renameat2") {
            const bool at = n != "rename";
            const std::string from = name_of(string_arg(c.args[at ? 1 : 0])),
                              to = name_of(string_arg(c.args[at ? 3 : 1]));
            if (n == "renameat2" && c.args[4] != "0")
                return "renameat2 with flags " + c.args[4];
            change_names({dir_rename, from, to, -1});
        } else if (n == "unlink" || n == "unlinkat") {
            const std::string name = name_of(string_arg(c.args[n == "unlink" ? 0 : 1]));
            if (!name.empty())
                change_names({dir_unlink, name, "", -1});
        } else if (n == "writev" || n == "copy_file_range" || n == "sendfile" || n == "fallocate" || n == "truncate") {
            // Writes through a file offset, or by the kernel: not modelled,
            // so they must not reach the folder's files.
            const int f = n == "copy_file_range" ? file_of_fd(c.args[2]) : file_of_fd(c.args[0]);
            if (f >= 0 || n == "truncate")
                return "not modelled on a file of the folder";
        }
        if (!why.empty())
            return why;
        if (changed_)
            points_.push_back(now_);
        changed_ = false;
        return "";
    }

    std::string folder_;
    bool changed_ = false;  // by the call being taken
    // An open file: which one (-2 for the folder), and where the next read
    // or write goes; duplicated descriptors share it.
    struct description {
        int file;
        uint64_t offset;
    };
    std::map<int, std::shared_ptr<description>> fds_;
    model now_;
    std::vector<model> points_;
};

// Every state the file named name could be left in at a point: absent, or
// its bytes; each with the other names the folder then holds.
struct crash_state {
    std::optional<std::string> bytes;
    std::set<std::string> other_names;
    bool operator<(const crash_state& o) const
    {
        return std::tie(bytes, other_names) < std::tie(o.bytes, o.other_names);
    }
};

std::string states_of(const model& m, const std::string& name, std::set<crash_state>* out)
{
    names n = m.durable_names;
    for (size_t kept = 0;; ++kept) {
        crash_state base;
        for (const auto& [other, f] : n)
            if (other != name)
                base.other_names.insert(other);
        auto it = n.find(name);
        if (it == n.end()) {
            out->insert(base);
        } else {
            const file_state& f = m.files[static_cast<size_t>(it->second)];
            if (f.pending.size() > k_most_pending)
                return std::to_string(f.pending.size()) + " writes pending on one file";
            for (uint32_t mask = 0; mask < (1u << f.pending.size()); ++mask) {
                std::string bytes = f.durable;
                for (size_t i = 0; i < f.pending.size(); ++i)
                    if (mask & (1u << i))
                        apply_file_op(&bytes, f.pending[i]);
                crash_state s = base;
                s.bytes = bytes;
                out->insert(s);
                // The size as it is now, kept without the bytes.
                bytes.resize(f.current.size(), '\0');
                s.bytes = bytes;
                out->insert(s);
            }
        }
        if (kept == m.pending_names.size())
            return "";
        apply_dir_op(&n, m.pending_names[kept]);
    }
}

enum run_kind { appends, replaces };

struct scenario {
    const char* name;
    run_kind kind;
    std::vector<std::string> args;  // run in a folder holding in.bin, m.json and fw.img (when old is given)
    std::optional<std::string> old;
};

const std::string k_payload = pattern_bytes(5000, 7);  // across a page boundary wherever it lands
const std::string k_next = "the next block";
const std::string k_blocks =
    expect_block(pattern_bytes(1000, 1), "boot", 0) + expect_block(pattern_bytes(300, 2), "dtb", -1, true);
const std::string k_whole = expect_image_header("SIG") + k_blocks;
const std::string k_torn = k_whole + expect_block(pattern_bytes(3000, 3), "torn", 0).substr(0, 1500);
const std::string k_manifest = R"({"format": 1, "signature": "SIG", "blocks": [{"file": "in.bin", "devname": "a"}, )"
                               R"({"file": "in.bin", "devname": "b", "byte_order": "big"}]})";
// Tiny inputs, packed in one run of side-by-side digests and one gathered write.
const std::string k_tiny_payload = pattern_bytes(100, 8);
const std::string k_tiny_manifest =
    R"({"format": 1, "signature": "SIG", "blocks": [{"file": "tiny.bin", "devname": "a"}, )"
    R"({"file": "tiny.bin", "devname": "b", "byte_order": "big"}, {"file": "in.bin", "devname": "c"}, )"
    R"({"file": "tiny.bin", "devname": "d"}]})";
// The files every run finds in its folder.
const std::map<std::string, std::string> k_inputs = {
    {"in.bin", k_payload}, {"m.json", k_manifest}, {"tiny.bin", k_tiny_payload}, {"t.json", k_tiny_manifest}};
const std::vector<std::string> k_append = {"-i", "in.bin", "-o", "fw.img", "-d", "new", "-s", "SIG"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const scenario k_scenarios[] = {
    {"append", appends, k_append, k_whole},
    {"append_sync", appends, with(k_append, {"--sync"}), k_whole},
    {"append_after_a_torn_tail", appends, k_append, k_torn},
    {"append_after_a_torn_tail_sync", appends, with(k_append, {"--sync"}), k_torn},
    {"new_container", replaces, k_append, std::nullopt},
    {"new_container_sync", replaces, with(k_append, {"--sync"}), std::nullopt},
    {"clean", replaces, with(k_append, {"-c"}), k_whole},
    {"clean_sync", replaces, with(k_append, {"-c", "--sync"}), k_whole},
    {"other_signature", replaces, k_append, expect_image_header("OTHER") + k_blocks},
    {"other_signature_sync", replaces, with(k_append, {"--sync"}), expect_image_header("OTHER") + k_blocks},
    {"no_container", replaces, k_append, std::string("a file that is no container")},
    {"no_container_sync", replaces, with(k_append, {"--sync"}), std::string("a file that is no container")},
    {"manifest", replaces, {"--manifest", "m.json", "-o", "fw.img"}, k_whole},
    {"manifest_sync", replaces, {"--manifest", "m.json", "-o", "fw.img", "--sync"}, k_whole},
    {"manifest_of_tiny_inputs", replaces, {"--manifest", "t.json", "-o", "fw.img"}, k_whole},
    {"manifest_of_tiny_inputs_sync", replaces, {"--manifest", "t.json", "-o", "fw.img", "--sync"}, k_whole},
};

void PrintTo(const scenario& s, std::ostream* os)
{
    *os << s.name;
}

bool synced(const scenario& s)
{
    return std::find(s.args.begin(), s.args.end(), "--sync") != s.args.end();
}

class power_cut : public scratch_test, public ::testing::WithParamInterface<scenario> {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        char* real = realpath(dir_.c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        dir_ = real;
        free(real);
        ASSERT_EQ(mkdir(path("run").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path("next").c_str(), 0755), 0);
    }

    // The end of the old container's whole blocks: what every state must
    // still begin with.
    static std::string whole_part(const std::string& old) { return old == k_torn ? k_whole : old; }

    // Why the next append does not take bytes, or "": it must succeed, keep
    // the old whole blocks, and put its block where a listing sees it. Its
    // result, when it failed, goes to *failed.
    std::string next_append_fails(const std::string& bytes, const std::string& old, run_result* failed = nullptr) const
    {
        const std::string img = path("next/fw.img");
        write_file(img, bytes);
        write_file(path("next/next.bin"), k_next);
        run_result r =
            run_program(k_torquell_bin, {"-i", "next.bin", "-o", "fw.img", "-d", "next", "-s", "SIG"}, path("next"));
        if (failed)
            *failed = r;
        if (r.status != 0)
            return "the next append fails: " + std::to_string(r.status) + " " + r.out + r.err;
        const std::string after = read_file(img);
        const std::string block = expect_block(k_next, "next", 0);
        const std::string whole = whole_part(old);
        if (after.compare(0, whole.size(), whole) != 0)
            return "the next append lost the old blocks";
        if (after.size() < block.size() || after.compare(after.size() - block.size(), block.size(), block) != 0)
            return "the next append did not end the container with its block";
        run_result list = run_program(k_dump_bin, {"fw.img"}, path("next"));
        const std::string line =
            " at " + std::to_string(after.size() - block.size()) + ": size " + std::to_string(k_next.size());
        if (list.out.find(line) == std::string::npos)
            return "the listing does not show the next block:\n" + list.out + list.err;
        // The blocks chain to the end: a block whose digest or magic fails,
        // but whose size ends it where the next begins, is all the damage
        // there may be, as the reader steps over it.
        for (size_t at = list.out.find("problem: "); at != std::string::npos; at = list.out.find("problem: ", at + 1)) {
            const std::string problem = list.out.substr(at, list.out.find('\n', at) - at);
            if (problem.find(": digest does not match") == std::string::npos &&
                problem.find(" has a bad magic ") == std::string::npos)
                return "the next append left damage before its block: " + problem;
        }
        return "";
    }

    mutable size_t refused_ = 0;  // states the next append refused, rightly

    // What is wrong with a state, or "".
    std::string judge(const scenario& s, const crash_state& c, const std::string& now, bool after_exit) const
    {
        for (const std::string& other : c.other_names)
            if (!k_inputs.count(other) && other.rfind(".torquell-", 0) != 0)
                return "a name left behind: " + other;
        if (after_exit && synced(s)) {
            if (c.bytes != now)
                return "after the run with --sync, the state is not the one it ended with";
            if (std::any_of(c.other_names.begin(), c.other_names.end(),
                            [](const std::string& name) { return !k_inputs.count(name); }))
                return "after the run with --sync, a temporary name can still come back";
        }
        if (!c.bytes)
            return s.old ? "the container's name is gone" : "";
        if (*c.bytes == now || (s.old && *c.bytes == *s.old))
            return "";
        if (s.kind == replaces)
            return "the name holds neither the old file nor the new container";
        if (c.bytes->compare(0, whole_part(*s.old).size(), whole_part(*s.old)) != 0)
            return "the old blocks are damaged";
        run_result next;
        std::string why = next_append_fails(*c.bytes, *s.old, &next);
        if (why.empty() || synced(s))
            return why;
        return refusal_fails(*c.bytes, *s.old, next);
    }

    // Without --sync, a power cut may also leave zeros where a header should
    // be: the next append may refuse them, as long as it changes nothing and
    // says how to cut back to the last whole block, after which an append
    // takes the container. Why that is not so, or "".
    std::string refusal_fails(const std::string& bytes, const std::string& old, const run_result& r) const
    {
        if (r.status != 255 || r.out != "ERROR: cannot tell where output image file ends: fw.img\n")
            return "the next append neither takes it nor refuses it: " + std::to_string(r.status) + " " + r.out;
        if (read_file(path("next/fw.img")) != bytes)
            return "the refused append changed the container";
        const size_t at = r.err.find("`truncate -s "), end = r.err.find(" fw.img`");
        if (at == std::string::npos || end == std::string::npos)
            return "the refusal says no cut: " + r.err;
        const size_t cut = std::stoul(r.err.substr(at + 13, end - at - 13));
        if (cut < whole_part(old).size())
            return "the refusal's cut loses old blocks: " + r.err;
        const std::string after_cut = next_append_fails(bytes.substr(0, cut), old);
        refused_ += after_cut.empty();
        return after_cut.empty() ? "" : "after the cut the refusal says: " + after_cut;
    }
};

TEST_P(power_cut, every_state_a_power_cut_leaves_keeps_the_container)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    const scenario& s = GetParam();
    std::map<std::string, std::string> files = k_inputs;
    if (s.old)
        files["fw.img"] = *s.old;
    for (const auto& [name, bytes] : files)
        write_file(path("run/" + name), bytes);

    const std::string trace = path("trace");
    std::vector<std::string> args = {"-f",          "-qq", "-y",  "-xx", "-s",
                                     "1000000",     "-o",  trace, "-e",  "trace=%file,%desc,fsync,fdatasync",
                                     k_torquell_bin};
    args.insert(args.end(), s.args.begin(), s.args.end());
    run_result r = run_program("/usr/bin/strace", args, path("run"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string now = read_file(path("run/fw.img"));

    replay rep(path("run"), files);
    ASSERT_EQ(rep.run(read_trace(trace)), "");
    std::map<crash_state, size_t> first_seen;  // each state, and the first point it is seen at
    const size_t last = rep.points().size() - 1;
    size_t judged = 0;
    for (size_t i = 0; i <= last; ++i) {
        std::set<crash_state> states;
        ASSERT_EQ(states_of(rep.points()[i], "fw.img", &states), "") << "at point " << i;
        if (getenv("CRASH_DEBUG")) {
            const model& m = rep.points()[i];
            std::cout << "point " << i << ": " << states.size() << " states, " << m.pending_names.size()
                      << " names pending;";
            for (const file_state& f : m.files)
                std::cout << " " << f.durable.size() << "/" << f.current.size() << "+" << f.pending.size();
            std::cout << "\n";
        }
        for (const crash_state& c : states) {
            if (i < last && first_seen.count(c))
                continue;
            first_seen.emplace(c, i);
            ++judged;
            const std::string why = judge(s, c, now, i == last);
            EXPECT_EQ(why, "") << "after change " << i << " of " << last << ": "
                               << (c.bytes ? std::to_string(c.bytes->size()) + " bytes" : "no file")
                               << (c.bytes && c.bytes->size() == now.size()
                                       ? ", from byte " +
                                             std::to_string(
                                                 std::mismatch(now.begin(), now.end(), c.bytes->begin()).first -
                                                 now.begin())
                                       : "");
        }
    }
    // Enough states to have looked at something: the run changed the folder.
    EXPECT_GT(judged, 2u);
    std::cout << judged << " states judged, from " << last << " changes; the next append refused " << refused_ << "\n";
}

INSTANTIATE_TEST_SUITE_P(scenarios, power_cut, ::testing::ValuesIn(k_scenarios),
                         [](const ::testing::TestParamInfo<scenario>& i) { return std::string(i.param.name); });

}  // namespace

// A flush that fails fails the run: nothing can be promised of the
// container. What was not yet in place is undone; a new container already
// in place when its folder's flush fails stays, and the message says so.
TEST(failing_flush, fails_the_run_and_says_why)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    const std::string flush_failed = "ERROR: failed to flush output image file: fw.img\n";
    const std::string eio = k_torquell_bin + ": fw.img: Input/output error\n";  // argv[0] under strace
    const std::string new_one = expect_image_header("SIG") + expect_block(k_payload, "new", 0);
    struct {
        const char* name;
        std::optional<std::string> old;
        std::vector<std::string> more;
        const char* call;
        int at;
        std::string out, err;
        std::optional<std::string> after;
    } cases[] = {
        {"append_slot", k_whole, {"--sync"}, "fdatasync", 1, flush_failed, eio, k_whole},
        {"append_payload", k_whole, {"--sync"}, "fdatasync", 2, flush_failed, eio, k_whole},
        {"append_header", k_whole, {"--sync"}, "fdatasync", 3, flush_failed, eio, k_whole},
        {"append_after_a_torn_tail", k_torn, {"--sync"}, "fdatasync", 1, flush_failed, eio, k_torn},
        {"new_container", std::nullopt, {}, "fdatasync", 1, flush_failed, eio, std::nullopt},
        {"replacement", k_whole, {"-c"}, "fdatasync", 1, flush_failed, eio, k_whole},
        {"replacement_sync", k_whole, {"-c", "--sync"}, "fdatasync", 1, flush_failed, eio, k_whole},
        {"folder",
         k_whole,
         {"-c", "--sync"},
         "fsync",
         1,
         "ERROR: failed to flush the folder of output image file: fw.img\n",
         k_torquell_bin + ": fw.img: the new container is in place, but a power cut may bring back what the name "
                          "held before: Input/output error\n",
         new_one},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/torquell-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl;
        write_file(dir + "/in.bin", k_payload);
        if (c.old)
            write_file(dir + "/fw.img", *c.old);
        run_result r = torquell_under_strace(dir, c.call, with(k_append, c.more), c.at, "");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        if (c.after)
            EXPECT_EQ(read_file(dir + "/fw.img"), *c.after);
        else
            EXPECT_FALSE(file_exists(dir + "/fw.img"));
        const std::vector<std::string> want =
            c.old ? std::vector<std::string>{"fw.img", "in.bin"} : std::vector<std::string>{"in.bin"};
        EXPECT_EQ(names_in(dir), want);
        remove((dir + "/fw.img").c_str());
        remove((dir + "/in.bin").c_str());
        rmdir(dir.c_str());
    }
}
