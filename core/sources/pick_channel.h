// The reply channel of a photo pick: many senders (the picker and one per item copy),
// one receiver (the import job). It closes when the last sender is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lumetto::apple_photos {

struct PickedFile {
  std::string asset_identifier;             // the picked file's URI
  std::filesystem::path path;               // the copy in the staging folder
  std::optional<std::string> file_name;     // the picked file's own name
  friend bool operator==(const PickedFile&, const PickedFile&) = default;
};

struct PickerFailed {
  std::string message;
  friend bool operator==(const PickerFailed&, const PickerFailed&) = default;
};
struct Count {
  std::uint64_t results = 0;
  friend bool operator==(const Count&, const Count&) = default;
};
struct Picked {
  PickedFile file;
  friend bool operator==(const Picked&, const Picked&) = default;
};
struct ItemFailed {
  std::string message;
  friend bool operator==(const ItemFailed&, const ItemFailed&) = default;
};
using PickMessage = std::variant<PickerFailed, Count, Picked, ItemFailed>;

struct ChannelState;

// Copying a sender adds one; the channel closes when every copy is gone.
class PickSender {
 public:
  PickSender(const PickSender& other);
  PickSender& operator=(const PickSender& other);
  PickSender(PickSender&& other) noexcept;
  PickSender& operator=(PickSender&& other) noexcept;
  ~PickSender();

  void send(PickMessage message) const;

 private:
  friend std::pair<PickSender, class PickReceiver> pick_channel();
  explicit PickSender(std::shared_ptr<ChannelState> state);
  void release();
  std::shared_ptr<ChannelState> state_;
};

class PickReceiver {
 public:
  enum class Ended { Closed, TimedOut };
  // The next message; none once the channel is closed and drained.
  std::optional<PickMessage> receive();
  // The same, waiting at most `limit`.
  std::variant<PickMessage, Ended> receive_for(std::chrono::milliseconds limit);

 private:
  friend std::pair<PickSender, PickReceiver> pick_channel();
  explicit PickReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<ChannelState> state_;
};

std::pair<PickSender, PickReceiver> pick_channel();

}  // namespace lumetto::apple_photos
