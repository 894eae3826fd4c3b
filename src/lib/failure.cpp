// The line on standard error that says why a run fails.
#include "failure.h"

#include "progress.h"

#include <cstdio>

void say_failure(const char* program, const std::string& name, const std::string& reason)
{
    fflush(stdout);
    progress_clear();
    fprintf(stderr, "%s: %s: %s\n", program, name.c_str(), reason.c_str());
}

void say_failure_in(const char* program, const std::string& name, const std::string& text)
{
    // The ": " on both sides of inner keeps a.json from matching within data.json.
    const std::string lead = name + ": ", inner = ": " + lead;
    // A leading name is cut, since say_failure prints it again.
    if (text.compare(0, lead.size(), lead) == 0) {
        say_failure(program, name, text.substr(lead.size()));
        return;
    }
    const size_t at = text.find(inner);
    // Only the first mention goes: "bad: m.json: block 2" becomes "bad: block 2"; without one,
    // text stays whole.
    say_failure(program, name,
                at == std::string::npos ? text : text.substr(0, at) + ": " + text.substr(at + inner.size()));
}
