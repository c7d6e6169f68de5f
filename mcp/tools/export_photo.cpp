/*
 * Picks one of three exports in a blocking job, enlarged, cut out or plain, and replies with the
 * path of the saved file. A failure in the job becomes the text of the reply.
 */
#include "mcp/tools/export_photo.h"

#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/media/exports.h"
#include "core/media/upscale.h"
#include "mcp/blocking.h"
#include "mcp/encode.h"
#include "mcp/tools/ensure_model.h"

namespace lumetto::tools {

boost::asio::awaitable<CallAnswer> export_photo(ToolCall call, ExportPhotoArgs args) {
  const server::Handles& handles = call.server.handles();
  auto job = [library = handles.library, folder = handles.export_dir,
              id = std::move(args.asset_id), quality = args.quality.value_or(90),
              cutout = args.cutout.value_or(false),
              factor = args.upscale]() -> CoreResult<std::filesystem::path> {
    // The enlargement wins over the cut-out; the model is made ready before anything else is
    // checked.
    if (factor) {
      // A model that cannot be made ready ends the job before the export starts. With both an
      // upscale factor and a cut-out asked for, only the enlarged photo is saved.
      LUMETTO_TRY(ensure_model(*library, upscale::kUpscaleModel));
      return upscale::export_upscaled(*library, id, folder, *factor, quality);
    }
    // The cut-out takes no quality, so a value given with it has no effect; the other two exports
    // use it, or 90 when none is given.
    if (cutout) return library::export_cutout(*library, id, folder);
    return library::export_photo(*library, id, folder, quality);
  };
  auto outcome = co_await run_blocking(*handles.blocking, std::move(job));
  if (!outcome) co_return text_result(std::move(outcome).error());
  nlohmann::json reply = nlohmann::json::object();
  reply["saved_to"] = outcome->string();
  co_return success_result(mcp_encode::reply_text(reply));
}

}  // namespace lumetto::tools
