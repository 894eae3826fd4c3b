// Text in the JSON that torquell-dump writes: whether bytes are well-formed
// UTF-8, and a string written as JSON wants it.
#pragma once

#include <cstddef>
#include <string>

// Length of the well-formed UTF-8 sequence at p (n bytes left), or 0.
size_t utf8_len(const unsigned char* p, size_t n);

// True when every byte of text belongs to a well-formed UTF-8 sequence.
bool is_utf8(const std::string& text);

// Appends text to *s as a JSON string; a byte that does not start
// well-formed UTF-8 becomes U+FFFD.
void put_json_string(std::string* s, const std::string& text);
