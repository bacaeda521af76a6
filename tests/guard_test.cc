// The front's guard bookkeeping is kept per (thread, backend): guards on two databases nest in
// either order, as cluster node threads and domain resolution hold an administrative and a
// domain database at once. A thread never waits on itself: a write through a second front of a
// database whose exclusive section the thread holds is refused, and the standard lock types
// cannot be used on a front, whose lock sequences only guards take.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "backend.h"
#include "record_store_testing.h"
#include "user.h"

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

// std::unique_lock<AuthBackend> and std::shared_lock<AuthBackend> would bypass the guard's
// re-entrancy; they do not compile.
template <class T>
concept Lockable = requires(T& t) {
  t.lock();
  t.unlock();
};
template <class T>
concept SharedLockable = requires(T& t) {
  t.lock_shared();
  t.unlock_shared();
};
static_assert(!Lockable<AuthBackend> && !SharedLockable<AuthBackend>);

TEST_F(RecordStoreTest, SecondFrontCannotWriteInsideThisThreadsExclusiveSection) {
  const std::string spelled = _tmp.path("./") + "domain.db";  // another spelling of the path
  ASSERT_EQ(_tmp.path("domain.db"), _db);
  struct Case {
    const char* what;
    std::function<std::unique_ptr<AuthBackend>(AuthBackend&)> open;
  };
  const Case cases[] = {
      {"a copy of the front", [](AuthBackend& b) { return std::make_unique<AuthBackend>(b); }},
      {"a second front on the path", [&](AuthBackend&) { return std::make_unique<AuthBackend>(0, _db, "example.org"); }},
      {"a second front on another spelling", [&](AuthBackend&) { return std::make_unique<AuthBackend>(0, spelled, "example.org"); }},
  };
  AuthBackend front(0, _db, "example.org");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<AuthBackend> second = c.open(front);
    runOrDeadlock([&] {
      AuthBackend::Guard held(front, AuthBackend::Exclusive);
      EXPECT_THROW({ AuthBackend::Guard g(*second, AuthBackend::Exclusive); }, BusyError);
      class UserData user(idFrom(1));
      user.setUserName("ann");
      EXPECT_THROW(User::create(*second, &user), BusyError);
      // Reading through the second front waits for nothing.
      std::vector<uuid> users;
      EXPECT_NO_THROW(User::list(*second, users));
      // The shared hold of the second front cannot be upgraded either.
      AuthBackend::Guard reading(*second, AuthBackend::Shared);
      EXPECT_THROW({ AuthBackend::Guard g(*second, AuthBackend::Exclusive); }, BusyError);
    });
    // Once the section ends, the second front writes.
    runOrDeadlock([&] { AuthBackend::Guard write(*second, AuthBackend::Exclusive); });
  }
}

}  // namespace
}  // namespace ostrel
