/*
 * Reads the updater's test overrides from the environment, or returns plain defaults when they are
 * not honoured. Malformed timing is dropped as a whole and without a message.
 */
#include "update/dev_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "app/log_targets.hpp"
#include "vcam/log/log.hpp"

namespace desktop::update {
namespace {

// The code below reads these by index, so their order matters.
constexpr const char* NAMES[] = {"VANTOREL_UPDATE_ENDPOINT", "VANTOREL_UPDATE_CA_FILE",
                                 "VANTOREL_UPDATE_TIMING"};

UpdateTiming parse_timing(const char* text) {
  if (text == nullptr) return {};
  // Three to five whole numbers of seconds, separated by commas; anything else keeps the defaults.
  std::vector<long> values;
  // "5,60,10" ends exactly at the end of the text and is accepted. "5,60," fails on the missing
  // number, and "5,60,10s" stops before the end; both keep the defaults, as does a number too
  // large for long.
  std::istringstream in(text);
  for (long value = 0; in >> value;) {
    values.push_back(value);
    if (in.eof() || in.get() != ',') break;
  }
  const bool whole = in.eof() && !in.fail();
  // The first delay may be 0; the later values must be positive.
  if (!whole || values.size() < 3 || values.size() > 5 || values[0] < 0 ||
      std::any_of(values.begin() + 1, values.end(), [](long v) { return v <= 0; })) {
    return {};
  }
  UpdateTiming timing;
  std::chrono::seconds* fields[] = {&timing.first, &timing.interval, &timing.busy_retest,
                                    &timing.health_wait, &timing.stall_limit};
  // Fields without a value keep their defaults: "5,60,10" leaves health_wait at 30 and stall_limit
  // at 20.
  for (std::size_t i = 0; i < values.size(); ++i) *fields[i] = std::chrono::seconds(values[i]);
  return timing;
}

}  // namespace

DevSettings read_dev_settings(bool honoured) {
  if (!honoured) {
    const bool any = std::any_of(std::begin(NAMES), std::end(NAMES),
                                 [](const char* name) { return std::getenv(name) != nullptr; });
    // Shared by all calls, so repeated reads warn once per process.
    static std::once_flag said;
    if (any) {
      std::call_once(said, [] {
        vcam::log::get(log_target::UPDATER)
            ->warn(
                "VANTOREL_UPDATE_ENDPOINT, VANTOREL_UPDATE_CA_FILE and VANTOREL_UPDATE_TIMING "
                "are ignored: they are for builds made for tests");
      });
    }
    return {};
  }
  DevSettings settings;
  if (const char* endpoint = std::getenv(NAMES[0]); endpoint != nullptr && *endpoint != '\0') {
    settings.endpoint = endpoint;
  }
  if (const char* ca = std::getenv(NAMES[1])) settings.ca_file = ca;
  settings.timing = parse_timing(std::getenv(NAMES[2]));
  return settings;
}

}  // namespace desktop::update
