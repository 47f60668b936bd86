/*
 * Turns the camera's picture settings into the pods PipeWire negotiates with, and reads the agreed
 * format back from one. A pod lives in its builder's storage, so that storage has to last until
 * the call using the pod returns.
 */
#include "camera/stream_params.hpp"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdio>

namespace camera {

// Size and rate are single values, not ranges, so a client can choose only between the formats
// offered.
const spa_pod* video_format(spa_pod_builder* b, std::uint32_t id, spa_video_format format) {
  spa_video_info_raw raw{};
  raw.format = format;
  raw.size.width = W;
  raw.size.height = H;
  raw.framerate.num = camera_contract::FRAMES_PER_SECOND;  // the inverse of FRAME_DURATION
  raw.framerate.denom = 1;
  return spa_format_video_raw_build(b, id, &raw);
}

void set_buffer_params(pw_stream* stream, BufferCount count, std::uint32_t size,
                       std::uint32_t stride) {
  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[2];
  // The data type is a mask with one bit for each kind of memory accepted, hence the shifts. The
  // single block means that I420's three planes share one piece of memory.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(count.preferred, count.least, count.most), SPA_PARAM_BUFFERS_blocks,
      SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  pw_stream_update_params(stream, params, 2);
}

// Type and subtype are checked first because the raw parser only suits raw video. The 0 for a
// failure is also SPA's unknown format, so it matches no real one.
std::uint32_t negotiated_format(const spa_pod* param) {
  std::uint32_t media_type = 0, media_subtype = 0;
  if (param == nullptr || spa_format_parse(param, &media_type, &media_subtype) < 0) return 0;
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return 0;
  spa_video_info_raw raw{};
  if (spa_format_video_raw_parse(param, &raw) < 0) return 0;
  return raw.format;
}

void info(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
}

}  // namespace camera
