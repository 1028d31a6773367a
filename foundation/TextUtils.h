#pragma once
// Small text helpers shared across the system.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// printf into a string of any length.
std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A backslash before each of " % ' / : ; and \ (for the texts that have always used it).
std::string escape_string(std::string_view text);

// The escape for a value placed between single quotes in MariaDB SQL text: \0 \n \r \\ \'
// \" and \Z (0x1A). '%' is left alone: outside LIKE the server would keep "\%" as two
// characters. The connection must not run with NO_BACKSLASH_ESCAPES.
std::string escape_sql_string(std::string_view text);
// escape_sql_string's text appended to *out.
void append_escaped_sql(std::string* out, std::string_view text);

// Lower-cases the first n characters in place, or the whole zero-terminated text when n is
// 0; returns the number changed.
int to_lower(char* buffer, size_t n);

// Every two hex characters become one byte; other characters count as 0, an odd last one
// is ignored. Returns the number of bytes written.
size_t hex_decode(const char* text, size_t length, uint8_t* out);

// A new[]-allocated copy with its terminating zero.
char* string_to_chars(const std::string& s);
