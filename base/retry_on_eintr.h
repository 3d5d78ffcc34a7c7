#ifndef BASE_RETRY_ON_EINTR_H_
#define BASE_RETRY_ON_EINTR_H_

#include <cerrno>

// Runs |call| again for as long as it fails with -1 and errno EINTR (a signal interrupted it);
// returns the first other result. Async-signal-safe when |call| is, so a forked child may use it.
//
// Never wrap close(2) in it: on Linux the descriptor is released even when close is interrupted,
// and by the time it would be retried another thread may have been given the same number.
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

#endif  // BASE_RETRY_ON_EINTR_H_
