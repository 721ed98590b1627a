// The receive manager's reload against its other callers: posts to a kept
// receiver while reloads replace another one, and a stop during a reload.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "receivers/httpTestClient.h"
#include "receivers/receiveManager.h"
#include "support/harness.h"
#include "support/testProcess.h"

using namespace std::chrono_literals;

namespace {

std::string entry(int port, const std::string& extra = "") {
  return R"({"type": "http", "address": "127.0.0.1", "port": ")" + std::to_string(port) + "\"" + extra + "}";
}

}  // namespace

// Reloads one after the other replace the second receiver while a client
// posts to the first on new connections: none is refused or lost. Then a
// reload and Close race: both return, and afterwards nothing listens.
TEST(ReceiveManagerReload, KeptReceiverServesThroughReloadsAndCloseEndsThem) {
  harness::LogCapture log;
  testsupport::TempDir dir;
  const int keep = testsupport::FreePort(), other = testsupport::FreePort();
  const std::string path = dir.file("receivers.json");
  auto write = [&](int n) {
    testsupport::WriteFile(path, R"({"keep": )" + entry(keep) + R"(, "other": )" +
                                     entry(other, R"(, "max_tags": )" + std::to_string(n)) + "}");
  };
  write(1);
  orvchan::WaitGroup wg;
  auto [m, err] = receivers::NewReceiveManager(&wg, path);
  ASSERT_FALSE(err);
  auto out = orvmetric::MakeMetricChan(100000);
  m->AddOutput(out);
  m->Start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::TcpOpen(keep); }, 5s));

  std::atomic<bool> stop{false};
  std::atomic<int> posted{0}, failed{0};
  std::thread poster([&] {
    while (!stop) {
      httptest::Client c;  // a new connection each time
      auto r = c.Do("POST", "http://127.0.0.1:" + std::to_string(keep) + "/", "m value=1 1\n");
      (r.status >= 200 && r.status < 300 ? posted : failed)++;
    }
  });
  for (int i = 2; i < 12; ++i) {
    write(i);
    auto o = m->Reload(path);
    ASSERT_FALSE(o.err) << o.err.message();
    ASSERT_EQ(o.replaced, std::vector<std::string>{"other"});
  }
  stop = true;
  poster.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(posted.load(), 0);
  EXPECT_EQ(out->Len(), static_cast<size_t>(posted.load()));

  write(100);
  orvcore::ReloadOutcome o;
  std::thread reloader([&] { o = m->Reload(path); });
  m->Close();
  reloader.join();
  EXPECT_FALSE(testsupport::TcpOpen(keep));
  EXPECT_FALSE(testsupport::TcpOpen(other));
  EXPECT_TRUE(m->Reload(path).err);
}
