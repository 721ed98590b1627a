#include "support/recordingServer.h"

#include <sys/socket.h>

#include <httplib.h>
#include <strings.h>

namespace testsupport {

// Compares names without regard to case and returns the first match. An absent header and an empty
// one both give ""; HasHeader tells them apart.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

std::string RecordedRequest::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

RecordingServer::RecordingServer() : RecordingServer(0) {}

namespace {

// The library listens with a backlog of 5; a client that sends from
// hundreds of threads at once overflows it, and the kernel then leaves
// connections hanging until the client's time limit. Raise it.
class WideBacklogServer : public httplib::Server {
 public:
  // Needs the bound socket, so it has to follow the bind; a second listen on the same socket
  // replaces its backlog.
  void WidenBacklog() { ::listen(svr_sock_, 1024); }
};

}  // namespace

RecordingServer::RecordingServer(int port) : srv_(std::make_unique<WideBacklogServer>()) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
  srv_->Get(".*", h);
  srv_->Post(".*", h);
  // Short, so that stopping a server whose client keeps a connection open
  // does not wait long for that connection.
  srv_->set_keep_alive_timeout(1);
  // The library's pool follows the number of cores (8 on a small machine),
  // and every kept-alive connection holds one worker: clients that send
  // from many threads at once would wait for a free worker longer than
  // their time limit.
  srv_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  if (port == 0) {
    port_ = srv_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = srv_->bind_to_port("127.0.0.1", port) ? port : 0;
    // A given port that cannot be bound leaves port_ at 0 and no thread running; Stop copes with
    // that through its joinable check.
    if (port_ == 0) return;
  }
  static_cast<WideBacklogServer*>(srv_.get())->WidenBacklog();
  th_ = std::thread([this] { srv_->listen_after_bind(); });
  // Waits for the accept loop at most 200 times 5 ms, about one second, and then returns either
  // way.
  for (int i = 0; i < 200 && !srv_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

RecordingServer::~RecordingServer() { Stop(); }

void RecordingServer::Stop() {
  {
    // Held handlers must be released before the join, or it would wait for their time limits. The
    // lock ends with this block because a waking handler needs it to finish.
    std::lock_guard<std::mutex> lk(m_);
    releasing_ = true;
  }
  cv_.notify_all();
  if (srv_) srv_->stop();
  if (th_.joinable()) th_.join();
}

std::string RecordingServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RecordingServer::SetPostStatus(int status) {
  std::lock_guard<std::mutex> lk(m_);
  postStatus_ = status;
}
void RecordingServer::SetPostDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(m_);
  postDelay_ = d;
}
void RecordingServer::SetNoAnswer(bool on) {
  std::lock_guard<std::mutex> lk(m_);
  noAnswer_ = on;
  // Release leaves the flag set, so later POSTs are neither held nor delayed until this call
  // clears it, whether on is true or false.
  releasing_ = false;
}
void RecordingServer::Release() {
  {
    std::lock_guard<std::mutex> lk(m_);
    releasing_ = true;
  }
  cv_.notify_all();
}
// With (503, 2, 1) the next two POSTs get 503 and "Retry-After: 1", and the third gets the usual
// answer. A retryAfterSec of 0 leaves the header out.
void RecordingServer::SetPostFailures(int status, int count, int retryAfterSec) {
  std::lock_guard<std::mutex> lk(m_);
  failStatus_ = status;
  failCount_ = count;
  failRetryAfter_ = retryAfterSec;
}

std::vector<RecordedRequest> RecordingServer::Accepted() const {
  std::lock_guard<std::mutex> lk(m_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.method == "POST" && r.status >= 200 && r.status < 300) out.push_back(r);
  return out;
}

void RecordingServer::SetGetStatus(int status) {
  std::lock_guard<std::mutex> lk(m_);
  getStatus_ = status;
}

// The pointers must be the httplib request and response that the constructor's lambda passes.
void RecordingServer::handle(const void* rq, void* rs) {
  const auto& req = *static_cast<const httplib::Request*>(rq);
  auto& res = *static_cast<httplib::Response*>(rs);
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  r.body = req.body;
  r.remotePort = req.remote_port;
  r.at = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lk(m_);
  const size_t index = requests_.size();
  requests_.push_back(std::move(r));
  // Wakes WaitForCount on arrival, so a request counts there even while its answer is still held.
  cv_.notify_all();
  if (req.method == "GET") {
    res.status = getStatus_;
    requests_[index].status = res.status;
    return;
  }
  // Planned failures come before holding and delay, so they are answered at once.
  if (failCount_ > 0) {
    --failCount_;
    res.status = failStatus_;
    if (failRetryAfter_ > 0) res.set_header("Retry-After", std::to_string(failRetryAfter_));
    requests_[index].status = res.status;
    return;
  }
  if (noAnswer_) {
    // Held until released; bounded so that a forgotten release cannot hang a test run.
    cv_.wait_for(lk, std::chrono::seconds(30), [this] { return releasing_; });
  } else if (postDelay_.count() > 0) {
    cv_.wait_for(lk, postDelay_, [this] { return releasing_; });
  }
  // The wait gave up the lock, so a status set meanwhile applies to this answer, and Clear may
  // have emptied the list, hence the index check.
  res.status = postStatus_;
  if (index < requests_.size()) requests_[index].status = res.status;
}

std::vector<RecordedRequest> RecordingServer::Requests(const std::string& method) const {
  std::lock_guard<std::mutex> lk(m_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.method == method) out.push_back(r);
  return out;
}

size_t RecordingServer::Count(const std::string& method) const {
  std::lock_guard<std::mutex> lk(m_);
  size_t n = 0;
  for (const auto& r : requests_)
    if (r.method == method) ++n;
  return n;
}

bool RecordingServer::WaitForCount(size_t n, std::chrono::milliseconds timeout, const std::string& method) const {
  std::unique_lock<std::mutex> lk(m_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t c = 0;
    for (const auto& r : requests_)
      if (r.method == method) ++c;
    return c >= n;
  });
}

void RecordingServer::Clear() {
  std::lock_guard<std::mutex> lk(m_);
  requests_.clear();
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string::npos) nl = body.size();
    out.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace testsupport
