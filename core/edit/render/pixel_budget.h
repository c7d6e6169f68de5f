// One budget for the decoded and rendered pixels the whole process holds at once: big pictures
// taken at the same time wait their turn instead of outgrowing the machine's memory together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lumetto::render {

class PixelGate;

// Bytes a job holds until the lease ends, before the thread that took it ends.
class PixelLease {
 public:
  PixelLease() = default;
  PixelLease(PixelLease&& other) noexcept;
  PixelLease& operator=(PixelLease&& other) noexcept;
  ~PixelLease();
  std::uint64_t bytes() const { return bytes_; }

 private:
  friend class PixelGate;
  PixelLease(PixelGate* gate, std::uint64_t bytes, std::atomic<int>* holder)
      : gate_(gate), holder_(holder), bytes_(bytes) {}
  void release();
  PixelGate* gate_ = nullptr;
  std::atomic<int>* holder_ = nullptr;  // the taking thread's count of leases
  std::uint64_t bytes_ = 0;
};

// A counting gate by bytes, served first come first served.
class PixelGate {
 public:
  explicit PixelGate(std::uint64_t capacity) : capacity_(capacity) {}
  PixelGate(const PixelGate&) = delete;
  PixelGate& operator=(const PixelGate&) = delete;

  // Waits until the bytes fit beside what is taken (a job larger than the whole budget waits
  // until it is alone), so it blocks: blocking-pool threads only. A thread that already holds
  // a lease goes through at once with an empty one: a job takes its peak once, first, and
  // the loader and renderer it calls on that thread are inside it, so nothing waits on itself.
  PixelLease take(std::uint64_t bytes);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t taken() const;

 private:
  friend class PixelLease;
  void give_back(std::uint64_t bytes);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t taken_ = 0;
  std::uint64_t next_ticket_ = 0, serving_ = 0;
};

// The process's gate: a quarter of the machine's memory, never less than one picture at the
// decode cap (512 MiB).
PixelGate& pixel_gate();

// pixel_gate().take(bytes).
PixelLease take_pixels(std::uint64_t bytes);

}  // namespace lumetto::render
