/*
 * Turns the root flag, the stored record and the probe's answer into one decision, then keeps the
 * record in step with how far the start gets. What `read_record` finds goes into `decide`, and
 * `SandboxedStart` holds the result with three flags: "trying" is on disk, a page was drawn, a
 * renderer failed before that. `settle` has to run before `engine_starting`: it may remove an old
 * record, and would otherwise take the fresh "trying" line with it. A "trying" line that survives
 * is what the next `decide` reads as a death.
 */
#include "web_sandbox/start_record.hpp"

#include <fstream>
#include <sstream>

namespace desktop::web_sandbox {

namespace fs = std::filesystem;

Decision decide(bool root, const std::optional<StartRecord>& record, const std::string& version,
                const std::function<ProbeResult()>& probe) {
  if (root) return {.sandboxed = false, .reason = Reason::Root};
  if (record && record->version == version) {
    // The last start of this version with the sandbox died before its first page.
    Decision decision{.sandboxed = false, .reason = Reason::LastStartDied};
    // With version 1.2 and "trying 1.2" on disk, the decision carries "failed 1.2" for `settle` to
    // write. A record that says "failed 1.2" already is kept as it stands.
    if (record->state == StartRecord::State::Trying) {
      decision.keep_record = false;
      decision.record = StartRecord{StartRecord::State::Failed, version};
    }
    return decision;
  }
  const auto probed = probe();
  // A record of another version is over: this one decides afresh.
  Decision decision{.keep_record = !record.has_value()};
  switch (probed.outcome) {
    case Probe::Available:
      return decision;
    case Probe::NamespaceRefused:
      decision.reason = Reason::NamespaceRefused;
      break;
    case Probe::NoPrivilegeInside:
      decision.reason = Reason::NoPrivilegeInside;
      break;
    case Probe::Failed:
      decision.reason = Reason::ProbeFailed;
      break;
  }
  // The three refusals end here. A record of another version is still removed, because
  // `keep_record` was set before the switch.
  decision.sandboxed = false;
  decision.detail = probed.detail;
  return decision;
}

std::string reason_text(Reason reason) {
  switch (reason) {
    case Reason::None:
      return "it runs with it";
    case Reason::Root:
      return "Vantorel runs as root";
    case Reason::NamespaceRefused:
      return "this system refuses user namespaces";
    case Reason::NoPrivilegeInside:
      return "this system gives user namespaces no privileges";
    case Reason::ProbeFailed:
      return "the check for user namespaces failed";
    case Reason::LastStartDied:
      return "its last start with the sandbox ended before the page was drawn";
  }
  return "?";
}

std::string log_line(const Decision& decision) {
  if (decision.sandboxed) return "the web view runs with its sandbox";
  auto line = "the web view runs without its sandbox: " + reason_text(decision.reason);
  if (!decision.detail.empty()) line += " (" + decision.detail + ")";
  return line;
}

fs::path record_path(const fs::path& config_home, const std::string& identifier) {
  return config_home / identifier / "web-sandbox";
}

std::optional<StartRecord> read_record(const fs::path& path) {
  std::ifstream in(path);
  std::string state, version, rest;
  // Exactly two words count: a missing file, a lone "trying" or a third word gives no record, so a
  // version must not contain a space.
  if (!(in >> state >> version) || (in >> rest)) return std::nullopt;
  if (state == "trying") return StartRecord{StartRecord::State::Trying, version};
  if (state == "failed") return StartRecord{StartRecord::State::Failed, version};
  return std::nullopt;
}

vcam::Expected<> write_record(const fs::path& path, const std::optional<StartRecord>& record) {
  std::error_code error;
  if (!record) {
    fs::remove(path, error);
    if (error) return vcam::fail("could not remove " + path.string() + ": " + error.message());
    return {};
  }
  fs::create_directories(path.parent_path(), error);
  const auto fresh = path.string() + ".new";
  {
    std::ofstream out(fresh, std::ios::trunc);
    out << (record->state == StartRecord::State::Trying ? "trying " : "failed ") << record->version
        << "\n";
    // Also catches a file that could not be opened, since the stream keeps its failed state. The
    // block then closes the file before it is renamed.
    if (!out.flush()) return vcam::fail("could not write " + fresh);
  }
  fs::rename(fresh, path, error);
  if (error) return vcam::fail("could not write " + path.string() + ": " + error.message());
  return {};
}

SandboxedStart::SandboxedStart(Decision decision, fs::path record, std::string version)
    : decision_(std::move(decision)), record_(std::move(record)), version_(std::move(version)) {}

void SandboxedStart::settle() {
  if (!decision_.keep_record) (void)write_record(record_, decision_.record);
  // A second call writes nothing, so it cannot undo a "trying" line written in between.
  decision_.keep_record = true;
}

void SandboxedStart::engine_starting() {
  if (!decision_.sandboxed || recorded_) return;
  recorded_ = write_record(record_, StartRecord{StartRecord::State::Trying, version_}).has_value();
}

void SandboxedStart::page_drawn() {
  if (drawn_ || renderer_failed_) return;
  drawn_ = true;
  // When the removal fails, `recorded_` stays true and `ended_in_order` tries once more.
  if (recorded_) recorded_ = !write_record(record_, std::nullopt).has_value();
}

void SandboxedStart::renderer_failed() {
  if (!drawn_) renderer_failed_ = true;
}

void SandboxedStart::ended_in_order() {
  if (recorded_ && !renderer_failed_) recorded_ = !write_record(record_, std::nullopt).has_value();
}

}  // namespace desktop::web_sandbox
