#pragma once

#include <algorithm>
#include <cmath>

namespace sio {
namespace detail {

// Delay before automatic reconnect attempt `attempt` (from 1): the base
// delay grown by 1.5 per earlier attempt, at most `max_ms`.
inline unsigned reconnect_delay(unsigned base_ms, unsigned max_ms, unsigned attempt) {
    unsigned grown = std::min(attempt > 0 ? attempt - 1 : 0u, 64u);
    double d = static_cast<double>(base_ms) * std::pow(1.5, grown);
    return static_cast<unsigned>(std::min(d, static_cast<double>(max_ms)));
}

}  // namespace detail
}  // namespace sio
