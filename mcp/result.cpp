/*
 * Builds tool results and turns them into the JSON value a client receives. The two constructors
 * differ only in the error flag, and result_value() maps each block in order, encoding picture
 * bytes as it goes.
 */
#include "mcp/result.h"

#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/error/overloaded.h"

namespace lumetto::tools {
namespace {

std::string base64(const std::string& bytes) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8, and empty
  // input gives 0.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator; its
  // return value leaves that zero out.
  out.resize(std::size_t(written));
  return out;
}

}  // namespace

ToolResult success_result(std::string text) {
  return ToolResult{{TextBlock{std::move(text)}}, false};
}

ToolResult text_result(std::string message) {
  return ToolResult{{TextBlock{std::move(message)}}, true};
}

nlohmann::json result_value(const ToolResult& result, bool new_form) {
  nlohmann::json content = nlohmann::json::array();
  for (const ContentBlock& block : result.content) {
    content.push_back(std::visit(
        Overloaded{[](const TextBlock& text) {
                     return nlohmann::json{{"type", "text"}, {"text", text.text}};
                   },
                   [](const ImageBlock& image) {
                     return nlohmann::json{{"type", "image"},
                                           {"data", base64(image.bytes)},
                                           {"mimeType", image.mime_type}};
                   }},
        block));
  }
  nlohmann::json value = {{"content", std::move(content)}, {"isError", result.is_error}};
  // Added only for the new form, so older clients get just content and isError.
  if (new_form) value["resultType"] = "complete";
  return value;
}

}  // namespace lumetto::tools
