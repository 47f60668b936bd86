/*
 * Keeps one registry of loggers by target, together with the filter and sinks they are set up
 * from. A filter is parsed from text into a default level and a list of target directives, and
 * each logger's level is looked up in it when the logger is made and again whenever the
 * configuration is replaced. Both paths hold the registry's mutex, so a new logger gets either the
 * old configuration or the new one, not a mix.
 */
#include "vcam/log/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace vcam::log {
namespace {

// Matches exactly, so "INFO" is unknown; the empty result lets the parser skip that directive and
// carry on.
std::optional<spdlog::level::level_enum> parse_level(std::string_view name) {
  static const std::pair<std::string_view, spdlog::level::level_enum> names[] = {
      {"trace", spdlog::level::trace},  {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},    {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"off", spdlog::level::off},
  };
  for (auto [text, level] : names) {
    if (name == text) return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The rest must begin with "::", so "livekit" covers "livekit::rtc" but not "livekit_api", which
// needs a directive of its own.
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct Registry {
  std::mutex mutex;
  Filter filter = Filter::parse(DEFAULT_FILTER);
  std::vector<spdlog::sink_ptr> sinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* instance = new Registry();  // outlives every static user of a logger
  return *instance;
}

spdlog::sink_ptr stderr_sink(Style style) {
  auto mode = style == Style::Always  ? spdlog::color_mode::always
              : style == Style::Never ? spdlog::color_mode::never
                                      : spdlog::color_mode::automatic;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  // The times are UTC, as the literal Z in the pattern claims. Only the level, between %^ and %$,
  // is coloured.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n] %v", spdlog::pattern_time_type::utc));
  return sink;
}

}  // namespace

Filter Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto directive = trim(text.substr(0, comma));
    // Moves past the directive before anything can `continue`; otherwise an empty one would loop
    // forever.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (directive.empty()) continue;
    auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // A later bare level replaces an earlier one: "info,debug" ends at debug.
      if (auto level = parse_level(directive)) filter.default_ = *level;
      continue;
    }
    auto target = trim(directive.substr(0, eq));
    if (auto level = parse_level(trim(directive.substr(eq + 1))); level && !target.empty()) {
      filter.targets_.emplace_back(std::string(target), *level);
    }
  }
  return filter;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  auto level = default_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [name, directive_level] : targets_) {
    // The longest covering name wins, wherever it stands in the list: with "a::b=debug,a=warn",
    // "a::b::c" gets debug. On equal length >= lets the later directive win.
    if (covers(name, target) && (!found || name.size() >= best)) {
      level = directive_level;
      best = name.size();
      found = true;
    }
  }
  return level;
}

void init_from_env() {
  const char* filter = std::getenv(std::string(FILTER_VARIABLE).c_str());
  const char* style_text = std::getenv(std::string(STYLE_VARIABLE).c_str());
  Style style = Style::Auto;
  if (style_text != nullptr) {
    std::string_view s = style_text;
    if (s == "always") style = Style::Always;
    if (s == "never") style = Style::Never;
  }
  // The default applies only when the variable is unset; a value that is set replaces it whole,
  // its "livekit" directives included.
  configure(Filter::parse(filter != nullptr ? filter : DEFAULT_FILTER), {stderr_sink(style)});
}

void configure(const Filter& filter, std::vector<spdlog::sink_ptr> sinks) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.filter = filter;
  reg.sinks = std::move(sinks);
  // Loggers already handed out are changed in place, so callers that kept a pointer follow the new
  // configuration.
  for (auto& [target, logger] : reg.loggers) {
    logger->sinks() = reg.sinks;
    logger->set_level(reg.filter.level_for(target));
  }
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second;
  // Reached when a logger is asked for before any sinks are configured. The fallback is stored, so
  // later loggers share it until `configure` replaces it.
  if (reg.sinks.empty()) reg.sinks.push_back(stderr_sink(Style::Auto));
  auto logger =
      std::make_shared<spdlog::logger>(std::string(target), reg.sinks.begin(), reg.sinks.end());
  logger->set_level(reg.filter.level_for(target));
  reg.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace vcam::log
