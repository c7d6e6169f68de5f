/*
 * Shares a fixed number of bytes between threads: take blocks until its ticket is up and its bytes
 * fit, then hands out a lease that returns them when it ends. The gate's mutex guards the tickets
 * and the bytes taken. A lease count per thread, raised in take and lowered in release, lets
 * nested takes pass.
 */
#include "core/edit/render/pixel_budget.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace lumetto::render {

namespace {

// Leases held by this thread; while any is, its takes go through.
thread_local std::atomic<int> leases_here{0};

constexpr std::uint64_t kOnePictureAtTheCap = 512ull << 20;

std::uint64_t quarter_of_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  // A failed sysconf gives -1 and so 0 memory, which leaves the 512 MiB floor.
  const std::uint64_t memory =
      pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : 0;
  return std::max(memory / 4, kOnePictureAtTheCap);
}

}  // namespace

PixelLease::PixelLease(PixelLease&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      holder_(std::exchange(other.holder_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {}

PixelLease& PixelLease::operator=(PixelLease&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    holder_ = std::exchange(other.holder_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

PixelLease::~PixelLease() { release(); }

void PixelLease::release() {
  if (!gate_) return;
  // Lowers the count of the thread that took the lease, even when another thread ends it.
  --*holder_;
  gate_->give_back(bytes_);
  gate_ = nullptr;
  holder_ = nullptr;
  bytes_ = 0;
}

PixelLease PixelGate::take(std::uint64_t bytes) {
  if (bytes == 0 || leases_here > 0) return {};
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] {
    // The min keeps the unsigned subtraction from wrapping: with capacity 100 and 250 taken, 0
    // bytes are left.
    return ticket == serving_ && (taken_ == 0 || bytes <= capacity_ - std::min(taken_, capacity_));
  });
  taken_ += bytes;
  ++serving_;
  lock.unlock();
  changed_.notify_all();  // the next in line may fit as well
  ++leases_here;
  return PixelLease(this, bytes, &leases_here);
}

std::uint64_t PixelGate::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

void PixelGate::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    taken_ -= bytes;
  }
  // Waking just one waiter could pick a ticket not yet due and leave the next in line asleep.
  changed_.notify_all();
}

PixelGate& pixel_gate() {
  // Never destroyed: a pool thread may still give bytes back while the process exits.
  static PixelGate* const gate = new PixelGate(quarter_of_memory());
  return *gate;
}

PixelLease take_pixels(std::uint64_t bytes) { return pixel_gate().take(bytes); }

}  // namespace lumetto::render
