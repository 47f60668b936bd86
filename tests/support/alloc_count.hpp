// Counts a benchmark's allocations over a window: every C++ `operator new` (ours, the standard
// library's and asio's on our behalf), by calling function, and every C allocation (`malloc` and
// kin) by the library that called it: the LiveKit FFI core, PipeWire, libyuv (linked into our
// binaries), the C library itself.
//
// Link the `vantorel::alloc_count` object library into a benchmark executable built with exported
// symbols (ENABLE_EXPORTS): it replaces the process's allocation functions. Counting costs an
// atomic increment per allocation while on, and nothing when off.
#pragma once

#include <string>
#include <vector>

namespace alloccount {

struct Count {
  std::string where;  // a function (C++ allocations) or a library file name (C allocations)
  long count = 0;
};

struct Report {
  long cpp_total = 0;
  std::vector<Count> cpp_by_caller;  // most first
  long c_total = 0;
  std::vector<Count> c_by_library;  // most first
};

// Starts a window (the counts start from zero).
void start();
// Ends the window and names the callers (runs addr2line over the executable).
Report stop();

// The report as a Markdown table per kind, counts divided by `frames`, the `top` callers each.
void print(const Report& report, long frames, int top = 12);

}  // namespace alloccount
