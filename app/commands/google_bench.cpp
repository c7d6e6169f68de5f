// The Google Photos import's downloads of 200 photos of 4 MB from the loopback fake, timed from
// its first import-progress to its last, beside curl fetching the same links with the same
// bearer header four at a time; and the peak resident size that one item of 256 MB adds to a
// process importing it, beside one of 1 KB.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/commands/google_tasks.h"
#include "app/commands/testing.h"
#include "core/library/test_support.h"
#include "core/sources/secret_store.h"
#include "core/sources/testing/fake_google.h"
#include "core/sources/testing/memory_secrets.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using google_account::testing::FakeGoogle;

constexpr int kPhotos = 200;
constexpr std::size_t kPhotoBytes = std::size_t{4} << 20;

// The window side of an import: when its downloads began and ended, and its outcome.
class Stopwatch final : public shell::AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload_json) override {
    const auto at = Clock::now();
    const auto payload = nlohmann::json::parse(payload_json);
    std::lock_guard lock(mutex_);
    if (event == "import-progress") {
      if (payload["done"] == 0) first_ = at;
      if (payload["done"] == payload["total"]) last_ = at;
    } else if (event == "google-import-finished") {
      outcome_ = payload;
      changed_.notify_all();
    }
  }
  Result<void, std::string> run_on_main(std::function<void()> job) override {
    job();
    return {};
  }
  bool main_window_open() override { return true; }
  Result<void, std::string> open_url(std::string_view) override { return {}; }  // the fake picks by itself
  Result<void, std::string> share_files(std::vector<fs::path>) override { return {}; }

  nlohmann::json wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
  }
  double download_seconds() const {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double>(last_ - first_).count();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point first_, last_;
  std::optional<nlohmann::json> outcome_;
};

google_account::GoogleEndpoints endpoints_at(const std::string& base) {
  return {base + "/o/oauth2/v2/auth", base + "/token", base + "/v1", base + "/v1", {base}};
}

// A harness whose account is connected to the fake at `base` with the picker scope.
void connect(testing::Harness& h, const std::string& base, const std::string& client_id,
             const std::string& client_secret) {
  auto secrets = std::make_unique<sources::testing::MemorySecrets>();
  (void)secrets->set(sources::account::kGoogleClientSecret, client_secret);
  (void)secrets->set(sources::account::kGoogleRefreshToken, "1//refresh-token");
  h.state->google = std::make_shared<google_account::GoogleAccountStore>(
      h.data_dir() / "data" / "google.json", endpoints_at(base), std::move(secrets));
  (void)google_account::save_settings(*h.state->google, {client_id, {google_account::picker_scope()}, std::nullopt});
}

// One import to its end; its outcome event.
nlohmann::json run_import(testing::Harness& h, const std::shared_ptr<Stopwatch>& watch) {
  Call call = h.call("import_from_google_photos");
  call.app = watch;
  if (!google_tasks::import(call)) return nullptr;
  return watch->wait();
}

struct Photos {
  FakeGoogle google;
  testing::Harness h;
  library::testing::TempDir out;
  Photos() {
    google.set_polls_before_pick(0);
    google.set_page_size(100);
    std::string bytes(kPhotoBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    for (int i = 0; i < kPhotos; ++i) google.add_photo({.id = "p" + std::to_string(i), .bytes = bytes});
    connect(h, google.base(), google.client_id, google.client_secret);
  }
};

Photos& photos() {
  static Photos p;
  return p;
}

void BM_GoogleImportDownloads(benchmark::State& state) {
  Photos& p = photos();
  for (auto _ : state) {
    auto watch = std::make_shared<Stopwatch>();
    const auto outcome = run_import(p.h, watch);
    if (outcome.is_null() || !outcome["error"].is_null()) {
      state.SkipWithError("the import failed");
      return;
    }
    state.SetIterationTime(watch->download_seconds());
  }
  state.SetBytesProcessed(state.iterations() * kPhotos * static_cast<std::int64_t>(kPhotoBytes));
}
BENCHMARK(BM_GoogleImportDownloads)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// curl's whole run over the same links and header, four transfers at a time.
void BM_CurlParallel4(benchmark::State& state) {
  Photos& p = photos();
  auto token = google_account::access_token(*p.h.state->google);
  if (!token) {
    state.SkipWithError("no token");
    return;
  }
  const fs::path config = p.out.path() / "curl.conf";
  {
    std::ofstream out(config);
    for (int i = 0; i < kPhotos; ++i) {
      const std::string id = "p" + std::to_string(i);
      out << "url = \"" << p.google.media_url(id) << "=d\"\noutput = \"" << (p.out.path() / (id + ".jpg")).string()
          << "\"\n";
    }
  }
  const std::string command = "curl -s --fail --parallel --parallel-max 4 -H 'Authorization: Bearer " + *token +
                              "' -K '" + config.string() + "'";
  for (auto _ : state) {
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (status != 0) state.SkipWithError("curl failed");
    for (int i = 0; i < kPhotos; ++i) fs::remove(p.out.path() / ("p" + std::to_string(i) + ".jpg"));
  }
  state.SetBytesProcessed(state.iterations() * kPhotos * static_cast<std::int64_t>(kPhotoBytes));
}
BENCHMARK(BM_CurlParallel4)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_GoogleImportPeakMemory(benchmark::State& state) {
  FakeGoogle google;
  google.set_polls_before_pick(0);
  google.add_photo({.id = "big", .bytes = std::string(static_cast<std::size_t>(state.range(0)), 'x')});
  library::testing::TempDir dir;
  double peak = 0;
  for (auto _ : state) {
    // This program importing in a process of its own: the fake's copy of the item stays here.
    peak = library::testing::child_peak_mib({fs::read_symlink("/proc/self/exe").string(), "--import",
                                             google.base(), google.client_id, google.client_secret},
                                            dir.path() / "peak");
    if (peak < 0) state.SkipWithError("import child failed");
  }
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_GoogleImportPeakMemory)->Arg(1 << 10)->Arg(256 << 20)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The child's side: one import from the fake at `base` into a new library.
int import_child(const char* base, const char* client_id, const char* client_secret) {
  testing::Harness h;
  connect(h, base, client_id, client_secret);
  const auto outcome = run_import(h, std::make_shared<Stopwatch>());
  if (outcome.is_null() || !outcome["error"].is_null()) {
    std::fprintf(stderr, "%s\n", outcome.dump().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace lumetto::commands

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--import") == 0) {
    return lumetto::commands::import_child(argv[2], argv[3], argv[4]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
