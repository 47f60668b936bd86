// The library's log records, forwarded to our logs under their own targets. A batch is read in
// place: its texts are views into the event's bytes, never copies.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <limits>
#include <string_view>

#include "livekit/ffi.hpp"
#include "vcam/log/log.hpp"

namespace lk {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

spdlog::level::level_enum level_of(int level) {
  switch (level) {
    case proto::LogLevel::LOG_ERROR:
      return spdlog::level::err;
    case proto::LogLevel::LOG_WARN:
      return spdlog::level::warn;
    case proto::LogLevel::LOG_INFO:
      return spdlog::level::info;
    case proto::LogLevel::LOG_DEBUG:
      return spdlog::level::debug;
    default:
      return spdlog::level::trace;
  }
}

// One of the library's records, under its own target ("livekit::rtc_engine", "libwebrtc", …), so
// that the filter's directives for the library's targets apply to it.
void log_record(int level, std::string_view target, std::string_view message) {
  const auto spd_level = level_of(level);
  auto logger = vcam::log::get(target.empty() ? LOG_TARGET : target);
  if (logger->should_log(spd_level)) logger->log(spd_level, "{}", message);
}

constexpr std::uint32_t tag(int field, WireFormatLite::WireType type) {
  return WireFormatLite::MakeTag(field, type);
}

// A length-delimited field's bytes, seen where they lie in the stream's array.
bool view_of(CodedInputStream& in, std::string_view& out) {
  std::uint32_t length = 0;
  if (!in.ReadVarint32(&length)) return false;
  const void* data = nullptr;
  int available = 0;
  if (length == 0) {
    out = {};
    return true;
  }
  if (!in.GetDirectBufferPointer(&data, &available) || std::uint32_t(available) < length) {
    return false;
  }
  out = {static_cast<const char*>(data), length};
  return in.Skip(static_cast<int>(length));
}

// The fields of one record (within the stream's current limit) that are shown: level, target and
// message; false if it is malformed.
bool read_record(CodedInputStream& in, std::uint64_t& level, std::string_view& target,
                 std::string_view& message) {
  constexpr int LEVEL = 1, TARGET = 2, MESSAGE = 6;
  for (;;) {
    const std::uint32_t t = in.ReadTag();
    if (t == 0) return in.BytesUntilLimit() == 0;
    bool readable = true;
    if (t == tag(LEVEL, WireFormatLite::WIRETYPE_VARINT)) {
      readable = in.ReadVarint64(&level);
    } else if (t == tag(TARGET, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      readable = view_of(in, target);
    } else if (t == tag(MESSAGE, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      readable = view_of(in, message);
    } else {
      readable = WireFormatLite::SkipField(&in, t);
    }
    if (!readable) return false;
  }
}

}  // namespace

bool FfiClient::forward_log_batch(std::span<const std::uint8_t> bytes) {
  // An event that is a log batch holds exactly one field: the batch (FfiEvent.logs, number 18).
  constexpr int LOGS = 18, RECORDS = 1;
  if (bytes.size() > std::size_t(std::numeric_limits<int>::max())) return false;
  CodedInputStream event(bytes.data(), static_cast<int>(bytes.size()));
  std::uint32_t batch_length = 0;
  if (event.ReadTag() != tag(LOGS, WireFormatLite::WIRETYPE_LENGTH_DELIMITED) ||
      !event.ReadVarint32(&batch_length) ||
      std::size_t(event.CurrentPosition()) + batch_length != bytes.size()) {
    return false;
  }
  const auto batch = event.PushLimit(static_cast<int>(batch_length));
  bool readable = true;
  while (readable) {
    const std::uint32_t t = event.ReadTag();
    if (t == 0) {
      readable = event.BytesUntilLimit() == 0;
      break;
    }
    if (t != tag(RECORDS, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      readable = WireFormatLite::SkipField(&event, t);
      continue;
    }
    std::uint32_t record_length = 0;
    if (!event.ReadVarint32(&record_length) ||
        record_length > std::uint32_t(event.BytesUntilLimit())) {
      readable = false;
      break;
    }
    const auto record = event.PushLimit(static_cast<int>(record_length));
    std::uint64_t level = proto::LogLevel::LOG_ERROR;  // the enum's default
    std::string_view target, message;
    readable = read_record(event, level, target, message);
    event.PopLimit(record);
    if (readable) log_record(static_cast<int>(level), target, message);
  }
  event.PopLimit(batch);
  if (!readable) {
    vcam::log::get(LOG_TARGET)->warn("livekit: unreadable log records from the library");
  }
  return true;
}

void FfiClient::forward_logs(const proto::LogBatch& batch) {
  for (const auto& record : batch.records()) {
    log_record(record.level(), record.target(), record.message());
  }
}

}  // namespace lk
