// The engine's MCP client to the application's tool server: one session reads the
// server's instructions and tools once, then calls tools and turns their replies
// into text, pictures and an error flag for the model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vesk/context.h"
#include "vesk/error.h"
#include "vesk/json.h"

namespace lumetto::engine::tools {

struct Tool {
  std::string Name;
  std::string Description;
  std::string Parameters;  // the input schema as JSON text
};

struct Image {
  std::string MediaType;
  std::string Data;  // the picture's bytes
};

struct Result {
  std::string Text;
  std::vector<Image> Images;
  bool IsError = false;
};

// A tool reply's text is cut to this many code points, then "\n[the rest was cut]".
inline constexpr std::size_t kMaxResultText = 24000;
// No reply of the server is read past this.
inline constexpr std::size_t kMaxReply = 64 << 20;

// Carries JSON-RPC messages to a server and back.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends a request (`id` set) and gives the reply to it, or sends a notification and
  // gives null.
  virtual vesk::Expected<vesk::JsonValue> Send(const vesk::Context& ctx, const vesk::Json& message) = 0;
  virtual vesk::Status Close() = 0;
};

// Streamable HTTP to `url`: every request with the bearer token, both reply forms
// read, no listening stream and no reconnection.
std::unique_ptr<Transport> StreamableHTTP(std::string url, std::string token);

class Session {
 public:
  virtual ~Session() = default;
  // Arguments as raw JSON: empty or "null" for none, else an object; anything else
  // comes back as an error result with nothing sent.
  virtual vesk::Expected<Result> Call(const vesk::Context& ctx, const std::string& name,
                                      const std::string& arguments) = 0;
  virtual vesk::Status Close() = 0;
  virtual const std::string& Instructions() const = 0;
  virtual const std::vector<Tool>& Tools() const = 0;
};

vesk::Expected<std::shared_ptr<Session>> Connect(const vesk::Context& ctx, const std::string& url,
                                                 const std::string& token);
// The handshake and the first page of tools over any transport.
vesk::Expected<std::shared_ptr<Session>> ConnectTransport(const vesk::Context& ctx,
                                                          std::unique_ptr<Transport> transport);

}  // namespace lumetto::engine::tools
