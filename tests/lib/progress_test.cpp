// The progress line: drawn in this process onto a pseudo-terminal, and seen
// from outside while a big input is packed with standard error on a terminal
// and on a pipe. The terminal's type is set for each test: a dumb one, or
// none, gets no escape sequences.
#include "progress.h"
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

constexpr uint64_t k_mib = uint64_t{1} << 20;

double seconds_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1'000'000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The redraws a progress output holds: the texts between carriage returns.
std::vector<std::string> redraws(const std::string& bytes)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while ((at = bytes.find('\r', at)) != std::string::npos) {
        size_t next = bytes.find('\r', at + 1);
        parts.push_back(bytes.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
    }
    return parts;
}

// True when text is pattern, where each '#' in pattern stands for one or more
// digits and every other character for itself.
bool matches(const std::string& text, const std::string& pattern)
{
    size_t t = 0;
    for (char p : pattern) {
        if (p != '#') {
            if (t == text.size() || text[t] != p)
                return false;
            ++t;
            continue;
        }
        size_t start = t;
        while (t < text.size() && text[t] >= '0' && text[t] <= '9')
            ++t;
        if (t == start)
            return false;
    }
    return t == text.size();
}

// Each drawn line ends by clearing the rest of the terminal line.
constexpr const char* k_erase = "\033[K";

// A line without its rate, which depends on the time the work took; the rate
// must have the form of a size per second.
std::string without_rate(const std::string& line)
{
    const std::string tail = std::string("/s") + k_erase;
    if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return line;
    size_t at = line.rfind("  ");
    if (at == std::string::npos)
        return line;
    std::string rate = line.substr(at + 2, line.size() - tail.size() - at - 2);
    bool sized = false;
    for (const char* unit : {"# B", "#.# KiB", "#.# MiB", "#.# GiB", "#.# TiB"})
        sized = sized || matches(rate, unit);
    return sized ? line.substr(0, at) + k_erase : line;
}

// Standard error is the slave side of a pseudo-terminal during each test.
class progress : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TERM", "xterm", 1);
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        struct termios raw;
        ASSERT_EQ(tcgetattr(slave_, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &raw), 0);
        saved_stderr_ = dup(2);
        ASSERT_GE(saved_stderr_, 0);
        ASSERT_EQ(dup2(slave_, 2), 2);
    }
    void TearDown() override
    {
        progress_finish();
        dup2(saved_stderr_, 2);
        for (int fd : {saved_stderr_, slave_, master_})
            close(fd);
    }

    // Everything written to the terminal so far; waits a moment for bytes
    // still on their way through the terminal's buffers.
    std::string drain() const
    {
        std::string got;
        struct pollfd p = {master_, POLLIN, 0};
        while (poll(&p, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    int master_ = -1, slave_ = -1, saved_stderr_ = -1;
};

TEST_F(progress, a_known_total_shows_bytes_total_and_percentage_then_is_erased)
{
    progress_start(100 * k_mib);
    progress_update(k_mib);
    EXPECT_EQ(without_rate(drain()), "\r1.0 MiB / 100.0 MiB  1%\033[K");
    sleep_ms(120);
    progress_update(100 * k_mib);
    EXPECT_EQ(without_rate(drain()), "\r100.0 MiB / 100.0 MiB  100%\033[K");
    progress_finish();
    EXPECT_EQ(drain(), "\r\033[K");
    progress_finish();
    EXPECT_EQ(drain(), "");
}

TEST_F(progress, a_run_ended_by_a_signal_erases_the_line_it_drew)
{
    progress_abandon();
    EXPECT_EQ(drain(), "");
    progress_start(100 * k_mib);
    progress_update(k_mib);
    EXPECT_EQ(without_rate(drain()), "\r1.0 MiB / 100.0 MiB  1%\033[K");
    progress_abandon();
    EXPECT_EQ(drain(), "\r\033[K");
    progress_abandon();
    EXPECT_EQ(drain(), "");
}

TEST_F(progress, units_follow_the_size)
{
    progress_start(2048 * k_mib);
    progress_update(512 * k_mib);
    EXPECT_EQ(without_rate(drain()), "\r512.0 MiB / 2.0 GiB  25%\033[K");
}

TEST_F(progress, the_rate_is_bytes_done_over_the_time_since_the_start)
{
    double before_start = seconds_now();
    progress_start(100 * k_mib);
    double after_start = seconds_now();
    sleep_ms(150);
    double before_update = seconds_now();
    progress_update(50 * k_mib);
    double after_update = seconds_now();
    std::string line = drain();
    const std::string head = "\r50.0 MiB / 100.0 MiB  50%  ";
    ASSERT_TRUE(matches(line, head + "#.# MiB/s" + k_erase)) << line;
    double rate = strtod(line.c_str() + head.size(), nullptr);
    EXPECT_GE(rate, 50 / (after_update - before_start) - 0.05);
    EXPECT_LE(rate, 50 / (before_update - after_start) + 0.05);
}

TEST_F(progress, redraws_at_most_ten_times_a_second)
{
    progress_start(1000 * k_mib);
    double begin = seconds_now();
    for (uint64_t done = 0; done <= 1000 * k_mib; done += 64 * 1024)
        progress_update(done);
    double elapsed = seconds_now() - begin;
    std::string bytes = drain();
    size_t lines = redraws(bytes).size();
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 1 + static_cast<size_t>(elapsed * 10)) << "in " << elapsed << " s";
}

TEST_F(progress, nothing_is_drawn_for_64_mib_or_less)
{
    const struct {
        const char* name;
        uint64_t total;
        uint64_t done;
        bool drawn;
    } cases[] = {
        {"total_of_64_mib", 64 * k_mib, 64 * k_mib, false},
        {"total_just_over", 64 * k_mib + 1, 1, true},
        {"unknown_total_at_64_mib", 0, 64 * k_mib, false},
        {"unknown_total_just_over", 0, 64 * k_mib + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        progress_start(c.total);
        progress_update(c.done);
        progress_finish();
        EXPECT_EQ(!drain().empty(), c.drawn);
    }
}

TEST_F(progress, an_unknown_total_shows_the_bytes_alone_once_past_64_mib)
{
    progress_start(0);
    progress_update(10 * k_mib);
    progress_update(64 * k_mib);
    EXPECT_EQ(drain(), "");
    progress_update(65 * k_mib);
    EXPECT_EQ(without_rate(drain()), "\r65.0 MiB\033[K");
    progress_finish();
    EXPECT_EQ(drain(), "\r\033[K");
}

TEST_F(progress, errno_is_left_alone)
{
    errno = ENOSPC;
    progress_start(100 * k_mib);
    progress_update(k_mib);
    progress_finish();
    EXPECT_EQ(errno, ENOSPC);
    std::vector<std::string> lines = redraws(drain());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(without_rate(lines[0]), "1.0 MiB / 100.0 MiB  1%\033[K");
    EXPECT_EQ(lines[1], "\033[K");
}

TEST_F(progress, the_bytes_done_never_go_back_and_a_cleared_line_comes_back_at_the_next_redraw)
{
    progress_start(100 * k_mib);
    progress_update(50 * k_mib);
    EXPECT_EQ(without_rate(drain()), "\r50.0 MiB / 100.0 MiB  50%\033[K");  // drain takes 100 ms
    progress_update(10 * k_mib);  // a later report of less: the line stays where it was
    progress_clear();             // room for other output
    // Right after a redraw, the line waits for the next one: output written
    // between every two updates must not redraw it every time.
    progress_update(55 * k_mib);
    std::vector<std::string> lines = redraws(drain());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(without_rate(lines[0]), "50.0 MiB / 100.0 MiB  50%\033[K");
    EXPECT_EQ(lines[1], "\033[K");
    progress_update(60 * k_mib);  // the drain took another 100 ms
    EXPECT_EQ(without_rate(drain()), "\r60.0 MiB / 100.0 MiB  60%\033[K");
    progress_finish();
    EXPECT_EQ(drain(), "\r\033[K");
}

// Spaces, not an escape sequence, clear what a wider line left, and erase
// the line at the end.
TEST_F(progress, a_terminal_of_no_known_type_gets_spaces_instead_of_escapes)
{
    for (const char* term : {"dumb", "", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(term ? std::string("TERM=") + term : "no TERM");
        if (term)
            setenv("TERM", term, 1);
        else
            unsetenv("TERM");
        for (bool by_signal : {false, true}) {
            progress_start(2048 * k_mib);
            sleep_ms(120);  // every line has its rate
            progress_update(1023 * k_mib + 900 * 1024);
            const std::string wide = drain();  // takes 100 ms: the next update redraws
            EXPECT_EQ(wide.substr(0, 28), "\r1023.9 MiB / 2.0 GiB  49%  ") << wide;
            EXPECT_EQ(wide.substr(wide.size() - 2), "/s") << wide;
            // Narrower: GiB takes fewer digits than MiB, and the rate only falls.
            progress_update(1024 * k_mib);
            const std::string narrow = drain();
            EXPECT_EQ(narrow.substr(0, 25), "\r1.0 GiB / 2.0 GiB  50%  ") << narrow;
            ASSERT_EQ(narrow.size(), wide.size()) << narrow;
            const size_t text = narrow.find_last_not_of(' ') + 1;
            EXPECT_EQ(narrow.substr(text - 2, 2), "/s") << narrow;
            EXPECT_GE(narrow.size() - text, 1u) << narrow;
            if (by_signal)
                progress_abandon();
            else
                progress_finish();
            EXPECT_EQ(drain(), "\r" + std::string(wide.size() - 1, ' ') + "\r");
        }
    }
}

TEST(progress_off_a_terminal, nothing_is_written_to_a_pipe)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int saved = dup(2);
    ASSERT_EQ(dup2(p[1], 2), 2);
    errno = ENOSPC;
    progress_start(100 * k_mib);
    progress_update(k_mib);
    progress_update(100 * k_mib);
    progress_finish();
    int err = errno;
    dup2(saved, 2);
    close(saved);
    close(p[1]);
    EXPECT_EQ(err, ENOSPC);  // isatty's ENOTTY does not leak out
    char c;
    EXPECT_EQ(read(p[0], &c, 1), 0);
    close(p[0]);
}

class progress_run : public scratch_test {
protected:
    static constexpr off_t k_big = off_t{80} << 20;

    // A sparse input of size bytes: quick to make and read, all zeros.
    void make_input(off_t size)
    {
        write_file(path("in.bin"), "");
        ASSERT_EQ(truncate(path("in.bin").c_str(), size), 0);
    }
    static std::vector<std::string> pack_args()
    {
        return {"-v", "-i", "in.bin", "-o", "out.img", "-d", "nand0", "-s", "fw"};
    }
    // The container's digest, so that a mismatch does not print 80 MiB.
    std::string out_digest() const { return md5_hex(read_file(path("out.img"))); }
    static std::string expected_digest(off_t size)
    {
        return md5_hex(expect_image_header("fw") +
                       expect_block(std::string(static_cast<size_t>(size), '\0'), "nand0", 0));
    }
};

TEST_F(progress_run, a_big_pack_on_a_terminal_draws_and_erases_its_line)
{
    make_input(k_big);
    run_result tty = run_program_on_pty(k_torquell_bin, pack_args(), dir_, {"TERM=xterm"});
    ASSERT_EQ(tty.status, 0);
    EXPECT_EQ(out_digest(), expected_digest(k_big));

    // One line, redrawn in place and erased at the end: no newline anywhere.
    EXPECT_EQ(tty.err.find('\n'), std::string::npos);
    ASSERT_EQ(tty.err.substr(0, 1), "\r");
    std::vector<std::string> lines = redraws(tty.err);
    ASSERT_GE(lines.size(), 2u) << tty.err;
    EXPECT_EQ(lines.back(), "\033[K");
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::string line = without_rate(lines[i]);
        EXPECT_TRUE(matches(line, std::string("#.# KiB / 80.0 MiB  #%") + k_erase) ||
                    matches(line, std::string("#.# MiB / 80.0 MiB  #%") + k_erase))
            << i << ": " << lines[i];
    }

    // The same pack with standard error on a pipe shows nothing, and the
    // trace on standard output and the container are the same.
    remove(path("out.img").c_str());
    run_result piped = torquell(pack_args());
    ASSERT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(out_digest(), expected_digest(k_big));
    EXPECT_NE(piped.out, "");
    EXPECT_EQ(tty.out, piped.out);
}

// A manifest's blocks are packed on several threads; one line counts them all.
TEST_F(progress_run, a_big_manifest_build_on_a_terminal_draws_and_erases_one_line)
{
    for (const char* name : {"in1.bin", "in2.bin"}) {
        write_file(path(name), "");
        ASSERT_EQ(truncate(path(name).c_str(), k_big / 2), 0);
    }
    write_file(path("m.json"), R"({"format": 1, "signature": "fw", "blocks": [
                                   {"file": "in1.bin", "devname": "a"}, {"file": "in2.bin", "devname": "b"}]})");
    run_result tty = run_program_on_pty(k_torquell_bin, {"--manifest", "m.json", "-o", "out.img"}, dir_);
    ASSERT_EQ(tty.status, 0);
    const std::string half(static_cast<size_t>(k_big / 2), '\0');
    EXPECT_EQ(out_digest(),
              md5_hex(expect_image_header("fw") + expect_block(half, "a", 0) + expect_block(half, "b", 0)));
    EXPECT_EQ(tty.out, "");
    EXPECT_EQ(tty.err.find('\n'), std::string::npos);
    std::vector<std::string> lines = redraws(tty.err);
    ASSERT_GE(lines.size(), 2u) << tty.err;
    EXPECT_EQ(lines.back(), "\033[K");
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::string line = without_rate(lines[i]);
        EXPECT_TRUE(matches(line, std::string("# B / 80.0 MiB  #%") + k_erase) ||
                    matches(line, std::string("#.# KiB / 80.0 MiB  #%") + k_erase) ||
                    matches(line, std::string("#.# MiB / 80.0 MiB  #%") + k_erase))
            << i << ": " << lines[i];
    }
}

TEST_F(progress_run, a_terminal_of_no_known_type_gets_no_escape_sequences)
{
    make_input(k_big);
    for (const char* term : {"TERM=dumb", "TERM"}) {
        SCOPED_TRACE(term);
        remove(path("out.img").c_str());
        run_result tty = run_program_on_pty(k_torquell_bin, pack_args(), dir_, {term});
        ASSERT_EQ(tty.status, 0);
        EXPECT_EQ(out_digest(), expected_digest(k_big));
        EXPECT_EQ(tty.err.find('\033'), std::string::npos);
        EXPECT_EQ(tty.err.find('\n'), std::string::npos);
        // Drawn, then erased with as many spaces as the widest line, and
        // the cursor back at the start.
        std::vector<std::string> lines = redraws(tty.err);
        ASSERT_GE(lines.size(), 3u) << tty.err;
        EXPECT_TRUE(matches(lines[0].substr(0, lines[0].find("  ", 10)), "#.# MiB / 80.0 MiB") ||
                    matches(lines[0].substr(0, lines[0].find("  ", 10)), "#.# KiB / 80.0 MiB"))
            << lines[0];
        size_t widest = 0;
        for (size_t i = 0; i + 2 < lines.size(); ++i)
            widest = std::max(widest, lines[i].size());
        EXPECT_EQ(lines[lines.size() - 2], std::string(widest, ' '));
        EXPECT_EQ(lines.back(), "");
    }
}

TEST_F(progress_run, a_small_pack_on_a_terminal_draws_nothing)
{
    make_input(off_t{1} << 20);
    run_result r = run_program_on_pty(k_torquell_bin, pack_args(), dir_, {"TERM=xterm"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(out_digest(), expected_digest(off_t{1} << 20));
}

// The reader draws the same line over a container's bytes when it checks
// digests or writes payloads: a file has a known total, a pipe does not.
TEST_F(progress_run, the_reader_draws_a_line_when_it_checks_or_writes_payloads)
{
    make_input(k_big);
    ASSERT_EQ(torquell({"-i", "in.bin", "-o", "out.img", "-d", "nand0", "-s", "fw"}).status, 0);
    const std::string dump = k_dump_bin;
    struct {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        bool known_total;     // a file: bytes of the total, and a percentage
        const char* written;  // the payload it writes, if any
    } cases[] = {
        {"verify", dump, {"out.img"}, true, nullptr},
        {"json", dump, {"-j", "out.img"}, true, nullptr},
        {"extract", dump, {"-x", "1", "-o", "x.bin", "out.img"}, true, "x.bin"},
        {"unpack", dump, {"-u", "unpacked", "out.img"}, true, "unpacked/01-nand0.bin"},
        {"pipe", "/bin/sh", {"-c", "cat out.img | \"$0\" -", dump}, false, nullptr},
        {"apply", dump, {"-a", "--devices", "devs", "out.img"}, true, "devs/nand0"},
    };
    ASSERT_EQ(mkdir(path("devs").c_str(), 0755), 0);
    write_file(path("devs/nand0"), "");
    const std::string payload_digest = md5_hex(std::string(static_cast<size_t>(k_big), '\0'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result tty = run_program_on_pty(c.program, c.args, dir_, {"TERM=xterm"});
        ASSERT_EQ(tty.status, 0) << tty.err;
        EXPECT_EQ(tty.err.find('\n'), std::string::npos);
        std::vector<std::string> lines = redraws(tty.err);
        ASSERT_GE(lines.size(), 2u) << tty.err;
        EXPECT_EQ(lines.back(), k_erase);
        size_t drawn = 0;
        for (const auto& line : lines) {
            if (line == k_erase)
                continue;  // erased for a listing line, or at the end
            const std::string text = without_rate(line);
            // A first frame may come before the first KiB is done, on a
            // loaded machine or under ThreadSanitizer.
            if (c.known_total)
                EXPECT_TRUE(matches(text, std::string("# B / 80.0 MiB  #%") + k_erase) ||
                            matches(text, std::string("#.# KiB / 80.0 MiB  #%") + k_erase) ||
                            matches(text, std::string("#.# MiB / 80.0 MiB  #%") + k_erase))
                    << line;
            else
                EXPECT_TRUE(matches(text, std::string("#.# MiB") + k_erase)) << line;
            ++drawn;
        }
        EXPECT_GE(drawn, 1u);
        if (c.written) {
            EXPECT_EQ(md5_hex(read_file(path(c.written))), payload_digest);
        }

        // With standard error on a pipe: nothing there, and the same output.
        std::filesystem::remove_all(path("unpacked"));
        std::filesystem::remove(path("x.bin"));
        run_result piped = run_program(c.program, c.args, dir_);
        ASSERT_EQ(piped.status, 0);
        EXPECT_EQ(piped.err, "");
        EXPECT_EQ(tty.out, piped.out);
        std::filesystem::remove_all(path("unpacked"));
        std::filesystem::remove(path("x.bin"));
    }

    // A listing of many blocks, with standard output not on the terminal:
    // the line is redrawn at its pace and erased only at the end, however
    // often the listing writes.
    std::string many = expect_image_header("fw");
    for (int i = 0; i < 70000; ++i)
        many += expect_block(pattern_bytes(1000, static_cast<unsigned>(i)), "d" + std::to_string(i), i);
    write_file(path("many.img"), many);
    const double start = seconds_now();
    run_result listed = run_program_on_pty(dump, {"many.img"}, dir_, {"TERM=xterm"});
    const double elapsed = seconds_now() - start;
    ASSERT_EQ(listed.status, 0);
    std::vector<std::string> lines = redraws(listed.err);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(k_erase)), 1) << "erased only at the end";
    EXPECT_EQ(lines.back(), k_erase);
    EXPECT_LE(static_cast<double>(lines.size() - 1), 10 * elapsed + 2) << elapsed << " s";

    // A listing of the headers alone checks no payload, and draws nothing.
    run_result headers = run_program_on_pty(dump, {"-n", "out.img"}, dir_, {"TERM=xterm"});
    ASSERT_EQ(headers.status, 0);
    EXPECT_EQ(headers.err, "");
}

}  // namespace
