// A 64 MiB photo fetched from the loopback fake of Google Photos: download_item (bearer
// token, streamed into a partial file, renamed) beside the curl tool fetching the same
// link into a file with the same header.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "core/library/uuid.h"
#include "core/sources/google_photos.h"
#include "core/sources/testing/fake_google.h"

namespace lumetto::google_photos {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kPhotoBytes = 64u << 20;

struct Fixture {
  Fixture() {
    account.connect({google_account::picker_scope()});
    account.google.add_photo({"big", std::string(kPhotoBytes, 'x'), "PHOTO", "image/jpeg", "big.jpg"});
    item = Item{"big", "PHOTO", MediaFile{account.google.media_url("big"), "image/jpeg", "big.jpg"}};
  }
  google_account::testing::FakeAccount account;
  Item item;
};

void BM_DownloadItem(benchmark::State& state) {
  Fixture f;
  auto client = http::Client::create();
  for (auto _ : state) {
    auto done = download_item(f.account.store, *client, f.item, f.account.folder);
    if (!done) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPhotoBytes));
}
BENCHMARK(BM_DownloadItem)->UseRealTime()->Unit(benchmark::kMillisecond);

// curl's own transfer time (-w time_total), so its start-up is not counted.
void BM_CurlDownload(benchmark::State& state) {
  Fixture f;
  const auto token = google_account::access_token(f.account.store);
  const std::string out = (f.account.folder / "curl.jpg").string();
  const std::string command = "curl -s -o '" + out + "' -w '%{time_total}' -H 'Authorization: Bearer " +
                              token.value() + "' '" + f.item.media_file->base_url + "=d'";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    double seconds = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1) state.SkipWithError("curl failed");
    if (pipe != nullptr) ::pclose(pipe);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPhotoBytes));
}
BENCHMARK(BM_CurlDownload)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumetto::google_photos

BENCHMARK_MAIN();
