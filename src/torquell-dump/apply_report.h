// What -a says: the plan, a line per block, before anything is written, and
// the result; or both as one JSON object at the end (-j).
#pragma once

#include "apply_plan.h"

#include <string>

// How the run ended.
enum apply_result { result_applied, result_dry_run, result_damaged, result_refused, result_failed };

struct report_context {
    std::string container;  // as given
    std::string devices;
    bool dry_run = false;
    bool json = false;  // the plan and result go out as JSON: the text summary is left out
};

// The text plan: the container's problems, then a line per block with its
// action, on standard output.
void print_plan(const apply_plan& p);

// The end of a report: the summary on standard output (but with c.json),
// or, for a run that wrote nothing or failed, on standard error with what
// became of each block. For result_failed, failure names the file that
// failed, and why.
void print_result(const report_context& c, const apply_plan& p, apply_result r, const std::string& failure,
                  const std::string& why);

// The plan and the result as one JSON object on standard output.
void print_json(const report_context& c, const apply_plan& p, apply_result r, const std::string& error);
