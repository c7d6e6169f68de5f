// fake_google_server: the Google fake as a program of its own, for the browser suites.
//
//   fake_google_server [PHOTO...]
//
// Serves OAuth, the Picker and the Library on 127.0.0.1 with the named JPEG files as the
// picked photos (ids photo-1, photo-2, …, file names kept). Prints one JSON line,
// {"base":…,"client_id":…,"client_secret":…}, once it listens; the end of its standard input
// stops it.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/sources/settings_file.h"
#include "core/sources/testing/fake_google.h"

int main(int argc, char** argv) {
  using lumetto::google_account::testing::FakeGoogle;
  FakeGoogle google;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    auto bytes = lumetto::sources::read_file(path);
    if (!bytes) {
      std::cerr << "fake_google_server: cannot read " << path << "\n";
      return 2;
    }
    google.add_photo({"photo-" + std::to_string(i), std::move(*bytes), "PHOTO", "image/jpeg",
                      path.filename().string()});
  }
  std::cout << nlohmann::json{{"base", google.base()},
                              {"client_id", google.client_id},
                              {"client_secret", google.client_secret}}
                   .dump()
            << std::endl;
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
  return 0;
}
