/*
 * Keeps one current collector per thread, with each new one remembering the one it replaces, so a
 * note reaches only the innermost and is dropped when there is none.
 */
#include "helpers/vision/seeding/margins.h"

#include <algorithm>
#include <cmath>

namespace lumetto::vision_helper {
namespace {

thread_local MarginCollector* collecting = nullptr;

}  // namespace

void noteMargin(const char* rule, double value, double threshold) {
  if (collecting != nullptr) collecting->note(rule, value, threshold);
}

double sureness(double value, double threshold, double band) {
  // With threshold 0.3 and band 0.1, a value of 0.35 gives 0.5 + 0.05 / 0.2 = 0.75. The band must
  // be above 0.
  return std::clamp(0.5 + (value - threshold) / (2 * band), 0.0, 1.0);
}

MarginCollector::MarginCollector() : outer_(collecting) { collecting = this; }

// Collectors must end on their own thread, in reverse order of construction.
MarginCollector::~MarginCollector() { collecting = outer_; }

void MarginCollector::note(const char* rule, double value, double threshold) {
  Margin& margin = margins_[rule];
  margin.threshold = threshold;
  std::optional<double>& side = value < threshold ? margin.below : margin.above;
  // On a tie the earlier measure stays.
  if (!side || std::abs(value - threshold) < std::abs(*side - threshold)) side = value;
}

}  // namespace lumetto::vision_helper
