/*
 * Turns single lines into numbered batches and posts them from background threads. WritePoint
 * appends to one pending string, which is cut by size, age, a Flush or Close into a batch at the
 * back of the outbox. Each sender takes the front batch, posts it without the lock, then locks
 * again to count it as sent, drop it or put it back in sequence order with a pause. mu_ guards
 * this shared state, and a batch's points count in outboxPoints_ only while it is in the outbox.
 * Close sets a deadline, wakes all waiters, joins the senders and closes the error queue last.
 */
#include "pkg/influxClient/influxAsyncClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>

#include "pkg/httpClient/httpClient.h"
#include "pkg/orvChan/shutdown.h"

namespace influxclient {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The kept part of the body ends up in an error text, so its size is bounded.
constexpr size_t kMaxKeptBody = 1024;

// libcurl's global setup should be done once before other threads use it; call_once also covers
// writers constructed at the same time.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A plain integer lets the deadline sit in an atomic that the progress callback reads without mu_.
int64_t steadyMs(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

struct Answer {
  std::string statusLine;
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::string_view h(data, size * n);
  // The last status line wins (a "100 Continue" comes first).
  if (h.size() > 5 && h.substr(0, 5) == "HTTP/") {
    auto sp = h.find(' ');
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found". Without a space the text is empty, and post
    // falls back to the numeric status.
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : h.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    a->statusLine.assign(rest);
  }
  return size * n;
}

// With 1000 bytes kept and 100 arriving, 24 are appended. The full length is still returned,
// because libcurl takes a smaller count as a write error and ends the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  size_t len = size * n;
  if (a->body.size() < kMaxKeptBody) a->body.append(data, std::min(len, kMaxKeptBody - a->body.size()));
  return len;
}

// Ends a request under way once Close's time is up.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* abortAt = static_cast<std::atomic<int64_t>*>(user);
  int64_t at = abortAt->load(std::memory_order_relaxed);
  // Zero means that Close has not begun. A return of 1 makes libcurl stop with
  // CURLE_ABORTED_BY_CALLBACK, which post puts into words.
  return at != 0 && steadyMs(Clock::now()) >= at ? 1 : 0;
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The pause before repeat number n + 1 (n repeats so far): the first retry
// interval times base^n, at most the longest pause.
milliseconds backoff(const WriteOptions& w, unsigned n) {
  // With an interval of 5000 ms and base 2 the pauses are 5000, 10000, 20000 and so on. The power
  // is taken in double and capped before the cast, so a large n does not overflow the integer.
  // Base 0 counts as 1, a constant pause.
  double ms = static_cast<double>(w.retryIntervalMs) * std::pow(static_cast<double>(std::max(1u, w.exponentialBase)), n);
  ms = std::min(ms, static_cast<double>(w.maxRetryIntervalMs));
  return milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

AsyncWriter::AsyncWriter(AsyncSettings s) : s_(std::move(s)) {
  globalInit();
  while (!s_.serverURL.empty() && s_.serverURL.back() == '/') s_.serverURL.pop_back();
  writeURL_ = s_.serverURL + "/api/v2/write?bucket=" + QueryEscape(s_.bucket) + "&org=" + QueryEscape(s_.org) +
              "&precision=" + QueryEscape(s_.precision);
  if (s_.write.batchSize == 0) s_.write.batchSize = 1;
  errors_ = orvchan::MakeChan<orv::Error>(std::max<size_t>(1, s_.errorQueueSize));
  // Room for 128 bytes a line, counted for at most 65536 points, so a huge batch size reserves no
  // more than 8 MiB up front.
  pending_.reserve(std::min<size_t>(s_.write.batchSize, 1u << 16) * 128);
  // The threads start last because run uses the settings, URL and error queue at once.
  for (unsigned i = 0; i < std::max(1u, s_.senders); ++i) senders_.emplace_back([this] { run(); });
}

AsyncWriter::~AsyncWriter() { Close(); }

void AsyncWriter::SetWriteFailedCallback(WriteFailedCallback cb) {
  orv::MutexLock lk(mu_);
  callback_ = std::move(cb);
}

// Lines are joined without a separator, so each must bring its own line feed. The room check looks
// at cut batches only, not at pending or in-flight points.
void AsyncWriter::WritePoint(std::string_view line) {
  bool wake = false;
  {
    orv::UniqueLock lk(mu_);
    // A healthy server that takes batches more slowly than they come holds
    // the caller here rather than have batches dropped. A failing one never
    // does: then the retry buffer limit applies.
    if (!retrying_ && outboxPoints_ >= s_.write.retryBufferLimit && !closing_) {
      ++stats_.waits;
      room_.wait(lk.native(), [&]() ORV_REQUIRES(mu_) {
        return retrying_ || closing_ || outboxPoints_ < s_.write.retryBufferLimit;
      });
    }
    // Close may also have begun during the wait above.
    if (closing_) return;
    if (pendingPoints_ == 0) {
      // The age of a batch counts from its first point. An idle sender may be sleeping without a
      // time limit, so it must wake to work out the new due time.
      pendingSince_ = Clock::now();
      wake = true;  // the sender arms the flush interval
    }
    pending_.append(line);
    ++pendingPoints_;
    ++stats_.pointsQueued;
    if (pendingPoints_ >= s_.write.batchSize) {
      cutLocked();
      wake = true;
    }
  }
  if (wake) cv_.notify_one();
}

// Moves the pending text into a batch with the next sequence number; does nothing when no point is
// pending, so numbers have no gaps.
void AsyncWriter::cutLocked() {
  if (pendingPoints_ == 0) return;
  Batch b;
  b.text = std::move(pending_);
  b.points = pendingPoints_;
  b.seq = nextSeq_++;
  // The size of this batch is the guess for the next one, which saves regrowing the string line by
  // line.
  size_t cap = b.text.size();
  pending_ = std::string();
  pending_.reserve(cap);
  pendingPoints_ = 0;
  outboxPoints_ += b.points;
  outbox_.push_back(std::move(b));
  enforceLimitLocked();
}

// While the server fails, the waiting batches keep at most the retry buffer
// limit of points; the oldest go first, but the newest one always stays.
void AsyncWriter::enforceLimitLocked() {
  // With a limit of 10000 and three waiting batches of 5000, the oldest goes and 10000 points
  // stay. The size check also guarantees a front batch after the pop.
  while (retrying_ && outboxPoints_ > s_.write.retryBufferLimit && outbox_.size() > 1) {
    Batch b = std::move(outbox_.front());
    outbox_.pop_front();
    // The server is still down: the next batch waits out the same pause.
    outbox_.front().notBefore = std::max(outbox_.front().notBefore, b.notBefore);
    dropLocked(b, "retry buffer full", " (limit " + std::to_string(s_.write.retryBufferLimit) + " points)");
  }
}

// The caller has already taken b out of the outbox. If its number is in inFlight_, its points were
// subtracted when it was taken; otherwise they are subtracted here.
void AsyncWriter::dropLocked(Batch& b, std::string_view reason, const std::string& detail) {
  auto it = std::find(inFlight_.begin(), inFlight_.end(), b.seq);
  if (it != inFlight_.end()) inFlight_.erase(it);
  else outboxPoints_ -= b.points;
  ++stats_.batchesDropped;
  stats_.pointsDropped += b.points;
  if (s_.onDropped) s_.onDropped(b.points, reason);
  report("dropped a batch of " + std::to_string(b.points) + " points (" + std::to_string(b.text.size()) +
         " bytes): " + std::string(reason) + detail);
  done_.notify_all();
}

void AsyncWriter::report(std::string msg) {
  // A full queue is counted, not waited for: mu_ is held here, and a slow reader would stall
  // writers and senders.
  if (!errors_->TrySend(orv::Error(std::move(msg)))) ++stats_.errorsNotQueued;
}

// The outbox is sorted, so its front has the lowest waiting number. With 5 in flight and 6 at the
// front, everything up to 4 is done, but not up to 5.
bool AsyncWriter::doneUpToLocked(uint64_t seq) const {
  if (nextSeq_ <= seq) return false;  // not even cut yet
  for (uint64_t f : inFlight_)
    if (f <= seq) return false;
  return outbox_.empty() || outbox_.front().seq > seq;
}

void AsyncWriter::Flush() {
  orv::UniqueLock lk(mu_);
  if (closing_) return;
  // Pending points will become batch nextSeq_; with none pending, the last cut batch is the
  // target. Zero means nothing was ever cut. Points queued later can't prolong the wait beyond
  // that batch.
  uint64_t target = pendingPoints_ > 0 ? nextSeq_ : nextSeq_ - 1;
  if (target == 0 || doneUpToLocked(target)) return;
  flushRequested_ = true;
  cv_.notify_one();
  done_.wait(lk.native(), [&]() ORV_REQUIRES(mu_) { return closing_ || doneUpToLocked(target); });
}

void AsyncWriter::run() {
  // Each sender keeps its own handle, since a handle must not be used by two threads at once;
  // reusing it lets the connection stay open between batches.
  CURL* curl = curl_easy_init();
  orv::UniqueLock lk(mu_);
  for (;;) {
    auto now = Clock::now();
    if (closing_) {
      cutLocked();
      // A batch in flight on another sender does not hold this thread: that sender puts it back
      // and repeats it itself if it fails.
      if (outbox_.empty()) break;
      if (now >= closeDeadline_) {
        while (!outbox_.empty()) {
          Batch b = std::move(outbox_.front());
          outbox_.pop_front();
          dropLocked(b, "not sent before the close time limit", "");
        }
        break;
      }
    } else if (pendingPoints_ > 0 &&
               (flushRequested_ || now - pendingSince_ >= milliseconds(s_.write.flushIntervalMs))) {
      cutLocked();
    }
    flushRequested_ = false;

    // While a failed batch waits for its repeat, one request at a time:
    // the server is in trouble, and the batches keep their order.
    const bool mayTake = !retrying_ || inFlight_.empty();
    // A new batch has the clock's epoch as notBefore and is therefore due at once.
    if (mayTake && !outbox_.empty() && outbox_.front().notBefore <= now) {
      Batch b = std::move(outbox_.front());
      outbox_.pop_front();
      outboxPoints_ -= b.points;
      inFlight_.push_back(b.seq);
      room_.notify_all();
      if (!outbox_.empty() && !retrying_) cv_.notify_one();  // another sender may take the next one
      // The request and the callback run unlocked so that WritePoint goes on meanwhile; the number
      // in inFlight_ keeps Flush waiting for this batch.
      lk.unlock();
      bool retryable = true;
      orv::Error err = post(curl, b.text, retryable);
      bool repeat = true;
      if (err) {
        WriteFailedCallback cb;
        {
          orv::MutexLock l(mu_);
          cb = callback_;
        }
        if (cb) repeat = cb(b.text, b.attempts, err);
      }
      lk.lock();
      now = Clock::now();
      if (!err) {
        inFlight_.erase(std::find(inFlight_.begin(), inFlight_.end(), b.seq));
        // Senders held back by mayTake sleep without regard to the outbox, so they need this
        // wake-up.
        if (retrying_) cv_.notify_all();  // the other senders may go on
        retrying_ = false;
        // The server takes batches again: what waits out a pause (another
        // sender's failed batch) goes now.
        for (auto& q : outbox_) q.notBefore = std::min(q.notBefore, now);
        room_.notify_all();
        ++stats_.batchesSent;
        stats_.pointsSent += b.points;
        done_.notify_all();
        continue;
      }
      ++stats_.failedWrites;
      const WriteOptions& w = s_.write;
      if (!retryable) {
        dropLocked(b, "refused by the server", ": " + err.message());
        continue;
      }
      if (!repeat) {
        dropLocked(b, "given up by the write-failed callback", " after " + std::to_string(b.attempts) + " repeats: " + err.message());
        continue;
      }
      // With maxRetries 3 a batch is sent at most four times: once, then three repeats.
      if (b.attempts >= w.maxRetries) {
        dropLocked(b, "max retries reached", " (" + std::to_string(w.maxRetries) + "): " + err.message());
        continue;
      }
      if (b.attempts == 0) b.firstFailure = now;
      auto next = now + backoff(w, b.attempts);
      // The coming pause counts too: with a limit of 180 s, a first failure 170 s ago and a pause
      // of 20 s, the batch is dropped now.
      if (next - b.firstFailure > milliseconds(w.maxRetryTimeMs)) {
        dropLocked(b, "max retry time passed", " (" + std::to_string(w.maxRetryTimeMs) + " ms): " + err.message());
        continue;
      }
      ++b.attempts;
      b.notBefore = next;
      // Must be set before enforceLimitLocked below, which does nothing otherwise.
      retrying_ = true;
      room_.notify_all();
      inFlight_.erase(std::find(inFlight_.begin(), inFlight_.end(), b.seq));
      outboxPoints_ += b.points;
      // Goes back by number, for example 5 before 6 and 7, which doneUpToLocked relies on.
      auto pos = std::lower_bound(outbox_.begin(), outbox_.end(), b.seq,
                                  [](const Batch& x, uint64_t seq) { return x.seq < seq; });
      outbox_.insert(pos, std::move(b));
      enforceLimitLocked();
      cv_.notify_all();
      continue;
    }

    // Sleep until the next thing falls due.
    Clock::time_point wake = Clock::time_point::max();
    // Without mayTake, a due batch that this sender may not take would give a wake time in the
    // past, and the loop would spin.
    if (mayTake && !outbox_.empty()) wake = outbox_.front().notBefore;
    if (pendingPoints_ > 0 && !closing_)
      wake = std::min(wake, pendingSince_ + milliseconds(s_.write.flushIntervalMs));
    if (closing_) wake = std::min(wake, closeDeadline_);
    if (wake == Clock::time_point::max()) cv_.wait(lk.native());
    else cv_.wait_until(lk.native(), wake);
  }
  done_.notify_all();
  cv_.notify_all();
  lk.unlock();
  if (curl) curl_easy_cleanup(curl);
}

// Returns an empty error on a 2xx answer. retryable starts as true, so failures without an answer,
// such as a refused connection, are repeated.
orv::Error AsyncWriter::post(void* handle, const std::string& body, bool& retryable) {
  retryable = true;
  CURL* c = static_cast<CURL*>(handle);
  if (!c) return orv::Error("Post \"" + writeURL_ + "\": no HTTP handle");
  std::string compressed;
  std::string_view payload = body;
  if (s_.write.useGZip) {
    if (auto err = orvhttp::Gzip(body, compressed)) {
      // The same text would fail to compress again.
      retryable = false;
      return err;
    }
    payload = compressed;
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: text/plain; charset=utf-8");
  // An empty Expect removes the header libcurl may add to larger posts, and with it the wait for
  // "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  if (s_.write.useGZip) headers = curl_slist_append(headers, "Content-Encoding: gzip");
  std::string auth;
  if (!s_.token.empty()) {
    auth = "Authorization: Token " + s_.token;
    headers = curl_slist_append(headers, auth.c_str());
  }
  Answer a;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, writeURL_.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy this data; body and compressed both outlive the transfer. The size is
  // set explicitly because gzip output may contain NUL bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "orvmetricd");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
  // libcurl calls onProgress only when progress is switched on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &abortAtMs_);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s_.httpRequestTimeoutSec) * 1000L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  // errbuf ends with this call while the handle lives on, so the handle must not keep the pointer.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? trimRight(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK) why = "ended by Close";
    return orv::Error("Post \"" + writeURL_ + "\": " + why);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return {};
  // Only overload and server faults may pass: any other answer would be
  // the same on every repeat.
  retryable = status == 429 || status == 408 || status >= 500;
  std::string msg = a.statusLine.empty() ? std::to_string(status) : a.statusLine;
  std::string detail = trimRight(a.body);
  if (!detail.empty()) msg += ": " + detail;
  return orv::Error(msg);
}

// closeMu_ is held to the end, so a second caller returns only after the first has finished. Not
// to be called from the write-failed callback, which runs on a thread joined here.
void AsyncWriter::Close() {
  orv::MutexLock c(closeMu_);
  if (closed_) return;
  closed_ = true;
  {
    orv::MutexLock lk(mu_);
    closing_ = true;
    auto now = Clock::now();
    // In a shutdown the process-wide deadline bounds the last sends, not a
    // time of our own counted from here.
    closeDeadline_ = orvchan::ShuttingDown() ? orvchan::ShutdownDeadline() : now + s_.closeTimeout;
    abortAtMs_.store(steadyMs(closeDeadline_), std::memory_order_relaxed);
    // What waits for a pause gets one more try now.
    for (auto& b : outbox_) b.notBefore = std::min(b.notBefore, now);
  }
  cv_.notify_all();
  done_.notify_all();
  room_.notify_all();
  // mu_ is free again here, since the senders need it to finish; the error queue stays open until
  // they have reported their last drops.
  for (auto& t : senders_)
    if (t.joinable()) t.join();
  errors_->Close();
}

AsyncStats AsyncWriter::Stats() const {
  orv::MutexLock lk(mu_);
  return stats_;
}

}  // namespace influxclient
