// The verbose trace of a run; every function here prints only with -v
// (run.verbose, or verbose).
#pragma once

#include "format.h"
#include "run_settings.h"

#include <cstdint>

void mdprint(const uint8_t* digest);
void report_new_container(const run_settings& run, const image_header& h);
void report_input(bool verbose, uint32_t length, const uint8_t* peek, const uint8_t* digest);
// A block of either byte order: the offset is shown as the field holds it.
void report_block(bool verbose, const block_header& h, uint32_t size, bool big_endian);
