#include "sinks/stdoutSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sinks/sinkConfig.h"

namespace sinks {

std::pair<std::unique_ptr<Sink>, orv::Error> StdoutSink::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<StdoutSink> s(new StdoutSink());
  s->name = "StdoutSink(" + name + ")";
  orv::Error err = ReadSinkConfig(s->name, raw, {"output_file"}, s->config.common, [&](const orvjson::json& j) {
    return orvjson::GetString(j, "output_file", s->config.output_file);
  });
  if (err) return {nullptr, err};

  const std::string& path = s->config.output_file;
  if (!path.empty()) {
    std::string lower = path;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "stderr") {
      s->output = 2;
    } else if (lower == "stdout") {
      s->output = 1;
    } else {
      // Truncated on open: the file holds this run's lines only. Without
      // it, a shorter new content would leave the old file's tail behind
      // the last new line, a garbled file.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return {nullptr, orv::OsError("open", path, errno)};
      s->output = fd;
      s->ownsOutput = true;
    }
  }
  s->meta_as_tags = MetaAsTagsSet(s->config.common.meta_as_tags);
  return {std::move(s), orv::Error()};
}

StdoutSink::~StdoutSink() { Close(); }

orv::Error StdoutSink::Write(const orvmetric::OrvMetricPtr& m) {
  line.clear();
  m->AppendLineProtocol(line, meta_as_tags);
  // One write per line; only a short write (a signal, a full pipe) makes a
  // second one for the rest, so a line is never cut.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(output, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

orv::Error StdoutSink::Flush() {
  (void)::fsync(output);
  return {};
}

void StdoutSink::Close() {
  if (ownsOutput) {
    ::close(output);
    ownsOutput = false;
    output = -1;
  }
}

}  // namespace sinks
