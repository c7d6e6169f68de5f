/*
 * Builds the fixtures for tests of model jobs: a folder of small ONNX models made by a Python
 * script, and a hub that serves one of them as a one-file package. The models are made under a
 * file lock and reused by later runs from the same build folder. FakeHub reads its model there,
 * hashes it into a ModelSpec and routes the matching address. It also sets two variables for the
 * whole process and unsets them at its end, so keep one alive at a time.
 */
#include "core/vision/model_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "base/testing/checkout.h"
#include "core/library/stored_file.h"
#include "platform/process/child_process.h"

namespace lumetto::vision::testing {
namespace fs = std::filesystem;

const fs::path& test_models() {
  // The static runs this once per process; the file lock below does the same between processes.
  static const fs::path folder = [] {
    const fs::path made = fs::path(lumetto::checkout::binary_dir()) / "core" / "vision" / "test-models-1";
    // Test programs may run at once; the first makes the folder, the others wait for it.
    const std::string lock_path = made.string() + ".lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(lock, 0);
    ::flock(lock, LOCK_EX);
    std::error_code ec;
    if (!fs::exists(made, ec)) {
      // Built under a temporary name and renamed when complete, so a folder called `made` is a
      // finished one and a failed script lets the next run try again.
      std::string building = made.string() + ".building-XXXXXX";
      EXPECT_NE(::mkdtemp(building.data()), nullptr);
      process::Command command;
      command.program = "/usr/bin/python3";
      command.args = {
          (fs::path(lumetto::checkout::source_dir()) / "helpers/vision/make_test_models.py").string(), building};
      auto finished = process::run(command);
      EXPECT_TRUE(finished && finished->status.success())
          << (finished ? finished->error_tail : error::debug_text(finished.error()));
      if (finished && finished->status.success()) fs::rename(building, made, ec);
      EXPECT_FALSE(ec) << ec.message();
      // After a successful rename nothing is left under this name; after a failure this clears the
      // half-made folder.
      fs::remove_all(building, ec);
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return made;
  }();
  return folder;
}

std::string shipped_hub_base() {
  return models::file_url(fs::path(lumetto::checkout::binary_dir()) / "model-hub");
}

FakeHub::FakeHub(const World& world, std::string name, const std::string& model) {
  std::ifstream in(test_models() / model / "model.onnx", std::ios::binary);
  std::string onnx(std::istreambuf_iterator<char>(in), {});
  EXPECT_FALSE(onnx.empty()) << model;
  const fs::path scratch = world.file("hub-scratch");
  // file_sha256 takes a path, so the bytes go through a scratch file.
  EXPECT_TRUE(library::write_file_replacing(scratch, onnx));
  auto digest = models::file_sha256(scratch);
  EXPECT_TRUE(digest);
  fs::remove(scratch);
  std::string package = model;
  package[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(package[0])));
  package += ".mlpackage";
  spec = models::ModelSpec{.name = std::move(name),
                           .label = "테스트 모델",
                           .repository = "owner/" + model,
                           .revision = "89abcdef0123456789abcdef0123456789abcdef",
                           .package = package,
                           .files = {{package + "/model.onnx", digest ? *digest : "", onnx.size()}}};
  http::testing::FakeReply reply;
  reply.body = std::move(onnx);
  server.route("GET", "/" + spec.repository + "/resolve/" + spec.revision + "/" + spec.files[0].path,
               [reply](const auto&) { return reply; });
  ::setenv("LUMETTO_MODEL_STORE", world.file("store").c_str(), 1);
  ::setenv("LUMETTO_MODEL_BASE", server.base_url().c_str(), 1);
}

FakeHub::~FakeHub() {
  ::unsetenv("LUMETTO_MODEL_STORE");
  ::unsetenv("LUMETTO_MODEL_BASE");
}

}  // namespace lumetto::vision::testing
