#include "accounts/account_operations.h"

#include <cstdio>

namespace zorvex::accounts {

Result<AccountOperationGate::Permit> AccountOperationGate::try_take() {
  bool expected = false;
  if (!held_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return fail("account-busy");
  return Permit(this);
}

AccountOperationGate& account_operation_gate() {
  static AccountOperationGate gate;
  return gate;
}

std::uint64_t authority_wait_elapsed_ms(std::chrono::steady_clock::time_point start,
                                        std::chrono::steady_clock::time_point now) {
  if (now <= start) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  // Whole seconds times 1000 plus the sub-second part's milliseconds: the same as nanoseconds
  // divided by 1,000,000, and a 64-bit count of nanoseconds cannot overflow it.
  return static_cast<std::uint64_t>(elapsed) / 1'000'000U;
}

void log_authority_wait_end(std::chrono::steady_clock::time_point start) {
  const std::uint64_t elapsed = authority_wait_elapsed_ms(start, std::chrono::steady_clock::now());
  std::fprintf(stderr, "[Zorv authority] event=wait-end reason=owned-writer elapsed_ms=%llu\n",
               static_cast<unsigned long long>(elapsed));
}

}  // namespace zorvex::accounts
