// Reading and writing a typical stored recipe, beside nlohmann::json doing the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/edit/recipe_reader.h"
#include "core/edit/recipe_writer.h"

namespace {

// What an edited photo typically stores: global tone and colour, a curve, two colour bands,
// a crop, a part edit on a subject, a retouch and a caption.
constexpr std::string_view kRecipe =
    R"({"ops":[{"op":"exposure","ev":0.35},{"op":"contrast","amount":12.0},)"
    R"({"op":"saturation","amount":-5.0},{"op":"vibrance","amount":18.0},)"
    R"({"op":"temperature","amount":6.5},{"op":"highlights","amount":-22.0},)"
    R"({"op":"shadows","amount":15.0},{"op":"tone_curve","points":[[0.0,0.0],[0.25,0.2],[0.75,0.8],[1.0,1.0]]},)"
    R"({"op":"hsl","band":"blue","hue":-8.0,"saturation":10.0,"luminance":-12.0},)"
    R"({"op":"hsl","band":"orange","hue":0.0,"saturation":-6.0,"luminance":4.0},)"
    R"({"op":"vignette","amount":-15.0,"midpoint":50.0},{"op":"sharpen","amount":25.0,"radius":1.0},)"
    R"({"op":"grain","amount":8.0,"size":1.5},)"
    R"({"op":"crop","x":0.05,"y":0.0,"width":0.9,"height":1.0,"aspect":"4:5"},)"
    R"({"op":"local","target":{"kind":"subjects","items":[{"index":1,"bbox":[0.31,0.12,0.4,0.8],"name":"사람"}]},)"
    R"("ops":[{"op":"exposure","ev":0.2},{"op":"shadows","amount":10.0}],"feather":30.0},)"
    R"({"op":"retouch","smooth":30.0,"brighten":10.0,"even_tone":20.0,"eyes":15.0},)"
    R"({"op":"text","items":[{"text":"제주, 2024 여름","x":0.5,"y":0.9,"anchor":"bottom","size":0.05,)"
    R"("color":"#FFFFFF","style":"shadow","weight":"bold"}]}]})";

// The recipe is created and destroyed within each pass, so the time includes its allocations and
// their release. DoNotOptimize keeps the compiler from dropping a result that is not used.
void BM_RecipeFromJson(benchmark::State& state) {
  for (auto _ : state) {
    auto recipe = lumetto::recipe::recipe_from_json(kRecipe);
    benchmark::DoNotOptimize(recipe);
  }
  // The total over all passes lets the library report bytes per second, comparable with the parse
  // below as both count the same text.
  state.SetBytesProcessed(state.iterations() * kRecipe.size());
}
BENCHMARK(BM_RecipeFromJson);

// Baseline for the reader: it builds a generic JSON tree and neither checks operation names nor
// fills typed members.
void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(kRecipe);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * kRecipe.size());
}
BENCHMARK(BM_NlohmannParse);

// The text is read once before the loop, so only the writing is timed.
void BM_RecipeToJson(benchmark::State& state) {
  // The loop dereferences this result, so kRecipe has to remain a text that recipe_from_json
  // accepts.
  const auto recipe = lumetto::recipe::recipe_from_json(kRecipe);
  for (auto _ : state) {
    std::string text = lumetto::recipe::recipe_to_json(*recipe);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RecipeToJson);

// Baseline for the writer. dump() without arguments gives the compact form, with no indentation or
// line breaks.
void BM_NlohmannDump(benchmark::State& state) {
  const auto value = nlohmann::json::parse(kRecipe);
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannDump);

}  // namespace

// Expands to main(), which runs the benchmarks registered above, so it stands outside the
// namespace.
BENCHMARK_MAIN();
