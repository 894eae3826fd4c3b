// The listing of a container: every block and problem, as text or as one
// JSON object, on standard output.
#pragma once

#include "container.h"

// Lists and checks the container open in c (g_json and g_headers_only tell
// how). Returns k_exit_whole, k_exit_damaged when anything is wrong with
// it, or k_exit_trouble after saying why.
int list_container(const container& c);
