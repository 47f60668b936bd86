/*
 * Replaces operator new and the malloc family for the whole process, so that allocations can be
 * counted by who asked for them, while glibc's allocator still does the work. start() clears the
 * tables, notes where each loaded object's code lies and turns the counting on. From then on a C++
 * allocation is booked under its return address and a C one under the object that address falls
 * in. stop() turns counting off, gives the addresses names and returns the report that print()
 * shows per frame. The booking runs inside the allocator, so it uses fixed arrays and atomics and
 * must not allocate.
 */
#include "support/alloc_count.hpp"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <sstream>

// glibc's own allocator, under the names it keeps for code that replaces the public ones.
extern "C" {
// The replacements forward to these; calling the public names instead would lead straight back
// into the replacements.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace alloccount {
namespace {

// Initialised at compile time, so allocations made before main, even before other static
// constructors, already read a valid false.
std::atomic<bool> counting{false};

// C++ allocations by return address: an open-addressed table that only grows while counting.
constexpr std::size_t CALLERS = 8192;
// Address 0 marks a free slot. Once claimed, a slot keeps its address until the next start(), so
// its count can be raised without a lock.
struct CallerSlot {
  std::atomic<std::uintptr_t> address{0};
  std::atomic<long> count{0};
};
std::array<CallerSlot, CALLERS> callers;
std::atomic<long> caller_overflow{0};

void count_caller(void* return_address) {
  const auto address = reinterpret_cast<std::uintptr_t>(return_address);
  // The multiplication mixes the address, and the shift by 51 keeps the top 13 of 64 bits. That
  // gives 0 to 8191, exactly the table's range.
  std::size_t i = (address * 0x9E3779B97F4A7C15ull >> 51) % CALLERS;
  // Tries the following slots in turn, wrapping from 8191 to 0, and visits each at most once.
  for (std::size_t probe = 0; probe < CALLERS; ++probe, i = (i + 1) % CALLERS) {
    std::uintptr_t seen = callers[i].address.load(std::memory_order_relaxed);
    // When another thread claims the slot first, the failed exchange stores that thread's address
    // in seen. The next test then either matches it or moves on. The strong form matters: a
    // spurious failure would pass over a free slot and could give one address two slots.
    if (seen == 0 && callers[i].address.compare_exchange_strong(seen, address)) seen = address;
    if (seen == address) {
      callers[i].count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Every slot belongs to another address. The allocation is still counted, just without a caller.
  caller_overflow.fetch_add(1, std::memory_order_relaxed);
}

// C allocations by the loaded object whose code called them, found from the objects' executable
// segments at start().
constexpr std::size_t OBJECTS = 128;
// The range includes begin and excludes end, so adjoining segments do not both claim an address.
struct Segment {
  std::uintptr_t begin, end;
  std::size_t object;
};
// Not atomic: filled by start() while counting is off, and only read while it is on.
std::array<Segment, 4 * OBJECTS> segments;
std::size_t segment_count = 0;
std::array<std::string, OBJECTS> object_names;
std::array<std::atomic<long>, OBJECTS + 1> object_counts;  // the last: not in any object

void count_library(void* return_address) {
  const auto address = reinterpret_cast<std::uintptr_t>(return_address);
  // Stands for "not found", and is the index of the extra counter at the end of object_counts.
  std::size_t object = OBJECTS;
  for (std::size_t i = 0; i < segment_count; ++i) {
    if (address >= segments[i].begin && address < segments[i].end) {
      object = segments[i].object;
      break;
    }
  }
  object_counts[object].fetch_add(1, std::memory_order_relaxed);
}

// Called by dl_iterate_phdr once for each loaded object, with data pointing at the number noted so
// far. A non-zero return ends the walk, which is how a full table stops it.
int note_object(dl_phdr_info* info, std::size_t, void* data) {
  auto& objects = *static_cast<std::size_t*>(data);
  if (objects == OBJECTS) return 1;
  const std::size_t object = objects++;
  const char* name = info->dlpi_name;
  // The main program is reported with an empty name.
  std::string file = (name && *name) ? name : "(the executable)";
  // Keeps the part after the last slash. Without a slash rfind gives npos, and npos + 1 is 0, so
  // the whole name stays.
  object_names[object] = file.substr(file.rfind('/') + 1);
  for (int i = 0; i < info->dlpi_phnum && segment_count < segments.size(); ++i) {
    const auto& header = info->dlpi_phdr[i];
    // Return addresses lie in code, so data segments are left out and the search stays short.
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    segments[segment_count++] = {begin, begin + header.p_memsz, object};
  }
  return 0;
}

// The function around each address in the executable, by addr2line (the outermost of any inlined
// frames); other objects' addresses by their exported symbol.
std::map<std::uintptr_t, std::string> name_callers(const std::vector<std::uintptr_t>& addresses) {
  std::map<std::uintptr_t, std::string> names;
  // Looks up this very function to learn the executable's load address, which separates its
  // callers from those in shared libraries.
  Dl_info self{};
  dladdr(reinterpret_cast<void*>(&name_callers), &self);
  const auto base = reinterpret_cast<std::uintptr_t>(self.dli_fbase);
  std::vector<std::uintptr_t> in_executable;
  for (auto address : addresses) {
    Dl_info info{};
    // A return address points just past the call. If the call ends its function, that is already
    // the next function, so one byte less is looked up.
    if (dladdr(reinterpret_cast<void*>(address - 1), &info) == 0) {
      names[address] = "(unknown)";
    } else if (info.dli_fbase == self.dli_fbase) {
      in_executable.push_back(address);
    } else {
      std::string file = info.dli_fname ? info.dli_fname : "?";
      names[address] = file.substr(file.rfind('/') + 1) + ": " +
                       (info.dli_sname ? info.dli_sname : "(no symbol)");
    }
  }
  if (in_executable.empty()) return names;
  // The process id keeps the lists of parallel runs apart. The command also names the executable
  // by that id, since /proc/self would mean addr2line itself.
  const std::string list = "/tmp/alloc-count-" + std::to_string(getpid());
  {
    std::FILE* out = std::fopen(list.c_str(), "w");
    if (out == nullptr) return names;
    // Takes off the load address, because addr2line expects addresses as the file has them. Loaded
    // at 0x1000, a return address of 0x1235 becomes 0x234.
    for (auto address : in_executable) std::fprintf(out, "0x%zx\n", address - 1 - base);
    std::fclose(out);
  }
  // -a starts each address's lines with the address; -i then prints a function line and a file
  // line for each inlined frame, the outermost last.
  std::FILE* in = popen(
      ("addr2line -a -f -i -C -e /proc/" + std::to_string(getpid()) + "/exe < " + list).c_str(),
      "r");
  if (in == nullptr) return names;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, in)) text.append(buffer, n);
  pclose(in);
  std::remove(list.c_str());
  std::istringstream lines(text);
  std::vector<std::string> block;
  std::size_t index = 0;
  // Names one address from its block of lines. With one inlined frame the block is address, inner
  // function, file, outer function, file, so the entry at 5 - 2 = 3 is the outer function. The
  // index counts address lines from 1, and is still 0 when the first one closes an empty block.
  auto finish = [&] {
    if (block.size() >= 3 && index > 0 && index <= in_executable.size()) {
      names[in_executable[index - 1]] = block[block.size() - 2];
    }
    block.clear();
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0x")) {
      finish();
      ++index;
    }
    block.push_back(line);
  }
  // No further address line follows the last block, so it is closed here.
  finish();
  return names;
}

std::vector<Count> most_first(std::map<std::string, long> counts) {
  std::vector<Count> out;
  for (auto& [where, count] : counts) out.push_back({where, count});
  std::sort(out.begin(), out.end(),
            [](const Count& a, const Count& b) { return a.count > b.count; });
  return out;
}

}  // namespace

void start() {
  // Switched off first, so that the tables are not being filled while they are cleared, and the
  // allocations for object names are not counted.
  counting = false;
  for (auto& slot : callers) {
    slot.address = 0;
    slot.count = 0;
  }
  caller_overflow = 0;
  segment_count = 0;
  std::size_t objects = 0;
  dl_iterate_phdr(note_object, &objects);
  for (auto& count : object_counts) count = 0;
  // Comes last, when the segment table is complete. An object loaded after this point is not in
  // it, and its calls count as outside any object.
  counting = true;
}

Report stop() {
  // Must come before the naming below, which allocates a good deal itself.
  counting = false;
  Report report;
  std::vector<std::uintptr_t> addresses;
  for (auto& slot : callers) {
    if (slot.address != 0) addresses.push_back(slot.address);
  }
  const auto names = name_callers(addresses);
  std::map<std::string, long> by_caller;
  for (auto& slot : callers) {
    if (slot.address == 0) continue;
    const auto name = names.find(slot.address);
    // Several call sites in one function have different addresses but the same name, and are added
    // up here. Addresses that could not be named share one entry.
    by_caller[name != names.end() ? name->second : "(unknown)"] += slot.count;
    report.cpp_total += slot.count;
  }
  if (caller_overflow > 0) by_caller["(table full)"] += caller_overflow;
  report.cpp_total += caller_overflow;
  report.cpp_by_caller = most_first(std::move(by_caller));
  std::map<std::string, long> by_library;
  // Runs one past the last object to take in the extra counter, which has no entry in
  // object_names.
  for (std::size_t i = 0; i <= OBJECTS; ++i) {
    if (object_counts[i] == 0) continue;
    by_library[i < OBJECTS ? object_names[i] : "(outside any object)"] += object_counts[i];
    report.c_total += object_counts[i];
  }
  report.c_by_library = most_first(std::move(by_library));
  return report;
}

void print(const Report& report, long frames, int top) {
  // Without frames the divisor is 1, and the columns show plain totals.
  const double n = frames > 0 ? double(frames) : 1.0;
  std::printf("\nC++ allocations (operator new): %ld over %ld frames, %.2f a frame\n\n",
              report.cpp_total, frames, double(report.cpp_total) / n);
  std::printf("| calling function | a frame |\n|---|---:|\n");
  int shown = 0;
  for (const auto& c : report.cpp_by_caller) {
    // Ends the table after top rows; a negative top never matches and prints them all. The totals
    // above it cover the omitted rows too.
    if (shown++ == top) break;
    std::printf("| `%s` | %.2f |\n", c.where.c_str(), double(c.count) / n);
  }
  std::printf("\nC allocations (malloc and kin): %ld over %ld frames, %.2f a frame\n\n",
              report.c_total, frames, double(report.c_total) / n);
  std::printf("| calling library | a frame |\n|---|---:|\n");
  shown = 0;
  for (const auto& c : report.c_by_library) {
    if (shown++ == top) break;
    std::printf("| %s | %.2f |\n", c.where.c_str(), double(c.count) / n);
  }
}

}  // namespace alloccount

// --- the replacements ---------------------------------------------------------------------------

namespace {

// The caller's address is passed in because it has to be read in operator new itself; read here,
// it could name operator new. Going straight to glibc also keeps C++ allocations out of the C
// counts. The memory is ordinary malloc memory, so the standard operator delete can free it.
void* cpp_allocate(std::size_t size, void* caller) {
  if (alloccount::counting.load(std::memory_order_relaxed)) alloccount::count_caller(caller);
  // operator new must return a usable pointer even for size 0, so one byte is requested.
  return __libc_malloc(size == 0 ? 1 : size);
}

void* cpp_allocate_aligned(std::size_t size, std::align_val_t alignment, void* caller) {
  if (alloccount::counting.load(std::memory_order_relaxed)) alloccount::count_caller(caller);
  return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

// Used by the throwing forms only; the nothrow forms hand the null pointer to their caller.
void* or_throw(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return or_throw(cpp_allocate(size, __builtin_return_address(0)));
}
void* operator new[](std::size_t size) {
  return or_throw(cpp_allocate(size, __builtin_return_address(0)));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return cpp_allocate(size, __builtin_return_address(0));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return cpp_allocate(size, __builtin_return_address(0));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return or_throw(cpp_allocate_aligned(size, alignment, __builtin_return_address(0)));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return or_throw(cpp_allocate_aligned(size, alignment, __builtin_return_address(0)));
}

extern "C" {

void* malloc(std::size_t size) {
  if (alloccount::counting.load(std::memory_order_relaxed)) {
    alloccount::count_library(__builtin_return_address(0));
  }
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  if (alloccount::counting.load(std::memory_order_relaxed)) {
    alloccount::count_library(__builtin_return_address(0));
  }
  return __libc_calloc(count, size);
}

// Each call counts as one allocation, even when the block is resized in place.
void* realloc(void* pointer, std::size_t size) {
  if (alloccount::counting.load(std::memory_order_relaxed)) {
    alloccount::count_library(__builtin_return_address(0));
  }
  return __libc_realloc(pointer, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  if (alloccount::counting.load(std::memory_order_relaxed)) {
    alloccount::count_library(__builtin_return_address(0));
  }
  return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  if (alloccount::counting.load(std::memory_order_relaxed)) {
    alloccount::count_library(__builtin_return_address(0));
  }
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alloccount::counting.load(std::memory_order_relaxed)) {
    alloccount::count_library(__builtin_return_address(0));
  }
  // The alignment must be a multiple of the pointer size and have a single bit set. With 8-byte
  // pointers 24 passes the first test, but 24 & 23 is 16, so it is refused. The call has been
  // counted by then.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  // Failure is told by the return value, and *out is left as it was.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
