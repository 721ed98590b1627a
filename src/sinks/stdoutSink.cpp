#include "sinks/stdoutSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/lineprotocol/recordLine.h"
#include "pkg/orvCore/checkMode.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvCore/posix.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/sinkConfig.h"

namespace sinks {

namespace {

bool isPipeOrSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

std::pair<std::unique_ptr<Sink>, orvcore::Error> StdoutSink::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<StdoutSink> s(new StdoutSink());
  s->name = "StdoutSink(" + name + ")";
  orvcore::Error err = ReadSinkConfig(s->name, raw, s->config_.common,
                                  [&](orvconfig::Binder& b) { b.String("output_file", s->config_.output_file); });
  if (err) return {nullptr, err};

  const std::string& path = s->config_.output_file;
  if (!path.empty()) {
    std::string lower = path;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "stderr") {
      s->output_ = 2;
    } else if (lower == "stdout") {
      s->output_ = 1;
    } else if (orvcore::CheckOnly()) {
      // The check must not create or change the file, only see that it could.
      std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
      bool exists = ::access(path.c_str(), F_OK) == 0;
      if (::access(exists ? path.c_str() : dir.c_str(), exists ? W_OK : W_OK | X_OK) != 0)
        return {nullptr, orvcore::OsError("open", path, errno)};
    } else {
      // Appended to: a restart keeps the records of the last run, and
      // writing from the start would leave an old tail behind the new lines.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) return {nullptr, orvcore::OsError("open", path, errno)};
      s->output_ = fd;
      s->ownsOutput_ = true;
    }
  }
  s->pipe_ = isPipeOrSocket(s->output_);
  s->meta_as_tags = MetaAsTagsSet(s->config_.common.meta_as_tags);
  return {std::move(s), orvcore::Error()};
}

StdoutSink::~StdoutSink() { Close(); }

namespace {
// A burst larger than this is written in parts, so a long burst of long
// lines does not grow the buffer without bound.
constexpr size_t kMaxPending = 256 * 1024;
}  // namespace

orvcore::Error StdoutSink::Write(const orvmetric::ConstOrvMetricPtr& m) {
  // A record line protocol cannot carry (its name cannot be written, no
  // field is left) is not written rather than written so that no reader can
  // take it back; the manager logs the error, the loss is counted here.
  if (orvcore::Error err = lineprotocol::AppendRecordLine(lines_, *m, meta_as_tags)) {
    orvcore::CountDropped(name, "write failed");
    return orvcore::Error("record not writable as line protocol: " + err.message());
  }
  if (lines_.size() >= kMaxPending) EndBurst();
  return {};
}

void StdoutSink::EndBurst() {
  // One write for the whole burst; only a short write (a signal, a full
  // pipe) makes a second one for the rest.
  const char* p = lines_.data();
  size_t left = lines_.size();
  while (left > 0 && output_ >= 0) {
    ssize_t n = pipe_ ? orvcore::WriteNoSigpipe(output_, p, left) : ::write(output_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  lines_.clear();
}

orvcore::Error StdoutSink::Flush() {
  EndBurst();
  (void)::fsync(output_);
  return {};
}

void StdoutSink::Reopen() {
  if (!ownsOutput_) return;
  EndBurst();
  int fd = ::open(config_.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    orvlogger::ComponentError(name, "reopen:", orvcore::OsError("open", config_.output_file, errno).message(),
                              "- writing on to the file open before");
    return;
  }
  ::close(output_);
  output_ = fd;
}

void StdoutSink::Close() {
  EndBurst();
  if (ownsOutput_) {
    ::close(output_);
    ownsOutput_ = false;
    output_ = -1;
  }
}

}  // namespace sinks
