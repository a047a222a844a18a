/*
 * Checks the access log through an output function that appends to a string, so each test can
 * compare the whole text written. The tests cover the counting of polls between other requests,
 * the exact matching of poll paths and counting from several threads.
 */
#include "http/access_log.h"

#include <gtest/gtest.h>

#include "http/access_token.h"

#include <string>
#include <thread>
#include <vector>

namespace kest {
namespace {

// Many polls leave no line of their own; the next other request says how
// many there were; tokens are never written.
TEST(AccessLog, CountsStatusPollsAndLogsEveryOtherRequest) {
  std::string log;
  AccessLog access([&log](const std::string& lines) { log += lines; });
  for (int i = 0; i < 1000; ++i) {
    access.request("/cmd/system/get-status");
    access.request("/cmd/system/get-progress");
  }
  // Polls alone write nothing, however many there are.
  EXPECT_EQ(log, "");
  access.request("/cmd/repository/search-packages");
  access.request("/cmd/download/get-download-status");
  access.request("/cmd/repository/get-package-details");
  access.request("/assets/js/0123456789abcdef0123456789abcdef.js");
  // The loop made 1000 rounds of two polls, hence 2000. The single poll after the search gives 1,
  // which shows that the count starts again, and the last request has no count line because no
  // poll came before it.
  EXPECT_EQ(log,
            "[Router] Status polls since the last request : 2000\n"
            "[Router] Request from : /cmd/repository/search-packages\n"
            "[Router] Status polls since the last request : 1\n"
            "[Router] Request from : /cmd/repository/get-package-details\n"
            "[Router] Request from : " +
                access_token::redact("/assets/js/0123456789abcdef0123456789abcdef.js") + "\n");
  EXPECT_EQ(log.find("get-status"), std::string::npos);
  EXPECT_EQ(log.find("0123456789abcdef0123456789abcdef"), std::string::npos);
}

TEST(AccessLog, KnowsThePollsOnlyByTheirWholePath) {
  EXPECT_TRUE(AccessLog::is_status_poll("/cmd/system/get-status"));
  EXPECT_TRUE(AccessLog::is_status_poll("/cmd/update/get-update-system-result"));
  // A poll path followed by more text is an ordinary request.
  EXPECT_FALSE(AccessLog::is_status_poll("/cmd/system/get-status-and-more"));
  EXPECT_FALSE(AccessLog::is_status_poll("/cmd/update/update-system"));
  EXPECT_FALSE(AccessLog::is_status_poll(""));
}

// Polls counted from several threads at once are all counted.
TEST(AccessLog, CountsPollsFromSeveralThreads) {
  std::string log;
  AccessLog access([&log](const std::string& lines) { log += lines; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&access] {
      for (int i = 0; i < 500; ++i) access.request("/cmd/system/get-status");
    });
  // All polls must be counted before the request below reads the count: 4 threads with 500 polls
  // each give 2000.
  for (std::thread& t : threads) t.join();
  access.request("/");
  EXPECT_EQ(log, "[Router] Status polls since the last request : 2000\n[Router] Request from : /\n");
}

}  // namespace
}  // namespace kest
