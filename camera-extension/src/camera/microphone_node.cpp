/*
 * Asks the PipeWire server to create a node from a property list and keeps the proxy that stands
 * for it. The constructor builds the properties, sends the request and then listens for errors; no
 * audio passes through this code. A request that cannot be sent throws at once, while a later
 * refusal arrives in on_error.
 */
#include "camera/microphone_node.hpp"

#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vantorel/camera_contract.hpp>

#include "camera/stream_params.hpp"

namespace camera {

using namespace camera_contract;

const pw_proxy_events MicrophoneNode::EVENTS{
    .version = PW_VERSION_PROXY_EVENTS,
    .error = on_error,
};

MicrophoneNode::MicrophoneNode(pw_core* core) {
  const std::string name(MICROPHONE_NAME);
  const std::string rate = std::to_string(MICROPHONE_RATE);
  // Node latency is written as a fraction, samples over rate: a quantum of 256 at 48000 would read
  // "256/48000".
  const std::string latency = std::to_string(MICROPHONE_QUANTUM) + "/" + rate;
  pw_properties* props = pw_properties_new(
      "factory.name", "support.null-audio-sink", PW_KEY_MEDIA_CLASS, MICROPHONE_MEDIA_CLASS,
      PW_KEY_NODE_NAME, MICROPHONE_NODE_NAME, PW_KEY_NODE_DESCRIPTION, name.c_str(),
      PW_KEY_NODE_NICK, name.c_str(), PW_KEY_DEVICE_VENDOR_NAME, std::string(MANUFACTURER).c_str(),
      PW_KEY_DEVICE_PRODUCT_NAME, name.c_str(), PW_KEY_PRIORITY_SESSION, SESSION_PRIORITY,
      PW_KEY_NODE_LATENCY, latency.c_str(), "audio.position", "MONO", PW_KEY_AUDIO_RATE,
      rate.c_str(),
      // What comes in goes out as it is: no volume of the sink's own on the way.
      "monitor.passthrough", "true", nullptr);
  if (props == nullptr) {
    throw std::runtime_error(
        std::string("addStream failed: could not describe the microphone node: ") +
        std::strerror(errno));
  }
  proxy_ = static_cast<pw_proxy*>(pw_core_create_object(core, "adapter", PW_TYPE_INTERFACE_Node,
                                                        PW_VERSION_NODE, &props->dict, 0));
  // The request has already been sent with the dictionary's contents, so the properties are freed
  // here, ahead of the null check, which covers the failing path as well.
  pw_properties_free(props);
  if (proxy_ == nullptr) {
    throw std::runtime_error(
        std::string("addStream failed: could not publish the microphone node: ") +
        std::strerror(errno));
  }
  pw_proxy_add_listener(proxy_, &listener_, &EVENTS, this);
}

MicrophoneNode::~MicrophoneNode() {
  if (proxy_ != nullptr) {
    // Unhooked first, so that destroying the proxy cannot call back into this object.
    spa_hook_remove(&listener_);
    pw_proxy_destroy(proxy_);
  }
}

// Only logs: the proxy stays in place until the destructor. The text falls back to the error
// code's name when no message comes.
void MicrophoneNode::on_error(void*, int, int res, const char* message) {
  const std::string line = std::string(
                               "io.vantorel.desktop.camera: PipeWire refused the "
                               "microphone node: ") +
                           (message != nullptr ? message : spa_strerror(res));
  info(line.c_str());
}

}  // namespace camera
