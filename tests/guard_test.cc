// The front's guard bookkeeping is kept per (thread, backend): guards on two databases nest in
// either order, as cluster node threads and domain resolution hold an administrative and a
// domain database at once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "backend.h"
#include "record_store_testing.h"

namespace ostrel {
namespace {

using namespace testing_support;

// Runs body on its own thread; a self-deadlock shows as a body that does not finish, which
// ends the test program since the stuck thread cannot be joined.
void runOrDeadlock(const std::function<void()>& body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([body, done] {
    try {
      body();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }).detach();
  if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "guard nesting self-deadlocked\n");
    std::abort();
  }
  finished.get();
}

struct Order {
  const char* name;
  bool adminFirst;
  AuthBackend::LockMode outer;
  AuthBackend::LockMode inner;
};

class GuardAcrossBackends : public RecordStoreTest, public ::testing::WithParamInterface<Order> {};

TEST_P(GuardAcrossBackends, GuardOnASecondBackendDoesNotClearTheFirst) {
  const Order order = GetParam();
  const std::string adminPath = _tmp.path("admin.db"), domainPath = _tmp.path("domain.db");
  // The backend locked first is always declared first: every case then takes the lock at the
  // same stack address first, so a thread checker that tells locks apart by address sees one
  // order across the cases, as the program's threads do within one case.
  const std::string firstPath = order.adminFirst ? adminPath : domainPath;
  const std::string secondPath = order.adminFirst ? domainPath : adminPath;
  AuthBackend first(0, firstPath, order.adminFirst ? "admin" : "example.org");
  AuthBackend second(0, secondPath, order.adminFirst ? "example.org" : "admin");
  const std::string firstLock = firstPath + ".lock";
  const std::string secondLock = secondPath + ".lock";

  runOrDeadlock([&] {
    AuthBackend::Guard outer(first, order.outer);
    {
      AuthBackend::Guard other(second, order.inner);
      EXPECT_EQ(lockFileIsHeld(secondLock), order.inner == AuthBackend::Exclusive);
      // Nested on the first again while the second is held.
      AuthBackend::Guard nested(first, AuthBackend::Shared);
    }
    EXPECT_FALSE(lockFileIsHeld(secondLock));
    // The first backend's hold survives the second guard's end: nesting takes nothing again.
    { AuthBackend::Guard nested(first, order.outer); }
    { AuthBackend::Guard nested(first, AuthBackend::Shared); }
    EXPECT_EQ(lockFileIsHeld(firstLock), order.outer == AuthBackend::Exclusive);
  });
  EXPECT_FALSE(lockFileIsHeld(firstLock));
  // Both fronts are free for a new section on another thread.
  std::thread([&] {
    AuthBackend::Guard a(first, AuthBackend::Exclusive);
    AuthBackend::Guard d(second, AuthBackend::Exclusive);
  }).join();
}

INSTANTIATE_TEST_SUITE_P(BothOrders, GuardAcrossBackends,
                         ::testing::Values(Order{"AdminThenDomainExclusive", true, AuthBackend::Exclusive, AuthBackend::Exclusive},
                                           Order{"DomainThenAdminExclusive", false, AuthBackend::Exclusive, AuthBackend::Exclusive},
                                           Order{"AdminSharedThenDomainExclusive", true, AuthBackend::Shared, AuthBackend::Exclusive},
                                           Order{"DomainExclusiveThenAdminShared", false, AuthBackend::Exclusive, AuthBackend::Shared}),
                         [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
