// The plan and result of -a, as text or as JSON; see apply_report.h.
#include "apply_report.h"

#include "failure.h"
#include "json_text.h"
#include "listing.h"
#include "progress.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* action_name(block_action a)
{
    return a == action_write ? "write" : a == action_skip ? "skip" : "refused";
}

// Null for a target of unknown kind, such as one no block is to be written to, which is never
// looked at; the JSON then shows null.
const char* kind_name(target_kind k)
{
    return k == kind_block ? "block" : k == kind_file ? "file" : nullptr;
}

// Null for outcome_none, so a dry run or a skipped block gives "written": null in the JSON.
const char* outcome_name(block_outcome o)
{
    switch (o) {
    case outcome_none: return nullptr;
    case outcome_not_started: return "not started";
    case outcome_cut_short: return "cut short";
    case outcome_whole: return "whole";
    case outcome_mismatch: return "not as checked";
    }
    // Reached only by a value outside the enumerators: with no default case, a compiler can warn
    // when a new outcome lacks its name here.
    return nullptr;
}

std::string count_of(size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

size_t count_action(const apply_plan& p, block_action a)
{
    // The comparison adds 1 or 0 for each block.
    size_t n = 0;
    for (const auto& b : p.blocks)
        n += b.action == a;
    return n;
}

// "block 1", "blocks 2, 5": the blocks whose outcome is o; empty for none.
std::string blocks_with(const apply_plan& p, block_outcome o)
{
    // Skipped and refused blocks are left out, whatever their outcome says.
    std::vector<uint64_t> list;
    for (const auto& b : p.blocks)
        if (b.action == action_write && b.outcome == o)
            list.push_back(b.index);
    std::string s = list.size() == 1 ? "block " : "blocks ";
    for (size_t i = 0; i < list.size(); ++i)
        s += (i ? ", " : "") + std::to_string(list[i]);
    // The empty string tells print_result to leave this outcome's heading out.
    return list.empty() ? "" : s;
}

void put_json_or_null(std::string* s, const char* text)
{
    if (text)
        put_json_string(s, text);
    else
        *s += "null";
}

std::string json_block(const apply_plan& p, const apply_block& b)
{
    std::string s = "    {\"index\": " + std::to_string(b.index) + ", \"devname\": ";
    put_json_string(&s, stored_devname(b));
    s += ", \"target\": ";
    // A block whose name was refused has no target, and SIZE_MAX must not index the targets. A
    // block skipped by --only can still have one, so its path is shown though its kind may be
    // null.
    const apply_target* t = b.target == SIZE_MAX ? nullptr : &p.targets[b.target];
    put_json_or_null(&s, t ? t->path.c_str() : nullptr);
    s += ", \"kind\": ";
    put_json_or_null(&s, t ? kind_name(t->kind) : nullptr);
    s += ", \"offset\": " + std::to_string(b.offset) + ", \"size\": " + std::to_string(b.size) + ", \"action\": \"" +
         action_name(b.action) + "\", \"reason\": ";
    put_json_or_null(&s, b.reason.empty() ? nullptr : b.reason.c_str());
    s += ", \"written\": ";
    put_json_or_null(&s, outcome_name(b.outcome));
    return s + "}";
}

const char* result_name(apply_result r)
{
    switch (r) {
    case result_applied: return "applied";
    case result_dry_run: return "dry run";
    case result_damaged: return "damaged";
    case result_refused: return "refused";
    case result_failed: return "failed";
    }
    return "failed";
}

}  // namespace

// Run plan_targets first: a block still marked action_write is looked up in targets without a
// check, which holds only once blocks with no usable name have been refused or skipped.
void print_plan(const apply_plan& p)
{
    for (const auto& m : p.problems)
        printf("problem: %s\n", m.c_str());
    for (const auto& b : p.blocks) {
        std::string line = "block " + std::to_string(b.index) + " ";
        put_quoted(&line, stored_devname(b));
        line += ": ";
        line += action_name(b.action);
        if (b.action == action_write) {
            const apply_target& t = p.targets[b.target];
            // Two names are enough here, because a target of any other kind has a refusal and
            // check_fits has already refused its blocks.
            line += " " + count_of(b.size, "byte", "bytes") + " at " + std::to_string(b.offset) + " of " + t.path +
                    (t.kind == kind_block ? " (block device)" : " (file)");
        } else {
            line += ": " + b.reason;
        }
        printf("%s\n", line.c_str());
    }
}

void print_result(const report_context& c, const apply_plan& p, apply_result r, const std::string& failure,
                  const std::string& why)
{
    // Progress is ended before any line of the summary goes out.
    progress_finish();
    // With JSON, standard output must hold just the one object, so the summaries printed there are
    // dropped; the failure messages below are still given.
    if (c.json && (r == result_applied || r == result_dry_run))
        return;
    // Counts both the blocks --only left out and those skip_unchanged found already in place.
    const size_t skipped = count_action(p, action_skip);
    const std::string skip = ", " + std::to_string(skipped) + " skipped";
    switch (r) {
    case result_applied:
        printf("applied: %s written%s\n", count_of(count_action(p, action_write), "block", "blocks").c_str(),
               skip.c_str());
        return;
    case result_dry_run:
        printf("dry run: %s to write%s; nothing written\n",
               count_of(count_action(p, action_write), "block", "blocks").c_str(), skip.c_str());
        return;
    case result_damaged: say_failure(program_invocation_name, c.container, "damaged; nothing written"); return;
    case result_refused:
        say_failure(program_invocation_name, c.container,
                    count_of(count_action(p, action_refused), "block", "blocks") + " refused; nothing written");
        return;
    // Only a failed run goes on to the account of each block; the other results have returned.
    case result_failed: break;
    }
    say_failure(program_invocation_name, failure, why);
    std::string told;
    // The two arrays are read by the same index, so their order must match. With block 1 whole,
    // block 2 cut short and blocks 3 and 4 not started, the line reads "written whole: block 1;
    // cut short: block 2; never started: blocks 3, 4".
    const block_outcome order[] = {outcome_whole, outcome_mismatch, outcome_cut_short, outcome_not_started};
    const char* names[] = {"written whole", "written, not as checked", "cut short", "never started"};
    for (size_t i = 0; i < 4; ++i) {
        const std::string list = blocks_with(p, order[i]);
        if (!list.empty())
            told += (told.empty() ? "" : "; ") + std::string(names[i]) + ": " + list;
    }
    fprintf(stderr, "%s: %s\n", program_invocation_name, told.c_str());
}

void print_json(const report_context& c, const apply_plan& p, apply_result r, const std::string& error)
{
    progress_finish();
    std::string s = "{\n  \"format\": 1,\n  \"container\": ";
    put_json_string(&s, c.container);
    s += ",\n  \"devices\": ";
    put_json_string(&s, c.devices);
    s += std::string(",\n  \"dry_run\": ") + (c.dry_run ? "true" : "false") + ",\n  \"blocks\": [";
    // A block at a time, so that memory holds one record, not the listing.
    for (size_t i = 0; i < p.blocks.size(); ++i) {
        // The separator goes before each record, so none trails the last. The first write also
        // carries the opening fields still held in s.
        s += (i ? ",\n" : "\n") + json_block(p, p.blocks[i]);
        fwrite(s.data(), 1, s.size(), stdout);
        s.clear();
    }
    // With no blocks nothing has been flushed yet: s still holds the opening fields, and the array
    // closes on the same line as [].
    s += p.blocks.empty() ? "],\n  \"problems\": [" : "\n  ],\n  \"problems\": [";
    for (size_t i = 0; i < p.problems.size(); ++i) {
        s += i ? ",\n    " : "\n    ";
        put_json_string(&s, p.problems[i]);
    }
    s += p.problems.empty() ? "],\n  \"result\": \"" : "\n  ],\n  \"result\": \"";
    s += std::string(result_name(r)) + "\",\n  \"error\": ";
    // An empty error means there is none and is written as null, not as an empty string.
    put_json_or_null(&s, error.empty() ? nullptr : error.c_str());
    s += "\n}\n";
    fwrite(s.data(), 1, s.size(), stdout);
}
