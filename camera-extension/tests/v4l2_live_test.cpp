// "Vantorel Camera" for programs that read V4L2 devices, through PipeWire's V4L2 layer (pw-v4l2,
// an LD_PRELOAD library that answers /dev/videoN from PipeWire nodes). ffmpeg opens /dev/video0,
// which need not exist; GStreamer's v4l2src first checks that the path is a character device, and
// runs as the README starts such programs (support/v4l2_layer.hpp). PIPEWIRE_V4L2_TARGET names the
// camera by its serial, or the layer takes the first video node of the graph.
#include "camera_live.hpp"
#include "support/v4l2_layer.hpp"

namespace camlive {
namespace {

// Command lines of V4L2 programs that read `count` BGRA pictures of /dev/video0 into `file`.
std::vector<std::string> ffmpeg_reads(int count, const std::string& file) {
  return {"pw-v4l2",
          "ffmpeg",
          "-loglevel",
          "error",
          "-f",
          "v4l2",
          "-input_format",
          "bgra",
          "-i",
          "/dev/video0",
          "-frames:v",
          std::to_string(count),
          "-f",
          "rawvideo",
          "-y",
          file};
}
std::vector<std::string> v4l2src_reads(int count, const std::string& file) {
  return testproc::with_vantorel_camera({"gst-launch-1.0", "-q", "v4l2src", "device=/dev/video0",
                                         "num-buffers=" + std::to_string(count), "!",
                                         "video/x-raw,format=BGRA,width=1280,height=720", "!",
                                         "filesink", "location=" + file});
}

// One program after another, as a user tries a call app, closes it and opens another: each reads
// the placeholder. PipeWire 0.3's layer leaves with the buffers the program had queued, and the
// next program, linked to the camera's remaining buffers, got no picture at all.
TEST_F(Camera, V4l2ProgramsReadItThroughPipeWiresLayerOneAfterAnother) {
  start_daemon();
  const auto camera = await_node(cam::OUTPUT_NODE_NAME);
  ASSERT_FALSE(camera.is_null());
  const auto serial = camera["info"]["props"]["object.serial"].get<std::int64_t>();
  const std::string target = "PIPEWIRE_V4L2_TARGET=" + std::to_string(serial);
  const struct {
    const char* name;
    std::vector<std::string> (*reads)(int, const std::string&);
  } programs[] = {{"ffmpeg", ffmpeg_reads},
                  {"ffmpeg again", ffmpeg_reads},
                  {"v4l2src", v4l2src_reads},
                  {"v4l2src again", v4l2src_reads}};
  for (const auto& program : programs) {
    SCOPED_TRACE(program.name);
    const auto file = (env.dir() / "v4l2.raw").string();
    testproc::Process client(program.reads(3, file), file + ".log", {target});
    ASSERT_EQ(client.wait_exit(20s), 0) << "no pictures within 20 s\n" << client.output();
    std::ifstream in(file, std::ios::binary);
    Frame frame{"BGRA", std::vector<std::uint8_t>(BGRA_FRAME)};
    std::size_t frames = 0;
    while (in.read(reinterpret_cast<char*>(frame.bytes.data()), std::streamsize(BGRA_FRAME))) {
      ++frames;
    }
    ASSERT_EQ(frames, 3u);
    EXPECT_TRUE(shows_placeholder(frame));
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace camlive
