#include "transport/host_log_budget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace transport {
namespace {

using namespace std::chrono_literals;
using Budget = HostLogBudget;

const Budget::Instant T0 = Budget::Instant(100s);

asio::ip::address ip(std::string_view text) { return asio::ip::make_address(text); }

std::string summary(std::string_view remote, std::uint64_t count, long long window_ms = 60000) {
  return fmt::format("event=unauthenticated_sessions_suppressed remote={} count={} window_ms={}",
                     remote, count, window_ms);
}

/// Admits attempts of `host` at `at` until one is refused; answers how many were admitted.
std::size_t admit_all(Budget& budget, const asio::ip::address& host, Budget::Instant at) {
  std::size_t admitted = 0;
  while (budget.admit(host, at)) ++admitted;
  return admitted;
}

TEST(HostLogBudget, AHostsWindowAdmitsItsShareAndEndsWithTheCountOfTheRest) {
  Budget budget;
  const auto flood = ip("10.0.0.1");
  EXPECT_EQ(admit_all(budget, flood, T0), Budget::ATTEMPTS_PER_WINDOW);
  EXPECT_FALSE(budget.next_summary()) << "nothing counted yet";
  EXPECT_TRUE(budget.count(flood, T0));  // the first count makes a summary due
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(budget.count(flood, T0 + 30s));
  EXPECT_EQ(budget.next_summary(), T0 + Budget::WINDOW);

  // Another address has a budget of its own meanwhile.
  EXPECT_EQ(admit_all(budget, ip("fe80::2"), T0 + 59s), Budget::ATTEMPTS_PER_WINDOW);

  EXPECT_TRUE(budget.take_summaries(T0 + Budget::WINDOW - 1ms).empty());
  EXPECT_FALSE(budget.admit(flood, T0 + Budget::WINDOW - 1ms));
  EXPECT_EQ(budget.take_summaries(T0 + Budget::WINDOW),
            std::vector<std::string>{summary("10.0.0.1", 30)});
  EXPECT_TRUE(budget.take_summaries(T0 + Budget::WINDOW).empty()) << "written once";

  // The window has ended: the host starts afresh, and a window that counted nothing ends
  // without a line.
  EXPECT_EQ(admit_all(budget, flood, T0 + Budget::WINDOW), Budget::ATTEMPTS_PER_WINDOW);
  EXPECT_FALSE(budget.next_summary());
  EXPECT_TRUE(budget.take_summaries(T0 + 10 * Budget::WINDOW).empty());
}

TEST(HostLogBudget, AddressesBeyondTheLimitShareOneWindow) {
  Budget budget;
  for (std::size_t i = 0; i < Budget::MAX_HOSTS; ++i)
    ASSERT_TRUE(budget.admit(ip(fmt::format("10.0.1.{}", i)), T0));
  // Two more addresses: one budget between them.
  std::size_t admitted = 0;
  for (std::size_t i = 0; i < Budget::ATTEMPTS_PER_WINDOW; ++i)
    admitted += budget.admit(ip(i % 2 ? "10.0.2.1" : "10.0.2.2"), T0 + 1s);
  EXPECT_EQ(admitted, Budget::ATTEMPTS_PER_WINDOW);
  EXPECT_FALSE(budget.admit(ip("10.0.2.1"), T0 + 1s));
  EXPECT_FALSE(budget.admit(ip("10.0.2.3"), T0 + 1s));
  EXPECT_TRUE(budget.count(ip("10.0.2.1"), T0 + 1s));
  EXPECT_FALSE(budget.count(ip("10.0.2.3"), T0 + 1s));
  EXPECT_EQ(budget.take_summaries(T0 + 1s + Budget::WINDOW),
            std::vector<std::string>{summary("others", 2)});
  // The windows of the first addresses ended too: a new address has a window of its own.
  EXPECT_EQ(admit_all(budget, ip("10.0.2.3"), T0 + 2s + Budget::WINDOW),
            Budget::ATTEMPTS_PER_WINDOW);
}

TEST(HostLogBudget, AtShutdownEveryCountIsSummarisedWithTheTimeItsWindowRan) {
  Budget budget;
  admit_all(budget, ip("10.0.0.1"), T0);
  budget.count(ip("10.0.0.1"), T0 + 1s);
  admit_all(budget, ip("::1"), T0 + 20s);
  budget.count(ip("::1"), T0 + 20s);
  budget.count(ip("::1"), T0 + 20s);
  EXPECT_EQ(budget.take_summaries(T0 + 25s, true),
            (std::vector<std::string>{summary("10.0.0.1", 1, 25000), summary("::1", 2, 5000)}));
  EXPECT_FALSE(budget.next_summary());
}

}  // namespace
}  // namespace transport
