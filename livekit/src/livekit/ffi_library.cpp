#include <dlfcn.h>
#include <link.h>

#include <cstddef>

#include "livekit/ffi.hpp"

namespace lk {

namespace {

// The program's own library search path (its run path first). dlopen looks a bare name up through
// the run path of the object that calls it, which is not always the program: a sanitizer's
// interceptor, for one, calls it from its own library.
std::vector<std::string> program_search_path() {
  std::vector<std::string> dirs;
  void* self = dlopen(nullptr, RTLD_NOW);
  Dl_serinfo size;
  if (self == nullptr || dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0) return dirs;
  std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
  auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
  if (dlinfo(self, RTLD_DI_SERINFOSIZE, info) != 0 || dlinfo(self, RTLD_DI_SERINFO, info) != 0) {
    return dirs;
  }
  for (unsigned i = 0; i < info->dls_cnt; ++i) dirs.emplace_back(info->dls_serpath[i].dls_name);
  return dirs;
}

void* open_library(const std::string& path) {
  if (path.find('/') == std::string::npos) {
    for (const auto& dir : program_search_path()) {
      if (void* library = dlopen((dir + "/" + path).c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
    }
  }
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

vcam::Expected<std::shared_ptr<const FfiApi>> FfiApi::load(const std::string& path) {
  void* library = open_library(path);
  if (library == nullptr) {
    const char* why = dlerror();
    return vcam::fail("could not load the LiveKit client library " + path + ": " +
                      (why != nullptr ? why : "unknown error"));
  }
  auto api = std::make_shared<FfiApi>();
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(library, name));
    return fn != nullptr;
  };
  for (auto [ok, name] :
       {std::pair{bind(api->initialize, "livekit_ffi_initialize"), "livekit_ffi_initialize"},
        {bind(api->request, "livekit_ffi_request"), "livekit_ffi_request"},
        {bind(api->drop_handle, "livekit_ffi_drop_handle"), "livekit_ffi_drop_handle"},
        {bind(api->dispose, "livekit_ffi_dispose"), "livekit_ffi_dispose"}}) {
    if (!ok) {
      return vcam::fail("the LiveKit client library " + path + " is incompatible: it lacks " +
                        std::string(name));
    }
  }
  // The library stays loaded for the rest of the process: handles may be dropped late.
  return std::shared_ptr<const FfiApi>(std::move(api));
}

}  // namespace lk
