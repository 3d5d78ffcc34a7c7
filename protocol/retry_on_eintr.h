#ifndef PROTOCOL_RETRY_ON_EINTR_H_
#define PROTOCOL_RETRY_ON_EINTR_H_

#include <cerrno>

// Runs |call| again for as long as it fails with -1 and errno EINTR (a signal interrupted it);
// returns the first other result.
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

#endif  // PROTOCOL_RETRY_ON_EINTR_H_
