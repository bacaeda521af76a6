#pragma once
// The one time seam of the library. Every age, expiry and stored time stamp is read through a
// Clock: the steady clock for in-memory ages (sessions, connections, node rhythms) and the
// system clock for times stored in blocks. RealClock reads the machine's clocks; ManualClock is
// moved by hand, so that a test checks a 24-hour expiry in milliseconds. The session clock
// (setSessionClock) and the connection clock (Client's constructor) read Clock::real() unless a
// test installed its own function, so all three agree by default.
//
// Threads: RealClock is stateless; ManualClock may be read and moved from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrel {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyTime steadyNow() const = 0;
  virtual SystemTime systemNow() const = 0;

  // Whole seconds since the Unix epoch on the system clock.
  int64_t unixSeconds() const;

  // The machine's clocks; lives for the whole process.
  static const Clock& real();
};

class RealClock : public Clock {
 public:
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  SystemTime systemNow() const override { return std::chrono::system_clock::now(); }
};

// Starts at the machine's current times and moves only when advance() is called; both clocks
// move together.
class ManualClock : public Clock {
 public:
  ManualClock();
  SteadyTime steadyNow() const override;
  SystemTime systemNow() const override;
  void advance(std::chrono::nanoseconds by) { offset_.fetch_add(by.count()); }

 private:
  SteadyTime steadyStart_;
  SystemTime systemStart_;
  std::atomic<int64_t> offset_{0};  // nanoseconds moved so far
};

}  // namespace ostrel
