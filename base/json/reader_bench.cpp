// The strict reader against nlohmann::json::parse on the same large recipe-like text.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/write.h"

namespace {

// About 2 MB of operations the way recipes are stored: compact, numbers in the
// stored form, a few texts, nested lists and local operations.
std::string recipe_text() {
  // The fixed seed gives the generator the same sequence on each run, so timings from separate
  // runs of one build are taken on the same text.
  std::mt19937 random(3);
  std::uniform_real_distribution<float> unit(0, 1);
  std::string out = "{\"ops\":[";
  for (int i = 0; i < 12000; ++i) {
    if (i > 0) out += ',';
    // Appends a random number between 0 and `scale` to `out`; a negative scale gives the negative
    // side, so num(-20) lands between -20 and 0.
    auto num = [&](float scale) { lumetto::json::write_f32(out, unit(random) * scale); };
    // Six kinds take turns, so the 12000 operations hold 2000 of each.
    switch (i % 6) {
      case 0:
        out += "{\"op\":\"exposure\",\"ev\":";
        num(2);
        out += '}';
        break;
      case 1:
        out += "{\"op\":\"tone_curve\",\"points\":[";
        for (int k = 0; k < 5; ++k) {
          out += k ? ",[" : "[";
          num(1);
          out += ',';
          num(1);
          out += ']';
        }
        out += "]}";
        break;
      case 2:
        out += "{\"op\":\"hsl\",\"band\":\"orange\",\"hue\":";
        num(30);
        out += ",\"saturation\":";
        num(-20);
        out += ",\"luminance\":";
        num(10);
        out += '}';
        break;
      case 3:
        // Escaped quotes and Korean letters take the readers through escape handling and
        // multi-byte UTF-8, not just plain ASCII.
        out += "{\"op\":\"text\",\"items\":[{\"text\":\"여름 바다 \\\"2026\\\"\",\"x\":";
        num(1);
        out += ",\"y\":";
        num(1);
        out += ",\"anchor\":\"center\",\"size\":";
        num(0.1f);
        out += ",\"color\":\"#FFFFFF\",\"style\":\"shadow\",\"weight\":\"bold\",\"start\":1.5}]}";
        break;
      case 4:
        out += "{\"op\":\"local\",\"target\":{\"kind\":\"area\",\"points\":[[";
        num(1);
        out += ',';
        num(1);
        out += ",1.0]]},\"ops\":[{\"op\":\"contrast\",\"amount\":";
        num(40);
        // The inner list mixes an operation in object form with one in array form.
        out += "},[\"saturation\",-12.5]],\"feather\":";
        num(0.3f);
        out += '}';
        break;
      default:
        out +=
            "{\"op\":\"erase\",\"patches\":[{\"file\":\"0f8fad5b-d9cb-469f-a165-70867728950e.png\","
            "\"rect\":[";
        num(1);
        out += ',';
        num(1);
        out += ",0.25,0.125]}]}";
    }
  }
  return out + "]}";
}

// Builds the text on the first call and returns the same string afterwards, so all four benchmarks
// work on identical bytes. The static also outlives the readers that view it.
const std::string& text() {
  static const std::string t = recipe_text();
  return t;
}

void BM_LumettoParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = lumetto::json::parse(text());
    benchmark::DoNotOptimize(value);
  }
  // Total bytes over all iterations, from which the library derives a throughput to compare beside
  // the milliseconds.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_LumettoParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// Checking a text without keeping it.
void BM_LumettoSkip(benchmark::State& state) {
  for (auto _ : state) {
    // A reader moves forward through its text and has no rewind, so each iteration needs a new
    // one.
    lumetto::json::TextReader reader(text());
    auto done = reader.skip_value();
    benchmark::DoNotOptimize(done);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_LumettoSkip)->Unit(benchmark::kMillisecond);

// accept() tells whether the text is valid JSON without building a value, which makes it the
// counterpart of skip_value() above.
void BM_NlohmannAccept(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::accept(text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannAccept)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
