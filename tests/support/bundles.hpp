// Stand-in app bundles for the install and update tests: the layout the app reads (a program and
// an Info.plist with the short version), and a marker that tells copies apart.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testbundle {

// The Info.plist of a bundle at `version`.
inline std::string info_plist(const std::string& version) {
  return "<?xml version=\"1.0\"?><plist><dict><key>CFBundleShortVersionString</key><string>" +
         version + "</string></dict></plist>\n";
}

// Writes `text` to `path`, making its folders; executable (0755) when asked.
inline void write_file(const std::filesystem::path& path, const std::string& text,
                       bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// A bundle at `bundle`: a shell script as its program, an Info.plist at `version` (none when
// `version` is empty) and a file `marker` holding `marker`.
inline void write_bundle(const std::filesystem::path& bundle, const std::string& version,
                         const std::string& marker) {
  write_file(bundle / "Contents/MacOS/vantorel-desktop", "#!/bin/sh\n", true);
  if (!version.empty()) write_file(bundle / "Contents/Info.plist", info_plist(version));
  write_file(bundle / "marker", marker);
}

}  // namespace testbundle
