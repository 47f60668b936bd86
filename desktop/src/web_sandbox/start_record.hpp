// Whether the web view runs with its sandbox in this start, and the record that catches what no
// probe foresees.
//
// A start that runs with the sandbox is recorded ("trying <version>") just before the web engine
// starts, and the record is removed once the first page has been drawn, or when the app ends in
// order. A record still there at the next start means the last sandboxed start died before it drew
// a page: that start and every later one of the same version run without the sandbox ("failed
// <version>"). A new version (an update) tries the sandbox again, and so does the user's own
// request (`--allow-sandbox`), which removes the record.
//
// The record is one line in `<config_home>/io.vantorel.desktop/web-sandbox`. A file that cannot be
// read, or reads as anything else, counts as no record.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vcam/expected.hpp"
#include "web_sandbox/probe.hpp"

namespace desktop::web_sandbox {

// Why the web view runs without its sandbox.
enum class Reason {
  None,               // it runs with it
  Root,               // the engine refuses its sandbox to root (containers, CI)
  NamespaceRefused,   // Probe::NamespaceRefused
  NoPrivilegeInside,  // Probe::NoPrivilegeInside
  ProbeFailed,        // Probe::Failed
  LastStartDied,      // the record above
};

struct StartRecord {
  enum class State { Trying, Failed };
  State state = State::Trying;
  std::string version;

  friend bool operator==(const StartRecord&, const StartRecord&) = default;
};

struct Decision {
  bool sandboxed = true;
  Reason reason = Reason::None;
  std::string detail;  // the probe's, where it decided
  // What the record must say from now on: unchanged when `keep_record`, else `record` (nothing:
  // removed).
  bool keep_record = true;
  std::optional<StartRecord> record;
};

// Decides for a start of `version`. `probe` runs only when the record leaves the question open.
[[nodiscard]] Decision decide(bool root, const std::optional<StartRecord>& record,
                              const std::string& version,
                              const std::function<ProbeResult()>& probe);

// "this system refuses user namespaces": the reason as the log line and the notice give it.
[[nodiscard]] std::string reason_text(Reason reason);
// "the web view runs without its sandbox: this system refuses user namespaces"
[[nodiscard]] std::string log_line(const Decision& decision);

[[nodiscard]] std::filesystem::path record_path(const std::filesystem::path& config_home,
                                                const std::string& identifier);
[[nodiscard]] std::optional<StartRecord> read_record(const std::filesystem::path& path);
// Replaces the record (through a new file renamed over it), or removes it for nothing.
[[nodiscard]] vcam::Expected<> write_record(const std::filesystem::path& path,
                                            const std::optional<StartRecord>& record);

// One start's part in the record, kept by the app (UI thread). Without the sandbox it writes
// nothing but what `settle` writes. With it: `engine_starting` writes "trying", just before the
// first profile; the first `page_drawn` removes it; `ended_in_order` removes it too, unless a
// renderer ended abnormally before the first page was drawn (then the next start goes without the
// sandbox).
class SandboxedStart {
 public:
  SandboxedStart(Decision decision, std::filesystem::path record, std::string version);

  [[nodiscard]] const Decision& decision() const { return decision_; }
  [[nodiscard]] bool sandboxed() const { return decision_.sandboxed; }
  // Writes what the decision changed in the record; only in the one instance that goes on (a
  // second launch must not judge the first one's start).
  void settle();
  void engine_starting();
  void page_drawn();
  void renderer_failed();
  void ended_in_order();

 private:
  Decision decision_;
  std::filesystem::path record_;
  std::string version_;
  bool recorded_ = false;
  bool drawn_ = false;
  bool renderer_failed_ = false;
};

}  // namespace desktop::web_sandbox
