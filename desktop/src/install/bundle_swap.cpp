#include "install/bundle_swap.hpp"

#include <fcntl.h>
#include <stdio.h>

namespace desktop::install {
namespace fs = std::filesystem;

std::error_code swap_bundle(const fs::path& fresh, const fs::path& installed,
                            const fs::path& previous) {
  std::error_code error;
  if (fs::symlink_status(installed, error).type() == fs::file_type::not_found) {
    error.clear();
    fs::rename(fresh, installed, error);
    return error;
  }
  // One step: the fresh bundle takes the installed one's name and the installed one the fresh
  // one's; then the old one moves aside.
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    // Not every filesystem can exchange: two renames, with the old one put back on failure.
    error.clear();
    fs::rename(installed, previous, error);
    if (error) return error;
    fs::rename(fresh, installed, error);
    if (error) {
      std::error_code ignored;
      fs::rename(previous, installed, ignored);
    }
    return error;
  }
  fs::rename(fresh, previous, error);  // `fresh` now names the old bundle
  return error;
}

}  // namespace desktop::install
