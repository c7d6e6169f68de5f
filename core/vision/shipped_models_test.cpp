// The model packages this build ships, installed through the store from the hub the build
// lays out (a folder reached by a file:// URL), with the real lumetto-vision compile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/checkout.h"
#include "core/vision/model_test_support.h"
#include "core/vision/models.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::models {
namespace {
namespace fs = std::filesystem;

std::string shipped_text_of(const CoreError& error) { return error::core_error_text(error); }

const fs::path& build_hub() {
  static const fs::path hub = fs::path(lumetto::checkout::binary_dir()) / "model-hub";
  return hub;
}

// The path follows the layout the download asks for, so changing or removing a file here changes
// what install_model receives from file_url(hub).
fs::path hub_file(const fs::path& hub, const ModelSpec& spec, const ModelFile& file) {
  return hub / spec.repository / "resolve" / spec.revision / file.path;
}

// A fresh data folder whose store installs from `base`, compiling with the real helper.
struct Fresh {
  vision::testing::World world;
  // The base travels through a process-wide environment variable, so two Fresh objects must not
  // overlap: the first one destroyed would clear the address for the other.
  explicit Fresh(const std::string& base) {
    ::setenv("LUMETTO_MODEL_BASE", base.c_str(), 1);
    // Counting the helper's launches lets the tests tell through starts() whether a compile was
    // attempted.
    world.counted_real_helper();
  }
  ~Fresh() { ::unsetenv("LUMETTO_MODEL_BASE"); }
  fs::path dir(const ModelSpec& spec) const { return model_dir(store_root(*world.library), spec); }
};

TEST(ShippedModels, TheTableDescribesTheShippedFiles) {
  const std::string_view names[] = {"lama", "depth-anything-v2-small", "realesrgan-x4"};
  const std::string_view labels[] = {"지우기 모델", "깊이 모델", "크게 키우기 모델"};
  // Stops here on a different row count, since the loop below indexes the table by the length of
  // names.
  ASSERT_EQ(model_table().size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const ModelSpec& spec = model_table()[i];
    EXPECT_EQ(spec.name, names[i]);
    EXPECT_EQ(spec.label, labels[i]);
    ASSERT_FALSE(spec.files.empty());
    EXPECT_EQ(spec.revision.size(), 40u);
    for (const ModelFile& file : spec.files) {
      // Digest and size are measured on the hub's own file, so replacing a model without updating
      // its table row fails here rather than at a user's install.
      const fs::path shipped = hub_file(build_hub(), spec, file);
      EXPECT_EQ(file_sha256(shipped).value(), file.sha256) << shipped;
      EXPECT_EQ(fs::file_size(shipped), file.size) << shipped;
    }
  }
}

TEST(ShippedModels, EveryRowInstallsOnAFreshDataFolder) {
  // One data folder serves the whole loop, so each model is installed beside those before it.
  Fresh fresh(vision::testing::shipped_hub_base());
  for (const ModelSpec& spec : model_table()) {
    SCOPED_TRACE(spec.name);
    std::uint64_t total = 0, last = 0;
    auto installed = install_model(*fresh.world.library, spec.name,
                                   [&](std::uint64_t done, std::uint64_t all) {
                                     EXPECT_LE(done, all);
                                     last = done;
                                     total = all;
                                   });
    ASSERT_TRUE(installed) << shipped_text_of(installed.error());
    // The last report must reach the full amount. The check that total is above zero also proves
    // the callback ran, because both values start at 0 and would match without it.
    EXPECT_EQ(last, total);
    EXPECT_GT(total, 0u);
    // A finished install has its .done marker and no longer keeps the downloaded source files.
    EXPECT_TRUE(fs::exists(fresh.dir(spec) / ".done"));
    EXPECT_FALSE(fs::exists(fresh.dir(spec) / "source"));
    EXPECT_EQ(installed_model(*fresh.world.library, spec.name).value(), *installed);
  }
  // The name extends a real one, lama, so a lookup by prefix would wrongly accept it.
  auto unknown = install_model(*fresh.world.library, "lama2");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(shipped_text_of(unknown.error()), "invalid edit: no model called lama2");
}

// A copy of the build's hub, to change on disk.
struct HubCopy {
  fs::path root;
  explicit HubCopy(const fs::path& where) : root(where) {
    fs::copy(build_hub(), root, fs::copy_options::recursive);
  }
};

// Covers three kinds of damage, each in its own hub copy and data folder: a changed byte, an added
// byte and a missing last byte. All must end in the same message, with the helper never started.
TEST(ShippedModels, AShippedFileChangedOnDiskIsRefusedByItsDigestBeforeAnyCompile) {
  const ModelSpec& spec = *model_spec("depth-anything-v2-small").value();
  ASSERT_FALSE(spec.files.empty());
  const std::function<void(const fs::path&)> changes[] = {
      [](const fs::path& file) {  // the same size, one byte other
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        char c = 0;
        f.get(c);
        // The read moved the position past the first byte. Seeking back puts the write on that
        // byte, and a file stream also needs a reposition between reading and writing.
        f.seekp(0);
        // Flipping the lowest bit always gives a different byte, whatever the file starts with.
        f.put(static_cast<char>(c ^ 1));
      },
      [](const fs::path& file) { std::ofstream(file, std::ios::app) << " "; },
      [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 1); },
  };
  for (const auto& change : changes) {
    // This World only lends a folder for the hub copy; the install uses the separate World inside
    // Fresh.
    vision::testing::World scratch;
    HubCopy hub(scratch.file("hub"));
    change(hub_file(hub.root, spec, spec.files.front()));
    Fresh fresh(file_url(hub.root));
    auto installed = install_model(*fresh.world.library, spec.name);
    ASSERT_FALSE(installed);
    EXPECT_EQ(shipped_text_of(installed.error()), "깊이 모델이(가) 원래 파일과 달라요. 다시 시도해 주세요.");
    EXPECT_EQ(fresh.world.starts(), 0);
    EXPECT_FALSE(fs::exists(fresh.dir(spec) / "compiled"));
    EXPECT_FALSE(fs::exists(fresh.dir(spec) / ".done"));
    // Neither the finished name nor the partial one may remain, or a retry could pick up the
    // refused bytes.
    const fs::path target = fresh.dir(spec) / "source" / spec.files.front().path;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(fs::path(target).replace_extension("partial")));
  }
  // A package file missing from the hub: the download's refusal, naming the label.
  vision::testing::World scratch;
  HubCopy hub(scratch.file("hub"));
  fs::remove(hub_file(hub.root, spec, spec.files.front()));
  Fresh fresh(file_url(hub.root));
  auto installed = install_model(*fresh.world.library, spec.name);
  ASSERT_FALSE(installed);
  // Only the beginning is compared, because the text after the colon gives the reason for the
  // failed download; the failure message prints it in full.
  EXPECT_TRUE(shipped_text_of(installed.error()).starts_with("깊이 모델을(를) 받지 못했어요: "))
      << shipped_text_of(installed.error());
  EXPECT_EQ(fresh.world.starts(), 0);
}

TEST(ShippedModels, AnInterruptedInstallResumesFileByFile) {
  const ModelSpec& spec = *model_spec("depth-anything-v2-small").value();
  const ModelFile& file = spec.files.front();
  for (const bool verified : {true, false}) {
    SCOPED_TRACE(verified ? "a verified file left" : "a half-written file left");
    Fresh fresh(vision::testing::shipped_hub_base());
    // The place where an install keeps this file while downloading. The test fills it beforehand
    // to imitate a run that stopped midway.
    const fs::path target = fresh.dir(spec) / "source" / file.path;
    fs::create_directories(target.parent_path());
    if (verified) {
      fs::copy_file(hub_file(build_hub(), spec, file), target);
    } else {
      // The partial name swaps the last extension, so a file called a.json would leave a.partial.
      // The five bytes written here must not count towards the progress.
      std::ofstream(fs::path(target).replace_extension("partial")) << "{\"eng";
    }
    std::vector<std::uint64_t> steps;
    auto installed = install_model(*fresh.world.library, spec.name,
                                   [&](std::uint64_t done, std::uint64_t) { steps.push_back(done); });
    ASSERT_TRUE(installed) << shipped_text_of(installed.error());
    // A verified file counts whole at once; a half-written one starts over from its first byte.
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), file.size);
    // The leftover changes only the download; the compile still runs exactly once.
    EXPECT_EQ(fresh.world.starts(), 1);
    EXPECT_TRUE(fs::exists(fresh.dir(spec) / ".done"));
    EXPECT_FALSE(fs::exists(fresh.dir(spec) / "source"));
  }
}

TEST(ShippedHub, IsLookedForBesideTheProgramThenOneFolderUp) {
  vision::testing::World world;
  const fs::path program = world.file("install/bin/lumetto");
  fs::create_directories(program.parent_path());
  // With no hub folder anywhere the answer is still the place beside the program, so callers get a
  // path that may not exist.
  EXPECT_EQ(shipped_hub(program), program.parent_path() / "model-hub");
  fs::create_directories(world.file("install/model-hub"));
  // Only the folder one level up exists now, so it is chosen.
  EXPECT_EQ(shipped_hub(program), world.file("install/model-hub"));
  fs::create_directories(world.file("install/bin/model-hub"));
  // Both exist now, and the one beside the program takes precedence.
  EXPECT_EQ(shipped_hub(program), world.file("install/bin/model-hub"));

  // A space becomes %20 and the closing slash is dropped, so a path can be appended with its own
  // slash.
  EXPECT_EQ(file_url("/opt/Lumetto 1/model-hub/"), "file:///opt/Lumetto%201/model-hub");
  // The percent sign is escaped itself, and 한 becomes its three UTF-8 bytes, each escaped.
  EXPECT_EQ(file_url("/a/b%c/한"), "file:///a/b%25c/%ED%95%9C");

  ::unsetenv("LUMETTO_MODEL_BASE");
  // Without the variable the base is the hub found from the running program, which here is the
  // test binary.
  EXPECT_EQ(download_base(), file_url(shipped_hub(fs::read_symlink("/proc/self/exe"))));
  ::setenv("LUMETTO_MODEL_BASE", "http://127.0.0.1:9", 1);
  // The variable replaces the shipped hub and is used as given. It is cleared afterwards because
  // later tests share the same environment.
  EXPECT_EQ(download_base(), "http://127.0.0.1:9");
  ::unsetenv("LUMETTO_MODEL_BASE");
}

}  // namespace
}  // namespace lumetto::models
