// The command-name match beside std::unordered_map<std::string_view, index>, over every name
// and a few near misses, as the window sends them.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/commands/registry.h"

namespace {

using lumetto::commands::find_command;
using lumetto::commands::kCommandNames;

// Gives 105 names, copied so that they don't share storage with the table. The four misses are 9
// to 18 bytes long, so none leaves at the length test and each pays for the full lookup.
std::vector<std::string> asked_names() {
  std::vector<std::string> names;
  for (const auto& command : kCommandNames) names.emplace_back(command.name);
  for (const char* miss : {"Get_asset", "get_asset ", "plugin:app|version", "list_asset"}) {
    names.emplace_back(miss);
  }
  return names;
}

void BM_NameMatch(benchmark::State& state) {
  auto names = asked_names();
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(find_command(name));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_NameMatch);

// The map is filled before the timed loop, so only lookups count. Its keys are views into
// kCommandNames, which outlives it.
void BM_UnorderedMap(benchmark::State& state) {
  std::unordered_map<std::string_view, std::size_t> table;
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) table.emplace(kCommandNames[i].name, i);
  auto names = asked_names();
  for (auto _ : state) {
    for (const auto& name : names) {
      auto found = table.find(name);
      // A miss is turned into a value too, so hits and misses both yield something the compiler
      // must keep.
      benchmark::DoNotOptimize(found == table.end() ? std::size_t(-1) : found->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_UnorderedMap);

}  // namespace

BENCHMARK_MAIN();
