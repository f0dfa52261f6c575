// Time and memory of masking a password in a 64 MiB text: whole, and the two
// heads a refusal logs and hands on. See bench/README.md.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zovos.h"

int main() {
  std::string pw(59, 'x');
  for (int i = 0; i < 59; i++) pw[i] = "abcdefghijklmnopqrstuvwxyz0123456789\"/\\"[i % 39];
  std::string msg;
  msg.reserve(64u << 20);
  while (msg.size() < (64u << 20)) msg += "refused " + pw + " for user admin; ";
  const char *s[] = {pw.c_str()};
  auto t0 = std::chrono::steady_clock::now();
  size_t used = 0;
  for (int i = 0; i < 2; i++) free(os_mask_secrets_head(msg.data(), msg.size(), s, 1, 200, &used));
  auto t1 = std::chrono::steady_clock::now();
  char *m = os_mask_secrets(msg.data(), msg.size(), s, 1);
  auto t2 = std::chrono::steady_clock::now();
  free(m);
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("two heads of 200: %.3f ms (read %zu bytes); whole 64 MiB: %.2f s; peak RSS %ld MiB (text itself 64 MiB)\n",
         std::chrono::duration<double, std::milli>(t1 - t0).count(), used,
         std::chrono::duration<double>(t2 - t1).count(), ru.ru_maxrss / 1024);
}
