#pragma once
// Captures the log for a test and lets it look at the entries while other
// threads keep logging: each look hands the logger a fresh capture under the
// logger's lock, so the entries taken are no longer written to.

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/orvLogger/orvLogger.h"

namespace testsupport {

class LogWatch {
 public:
  explicit LogWatch(bool debug = true) : debugWas_(orvlogger::DebugEnabled()) {
    orvlogger::SetDebug(debug);
    orvlogger::SetCapture(&caps_[0]);
  }
  ~LogWatch() {
    orvlogger::SetCapture(nullptr);
    orvlogger::SetDebug(debugWas_);
  }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // Every entry so far.
  const orvlogger::Capture& Entries() {
    int next = 1 - cur_;
    caps_[next] = orvlogger::Capture{};
    orvlogger::SetCapture(&caps_[next]);
    auto& c = caps_[cur_];
    all_.debug.insert(all_.debug.end(), c.debug.begin(), c.debug.end());
    all_.info.insert(all_.info.end(), c.info.begin(), c.info.end());
    all_.error.insert(all_.error.end(), c.error.begin(), c.error.end());
    all_.warn.insert(all_.warn.end(), c.warn.begin(), c.warn.end());
    c = orvlogger::Capture{};
    cur_ = next;
    return all_;
  }

  // Entries of one kind that contain the text.
  size_t CountError(const std::string& text) { return count(Entries().error, text); }
  size_t CountDebug(const std::string& text) { return count(Entries().debug, text); }
  std::vector<std::string> Errors(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& e : Entries().error)
      if (e.find(text) != std::string::npos) out.push_back(e);
    return out;
  }

 private:
  static size_t count(const std::vector<std::string>& v, const std::string& text) {
    return static_cast<size_t>(
        std::count_if(v.begin(), v.end(), [&](const std::string& e) { return e.find(text) != std::string::npos; }));
  }

  orvlogger::Capture caps_[2];
  int cur_ = 0;
  orvlogger::Capture all_;
  bool debugWas_;
};

}  // namespace testsupport
