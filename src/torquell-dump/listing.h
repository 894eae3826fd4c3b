// The listing of a container: every block and problem, as text or as one
// JSON object, on standard output.
#pragma once

#include "container.h"

#include <string>

// Lists and checks the container open in c, called name in messages: as one
// JSON object with json, without checking digests with headers_only. Returns
// k_exit_whole, k_exit_damaged when anything is wrong with it, or
// k_exit_trouble after saying why.
int list_container(const container& c, const std::string& name, bool json, bool headers_only);

// Appends text to *s in quotes, as the text listing shows a field: bytes
// outside printable ASCII, quotes and backslashes as \xHH, so that a
// terminal cannot be fooled.
void put_quoted(std::string* s, const std::string& text);
