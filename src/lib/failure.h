// The line on standard error that says why a run fails, in one form for both
// programs, whatever the run also writes on standard output.
#pragma once

#include <string>

// Writes "PROGRAM: NAME: REASON" and a newline on standard error, after
// flushing standard output (the line follows what it explains when both go to
// one terminal) and erasing the progress line. program is the name the program
// was started under (argv[0]); name is the user's file, as given.
void say_failure(const char* program, const std::string& name, const std::string& reason);

// As say_failure, for a message text that names the file within it ("invalid
// manifest file: m.json: block 2: ..."): the name moves to the front
// ("m.json: invalid manifest file: block 2: ...").
void say_failure_in(const char* program, const std::string& name, const std::string& text);
