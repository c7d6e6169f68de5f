// The bridge's HTTP client, one for the process: libcurl easy handles lent to one request
// at a time, so every forwarding thread reuses the connections the others opened.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error/result.h"

namespace lumetto::bridge {

struct PostReply {
  int status = 0;
  std::string content_type;  // empty when the reply had none
  std::string body;          // raw bytes
};

enum class PostFailure {
  NoConnection,  // nothing could be reached at the URL
  Sending,       // the head did not arrive in time, or the connection broke before it
  Body,          // the body did not arrive whole in time, broke off or was too long
  Other,         // refused before sending (unusable URL, a header that cannot be sent)
};

struct PostError {
  PostFailure kind;
  std::string detail;  // for Other: the one-line reason; never holds a header value
};

struct Limits {
  std::chrono::milliseconds head;  // from the start until the reply head is complete
  std::chrono::milliseconds body;  // from the end of the head until the last body byte
  std::size_t max_body;
};

class Transport {
 public:
  static Result<std::shared_ptr<Transport>, std::string> create(Limits limits);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One POST; any number of threads at once. Each header is "Name: value".
  Result<PostReply, PostError> post(const std::string& url, const std::vector<std::string>& headers,
                                    const std::string& body);

  // Breaks off every POST in flight at once and fails every later one, so their threads
  // can be joined without waiting for replies.
  void stop();

 private:
  struct Shared;
  class Lease;
  Transport(std::unique_ptr<Shared> shared, Limits limits);
  std::unique_ptr<Shared> shared_;
  Limits limits_;
};

}  // namespace lumetto::bridge
