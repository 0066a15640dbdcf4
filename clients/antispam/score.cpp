#include "clients/antispam/score.hpp"

#include <cmath>

namespace ks::antispam {

namespace {

// tan(0.4 pi) / 100 as a single-precision constant.
constexpr float score_scale = 0.030776836f;
constexpr float two_over_pi = static_cast<float>(2.0 / M_PI);

}  // namespace

float normalize_score(std::int64_t score) noexcept
{
    if (score < 0)
        return 0.0f;
    const float x = static_cast<float>(score) * score_scale;
    return two_over_pi * std::atan(x);
}

}  // namespace ks::antispam
