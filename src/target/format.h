// How the target families format what they report: printf into a string
// (status lines), a version as the operator reads it, and one item of the
// row-write trace.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// printf into a std::string (texts of up to 255 characters).
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A version in thousandths as the operator sees it: "%0.1f" of the value
// divided by 1000 in single precision (2500 gives "2.5").
std::string VersionText(uint16_t thousandths);

// Writes one trace item and flushes it at once, so a trace survives a crash
// or a pulled cable. Does nothing without a trace file.
void Trace(std::FILE* trace, const char* text);
