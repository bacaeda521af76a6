/*
 * ManualClock adds one atomic nanosecond offset to the steady and system times it captured when
 * built, so both of its clocks advance together.
 */
#include "clock.h"

namespace ostrel {

int64_t Clock::unixSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(systemNow().time_since_epoch()).count();
}

// One function-local static, built on the first call and shared by every caller for the life of
// the process.
const Clock& Clock::real() {
  static const RealClock clock;
  return clock;
}

ManualClock::ManualClock()
    : steadyStart_(std::chrono::steady_clock::now()), systemStart_(std::chrono::system_clock::now()) {}

Clock::SteadyTime ManualClock::steadyNow() const {
  return steadyStart_ + std::chrono::nanoseconds(offset_.load());
}

Clock::SystemTime ManualClock::systemNow() const {
  return systemStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::nanoseconds(offset_.load()));
}

}  // namespace ostrel
