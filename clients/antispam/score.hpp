// The anti-spam engine's raw score on the scale from 0 to 1 that rules and
// scripts compare: one function for both, so that a score at a threshold
// decides the same on every road.
#pragma once

#include <cstdint>

namespace ks::antispam {

// In single precision: 0 for a negative score, else (2/pi) atan(score *
// tan(0.4 pi) / 100), so that 100 gives 0.8.
float normalize_score(std::int64_t score) noexcept;

}  // namespace ks::antispam
