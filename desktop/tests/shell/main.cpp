// The entry point of the programs that run the real app: one X display with a tray host and the
// development front end on its granted origin (http://localhost:3000), for every test.
#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.hpp"
#include "support/livekit_server.hpp"
#include "support/process.hpp"

namespace shelltest {
namespace {

// The development front end on the granted origin, for every test.
class Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = std::make_unique<Display>();
    display = display_.get();
    const auto log =
        fs::temp_directory_path() / ("vantorel-shell-web-" + std::to_string(::getpid()) + ".log");
    if (testproc::accepts(3000)) {
      throw std::runtime_error("port 3000 is taken; the shell tests serve the dev front end there");
    }
    web_ = std::make_unique<StaticServer>(3000, WEB_DEV_DIR, log);
  }
  void TearDown() override {
    web_.reset();
    display = nullptr;
    display_.reset();
  }

 private:
  std::unique_ptr<Display> display_;
  std::unique_ptr<StaticServer> web_;
};

}  // namespace
}  // namespace shelltest

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new shelltest::Environment);
  return RUN_ALL_TESTS();
}
