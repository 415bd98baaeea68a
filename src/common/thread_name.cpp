#include "common/thread_name.h"

#include <pthread.h>

#include <string>

namespace zorvex {

void set_current_thread_name(std::string_view name) {
  constexpr std::size_t kMaxBytes = 15;  // the kernel's limit, without the terminator
  const std::string truncated(name.substr(0, kMaxBytes));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

}  // namespace zorvex
