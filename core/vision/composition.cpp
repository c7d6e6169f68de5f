/*
 * Returns an asset's composition from its cache file when that reads, and otherwise runs the
 * helper's framing job on the asset's proxy and stores the result.
 */
#include "core/vision/composition.h"

#include "core/library/stored_file.h"
#include "core/vision/proxy.h"
#include "core/vision/runner.h"

namespace lumetto::vision {

namespace {
// Used for both reading and writing: after a change of this number, older files read as nothing
// and are made again.
constexpr std::uint32_t kCompositionFormat = 2;
}  // namespace

CoreResult<Composition> composition(library::Library& library, const library::Asset& asset) {
  const auto file = render_folder(library, asset.id) / "composition.json";
  if (auto text = read_cache_file(file)) {
    if (auto stored = read_composition_file(*text, kCompositionFormat)) return std::move(*stored);
  }
  // Must come before the run, which is given the proxy's path.
  LUMETTO_TRY(ensure_proxy(library, asset));
  auto answer = run_helper({"framing", proxy_path(library, asset.id).string()});
  if (!answer) return fail(std::move(answer).error());
  // An empty attention list is a valid finding; an absent one is a failure. A missing horizon is
  // accepted.
  if (answer->error || !answer->attention) return fail(failed_answer(std::move(*answer)));
  Composition found{answer->horizon, std::move(*answer->attention)};
  // A failed write fails the call, even though the findings are at hand.
  LUMETTO_TRY(library::write_file_replacing(file, composition_file(kCompositionFormat, found)));
  return found;
}

}  // namespace lumetto::vision
