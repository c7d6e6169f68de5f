// How near a run's measures come to the thresholds of the rules that judge them. Each rule
// notes its measure; a test collects the notes of its thread to show how far a set of photos
// lies from each threshold. Without a collector a note costs one check.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace lumetto::vision_helper {

// The measures of one rule nearest its threshold from below and from above (or on it).
struct Margin {
  double threshold = 0;
  std::optional<double> below;
  std::optional<double> above;
};

// The rule's measure beside its threshold.
void noteMargin(const char* rule, double value, double threshold);

// How surely a measure lies above its threshold: 0 at a band below it, 1 at a band above,
// straight between. A rule whose measure the copies of a photo scatter around its threshold
// then moves its outcome a little instead of all at once.
double sureness(double value, double threshold, double band);

// Collects this thread's notes while it lives.
class MarginCollector {
 public:
  MarginCollector();
  ~MarginCollector();
  MarginCollector(const MarginCollector&) = delete;
  MarginCollector& operator=(const MarginCollector&) = delete;
  const std::map<std::string, Margin>& margins() const { return margins_; }
  void note(const char* rule, double value, double threshold);

 private:
  std::map<std::string, Margin> margins_;
  MarginCollector* outer_;
};

}  // namespace lumetto::vision_helper
