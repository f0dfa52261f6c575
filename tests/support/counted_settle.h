// For a test that reads counted lines back from the log of a service that
// runs in the test's own process (the one zovos of the test binary): the
// counts that earlier tests of the process left waiting for their second to
// end go out once it has, and a count still waiting when a site's next
// event comes goes into that event's line. Run whole, a binary's tests
// would count each other's events in.
#pragma once

#include <sys/stat.h>

#include <string>

#include "support/counted_log.h"
#include "support/wait.h"
#include "zovos.h"

namespace zovtest {

// Waits until every count that waited for its second to end has been
// written to the log at `log`, and returns the log's size then: the lines
// from that byte on are those of what follows. The clock thread of zovos
// writes every waiting count in one pass, in no order, once their second
// has ended; a site of our own, given a count that waits, shows a pass
// done when its line appears, and the pass after that one shows that the
// whole of the first is done. By then a second has begun in which no site
// wrote yet, so the next event of each goes out at once.
inline size_t settle_counted_lines(const std::string &log) {
  static log_count_t *const probe = log_count_site(OS_LOG_INFO, __FILE__, __LINE__);
  static int round = 0;
  for (int passes = 0; passes < 2;) {
    // ".": round 1 is not found in the lines of round 10.
    const std::string text = "counted lines settled, round " + std::to_string(++round) + ".";
    // The first event goes out at once unless the probe wrote in this
    // second already; the second waits, unless the second turned between.
    log_count_ex(probe, "%s", text.c_str());
    log_count_ex(probe, "%s", text.c_str());
    if (counted_more(log_lines(log, text)) == 2) continue;
    EXPECT_TRUE(wait_until([&] { return counted_more(log_lines(log, text)) == 2; }, std::chrono::seconds(20)))
        << "the log count clock wrote nothing";
    passes++;
  }
  struct stat st;
  return stat(log.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

}  // namespace zovtest
