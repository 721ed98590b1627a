#include "sinks/influxSink.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "pkg/orvCore/checkMode.h"
#include "pkg/influxClient/influxClient.h"
#include "pkg/orvChan/shutdown.h"
#include "pkg/orvCore/dropCount.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/sinkConfig.h"
#include "sinks/sinkEncoding.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace sinks {

namespace {

std::atomic<int64_t> gQueueLimitForTest{0};

unsigned wholeMillis(orv::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return static_cast<unsigned>(std::min<int64_t>(ms, 0xffffffffLL));
}

orv::Duration millis(unsigned ms) { return std::chrono::milliseconds(ms); }

}  // namespace

std::pair<std::unique_ptr<Sink>, orv::Error> InfluxSink::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<InfluxSink> s(new InfluxSink());
  if (auto err = s->init(name, raw)) return {nullptr, err};
  return {std::move(s), orv::Error()};
}

orv::Error InfluxSink::init(const std::string& entryName, const std::string& raw) {
  if (int64_t l = gQueueLimitForTest.load(); l > 0) queueLimit = l;
  name = "InfluxSink(" + entryName + ")";
  config = Config{};
  defaultSinkConfig common;
  if (auto err = ReadSinkConfig(name, raw, common, [this](orvconfig::Binder& b) {
        Config& c = config;
        b.String("host", c.host).String("port", c.port).String("database", c.database);
        b.String("user", c.user).Secret("password", c.password).String("organization", c.organization);
        b.Bool("ssl", c.ssl).Int("batch_size", c.batch_size).String("flush_delay", c.flush_delay);
        b.String("http_request_timeout", c.http_request_timeout).String("retry_interval", c.retry_interval);
        b.String("max_retry_interval", c.max_retry_interval);
        b.Uint("retry_exponential_base", c.retry_exponential_base).Uint("max_retries", c.max_retries);
        b.String("max_retry_time", c.max_retry_time).Bool("use_gzip", c.use_gzip);
      }))
    return err;
  config.meta_as_tags = common.meta_as_tags;
  if (config.host.empty()) return orv::Error("missing host configuration required by InfluxSink");
  if (config.port.empty()) return orv::Error("missing port configuration required by InfluxSink");
  if (config.database.empty()) return orv::Error("missing database configuration required by InfluxSink");
  if (config.organization.empty()) return orv::Error("missing organization configuration required by InfluxSink");
  if (config.password.empty()) return orv::Error("missing password configuration required by InfluxSink");

  meta_as_tags = MetaAsTagsSet(config.meta_as_tags);
  for (const auto& k : config.meta_as_tags) {
    // A key listed twice would make every record carrying it a line with
    // two equal tags, which cannot be encoded.
    if (std::find(metaKeys.begin(), metaKeys.end(), k) == metaKeys.end()) metaKeys.push_back(k);
  }

  if (!config.flush_delay.empty()) {
    if (auto d = orv::ParseDuration(config.flush_delay)) flushDelay = *d;
  }
  if (config.batch_size <= 0)
    return orv::Error("batch_size=" + std::to_string(config.batch_size) + " in InfluxDB config must be > 0");

  if (orv::CheckOnly()) return {};
  if (auto err = connect()) return orv::Error("unable to connect: " + err.message());

  orv::MutexLock lk(encoderLock);
  encoder.SetPrecision(lineprotocol::Precision::Nanosecond);
  extended_tag_list.clear();
  return {};
}

orv::Error InfluxSink::connect() {
  std::string url = (config.ssl ? "https://" : "http://") + config.host + ":" + config.port;
  std::string token = config.user.empty() ? config.password : config.user + ":" + config.password;
  orvlogger::ComponentDebug(name, "connect():", "Using URI='" + url + "'", "Org='" + config.organization + "'",
                            "Bucket='" + config.database + "'");

  influxclient::Options opts;
  if (!config.http_request_timeout.empty()) {
    if (auto d = orv::ParseDuration(config.http_request_timeout)) {
      auto sec = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
      // A limit below one second would come out as zero, which means no
      // limit at all: a silent server would then hold a send (and Close)
      // forever.
      if (sec == 0 && d->count() > 0) sec = 1;
      opts.httpRequestTimeoutSec = sec < 0 ? 0 : static_cast<unsigned>(std::min<int64_t>(sec, 0xffffffffLL));
    } else {
      orvlogger::ComponentError(name, "connect():", "Failed to parse duration for HTTP RequestTimeout: ",
                                config.http_request_timeout);
    }
  }
  orvlogger::ComponentDebug(name, "connect():", "Influx client options HTTPRequestTimeout:",
                            orv::Duration(std::chrono::seconds(opts.httpRequestTimeoutSec)));

  if (!config.retry_interval.empty()) {
    if (auto d = orv::ParseDuration(config.retry_interval)) opts.write.retryIntervalMs = wholeMillis(*d);
    else
      orvlogger::ComponentError(name, "connect():", "Failed to parse duration for Influx RetryInterval: ",
                                config.retry_interval);
  }
  orvlogger::ComponentDebug(name, "connect():", "Influx client options RetryInterval:",
                            millis(opts.write.retryIntervalMs));

  if (!config.max_retry_interval.empty()) {
    if (auto d = orv::ParseDuration(config.max_retry_interval)) opts.write.maxRetryIntervalMs = wholeMillis(*d);
    else
      orvlogger::ComponentError(name, "connect():", "Failed to parse duration for Influx MaxRetryInterval: ",
                                config.max_retry_interval);
  }
  orvlogger::ComponentDebug(name, "connect():", "Influx client options MaxRetryInterval:",
                            millis(opts.write.maxRetryIntervalMs));

  if (config.retry_exponential_base != 0)
    opts.write.exponentialBase = static_cast<unsigned>(std::min<uint64_t>(config.retry_exponential_base, 0xffffffffu));
  orvlogger::ComponentDebug(name, "connect():", "Influx client options ExponentialBase:", opts.write.exponentialBase);

  if (config.max_retries != 0)
    opts.write.maxRetries = static_cast<unsigned>(std::min<uint64_t>(config.max_retries, 0xffffffffu));
  orvlogger::ComponentDebug(name, "connect():", "Influx client options MaxRetries:", opts.write.maxRetries);

  if (!config.max_retry_time.empty()) {
    if (auto d = orv::ParseDuration(config.max_retry_time)) {
      opts.write.maxRetryTimeMs = wholeMillis(*d);
      orvlogger::ComponentDebug(name, "connect():", "MaxRetryTime", config.max_retry_time);
    } else {
      orvlogger::ComponentError(name, "connect():", "Failed to parse duration for Influx MaxRetryTime: ",
                                config.max_retry_time);
    }
  }
  orvlogger::ComponentDebug(name, "connect():", "Influx client options MaxRetryTime:",
                            millis(opts.write.maxRetryTimeMs));

  opts.write.useGZip = config.use_gzip;
  orvlogger::ComponentDebug(name, "connect():", "Influx client options UseGZip:", opts.write.useGZip);

  client = std::make_shared<influxclient::Client>(url, token, opts);
  writeApi = client->WriteAPIBlocking(config.organization, config.database);

  auto [healthy, err] = client->Ping();
  if (err) return err;
  if (!healthy) return orv::Error("connection to " + url + " not healthy");
  return {};
}

orv::Error InfluxSink::encodeLocked(const orvmetric::OrvMetricPtr& m, bool* full) {
  *full = false;
  if (!m) return orv::Error("Encoding failed: no record");
  if (orv::Error err = EncodeRecordLine(encoder, *m, metaKeys, extended_tag_list)) return err;
  ++numRecordsInEncoder;
  // Without a delay every record is sent at once.
  if (flushDelay.count() == 0 || numRecordsInEncoder == config.batch_size) {
    *full = true;
    return {};
  }
  // A timer is pending for most records: a plain look first spares them
  // the locked compare-and-swap.
  bool expected = false;
  if (!timerLock.load(std::memory_order_acquire) &&
      timerLock.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    if (flushTimer) {
      orvlogger::ComponentDebug(name, "Write(): Restarting flush timer");
      flushTimer->Reset(flushDelay);
    } else {
      orvlogger::ComponentDebug(name, "Write(): Starting new flush timer");
      flushTimer = std::make_unique<orvchan::OneShotTimer>([this] { onFlushTimer(); });
      flushTimer->Reset(flushDelay);
    }
  }
  return {};
}

orv::Error InfluxSink::flushFull() {
  if (flushTimer && flushTimer->Stop()) {
    orvlogger::ComponentDebug(name, "Write(): Stopped flush timer. Batch size limit reached before flush delay");
    releaseTimerLock();
  }
  return Flush();
}

orv::Error InfluxSink::Write(const orvmetric::OrvMetricPtr& m) {
  bool full = false;
  {
    orv::MutexLock lk(encoderLock);
    if (orv::Error err = encodeLocked(m, &full)) return err;
  }
  return full ? flushFull() : orv::Error();
}

void InfluxSink::WriteMany(const orvmetric::OrvMetricPtr* ms, size_t n, const WriteErrorFn& onError) {
  PrefetchFirst(ms, n);
  size_t i = 0;
  while (i < n) {
    bool full = false;
    size_t last = i;
    {
      orv::MutexLock lk(encoderLock);
      for (; i < n && !full; ++i) {
        PrefetchAhead(ms, n, i);
        last = i;
        if (orv::Error err = encodeLocked(ms[i], &full)) onError(i, err);
      }
    }
    if (full) {
      if (orv::Error err = flushFull()) onError(last, err);
    }
  }
}

void InfluxSink::onFlushTimer() {
  orvlogger::ComponentDebug(name, "Starting flush triggered by flush timer");
  if (auto err = Flush()) orvlogger::ComponentError(name, "Flush triggered by flush timer: flush failed:", err);
  releaseTimerLock();
}

orv::Error InfluxSink::Flush() {
  lineprotocol::Encoder::Buffer body;
  {
    orv::MutexLock lk(sendLock);
    if (!spares.empty()) {
      body = std::move(spares.back());
      spares.pop_back();
    }
  }
  int64_t count;
  {
    orv::MutexLock lk(encoderLock);
    count = numRecordsInEncoder;
    if (encoder.Len() > 0) {
      encoder.SwapBuffer(body);
    } else {
      encoder.Reset();
      body.size = 0;
    }
    numRecordsInEncoder = 0;
  }
  if (body.size == 0) {
    orv::MutexLock lk(sendLock);
    keepSpareLocked(std::move(body));
    return {};
  }
  orvlogger::ComponentDebug(name, "Flush(): Flushing", count, "metrics");

  orv::UniqueLock lk(sendLock);
  if (quit) return orv::Error("sink closed");
  auto full = [&]() ORV_REQUIRES(sendLock) { return !queue.empty() && queuedRecords + count > queueLimit; };
  if (full() && !sendStalled) {
    auto until = orvchan::SteadyClock::now() + kRoomWait;
    if (orvchan::ShuttingDown()) until = std::min(until, orvchan::ShutdownDeadline());
    roomCv.wait_until(lk.native(), until, [&]() ORV_REQUIRES(sendLock) { return quit || !full(); });
    if (quit) return orv::Error("sink closed");
    if (full()) sendStalled = true;
  }
  if (full()) {
    keepSpareLocked(std::move(body));
    droppedRecords += count;
    orv::CountDropped(name, "queue full", static_cast<uint64_t>(count));
    orvlogger::ComponentError(name, "Flush():", "send queue full, batch dropped (number of records =", count,
                              ", dropped so far =", droppedRecords, ")");
    // Reported here, once per batch; the records are not the caller's fault.
    return {};
  }
  queue.push_back(Batch{std::move(body), count});
  queuedRecords += count;
  // One more sender while all are busy, up to the fixed number.
  if (static_cast<int>(senders.size()) < kSenders && sending + static_cast<int>(queue.size()) >
                                                          static_cast<int>(senders.size())) {
    try {
      senders.emplace_back([this] { senderLoop(); });
    } catch (const std::system_error& e) {
      orvlogger::ComponentError(name, "Flush():", "cannot start a sender thread:", e.what());
    }
  }
  if (senders.empty()) {
    // No thread to be had: send on this one rather than lose the batch.
    Batch b = std::move(queue.front());
    queue.pop_front();
    queuedRecords -= b.count;
    lk.unlock();
    (void)send(b.body.View(), b.count);
    lk.lock();
    keepSpareLocked(std::move(b.body));
    return {};
  }
  lk.unlock();
  sendCv.notify_one();
  return {};
}

void InfluxSink::SetQueueLimitForTest(int64_t records) { gQueueLimitForTest.store(records); }

void InfluxSink::senderLoop() {
  orv::UniqueLock lk(sendLock);
  while (true) {
    sendCv.wait(lk.native(), [&]() ORV_REQUIRES(sendLock) { return quit || !queue.empty(); });
    if (queue.empty()) return;
    Batch b = std::move(queue.front());
    queue.pop_front();
    queuedRecords -= b.count;
    ++sending;
    lk.unlock();
    roomCv.notify_all();
    const bool sent = send(b.body.View(), b.count);
    lk.lock();
    keepSpareLocked(std::move(b.body));
    --sending;
    // Only a server that takes data again is worth waiting for; one that
    // times out is not.
    if (sent) sendStalled = false;
    if (queue.empty() && sending == 0) idleCv.notify_all();
  }
}

void InfluxSink::keepSpareLocked(lineprotocol::Encoder::Buffer&& b) {
  if (b.data && spares.size() < kSpareBuffers) spares.push_back(std::move(b));
}

bool InfluxSink::send(std::string_view body, int64_t count) {
  auto start = std::chrono::steady_clock::now();
  orv::Error err = writeApi->WriteRecord(body);
  auto took = std::chrono::duration_cast<orv::Duration>(std::chrono::steady_clock::now() - start);
  if (err) {
    orv::MutexLock lk(sendLock);
    droppedRecords += count;
  }
  if (err) orv::CountDropped(name, "write failed", static_cast<uint64_t>(count));
  if (err)
    orvlogger::ComponentError(name, "Flush():", "Flush failed:", err, "(number of records =", count,
                              ", buffer size =", body.size(), ", send duration =", took, ")");
  return !err;
}

// Waits until the queue is sent, at most until the shutdown deadline, then
// ends the senders; batches still queued are counted as dropped.
void InfluxSink::stopSenders() {
  orv::UniqueLock lk(sendLock);
  auto idle = [&]() ORV_REQUIRES(sendLock) { return queue.empty() && sending == 0; };
  if (orvchan::ShuttingDown()) {
    idleCv.wait_until(lk.native(), orvchan::ShutdownDeadline(), idle);
  } else {
    idleCv.wait(lk.native(), idle);
  }
  int64_t left = 0;
  for (const auto& b : queue) left += b.count;
  queue.clear();
  queuedRecords = 0;
  quit = true;
  droppedRecords += left;
  if (left > 0) orv::CountDropped(name, "shutdown", static_cast<uint64_t>(left));
  const int64_t dropped = droppedRecords;
  lk.unlock();
  sendCv.notify_all();
  roomCv.notify_all();
  if (dropped > 0) orvlogger::ComponentError(name, "Close():", "records not delivered:", dropped);
  // A send under way ends by its request time limit, or at the shutdown
  // deadline, which the HTTP client enforces.
  for (auto& t : senders)
    if (t.joinable()) t.join();
  senders.clear();
}

void InfluxSink::Close() {
  if (closed) return;
  closed = true;
  orvlogger::ComponentDebug(name, "Closing InfluxDB connection");
  if (flushTimer && flushTimer->Stop()) releaseTimerLock();
  // Waits for a timer action already under way, so its send is counted
  // before the wait below.
  flushTimer.reset();
  Flush();
  stopSenders();
  if (client) client->Close();
}

InfluxSink::~InfluxSink() {
  flushTimer.reset();
  if (!closed) stopSenders();
}

}  // namespace sinks
