/*
 * Builds an InfluxDB sink from its configuration entry and passes records to the delivery engine
 * in batches. New runs init, which checks the settings, lets connect build the client and fill in
 * the repeat options, and only then opens the queue. Write and WriteMany both go through encode,
 * which fills encoder_ and says when Flush must submit it to queue_. The engine then calls send on
 * its own threads, which share the writer and the atomic unreachableAtStart_ with the rest of the
 * sink but never touch the batch being filled. Close works in the order batch, queue, client.
 */
#include "sinks/influxSink.h"

#include <algorithm>
#include <chrono>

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

// Cuts fractions of a millisecond and clamps to what 32 bits hold: a negative duration gives 0,
// and 50 days (4320000000 ms) gives 4294967295 instead of wrapping round to a short pause.
unsigned wholeMillis(orvcore::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return static_cast<unsigned>(std::min<int64_t>(ms, 0xffffffffLL));
}

orvcore::Duration millis(unsigned ms) { return std::chrono::milliseconds(ms); }

}  // namespace

// On an error the half-built sink is destroyed here, possibly before it has a queue, so the
// destructor has to cope with a null queue_.
std::pair<std::unique_ptr<Sink>, orvcore::Error> InfluxSink::New(const std::string& name, const std::string& raw) {
  std::unique_ptr<InfluxSink> s(new InfluxSink());
  if (auto err = s->init(name, raw)) return {nullptr, err};
  return {std::move(s), orvcore::Error()};
}

// Settings are checked before anything touches the network, so a bad entry fails without a
// connection attempt. The steps from CheckOnly on depend on each other and must keep their order.
orvcore::Error InfluxSink::init(const std::string& entryName, const std::string& raw) {
  name = "InfluxSink(" + entryName + ")";
  config_ = Config{};
  // Only meta_as_tags is carried over from the common settings; the rest of this local is dropped
  // when init returns.
  defaultSinkConfig common;
  if (auto err = ReadSinkConfig(name, raw, common, [this](orvconfig::Binder& b) {
        Config& c = config_;
        b.String("host", c.host).String("port", c.port).String("database", c.database);
        b.String("user", c.user).Secret("password", c.password).String("organization", c.organization);
        b.Bool("ssl", c.ssl).Int("batch_size", c.batch_size).String("flush_delay", c.flush_delay);
        b.String("http_request_timeout", c.http_request_timeout).String("retry_interval", c.retry_interval);
        b.String("max_retry_interval", c.max_retry_interval);
        b.Uint("retry_exponential_base", c.retry_exponential_base).Uint("max_retries", c.max_retries);
        b.String("max_retry_time", c.max_retry_time).Bool("use_gzip", c.use_gzip);
        BindDeliveryKeys(b, c.delivery);
      }))
    return err;
  config_.meta_as_tags = common.meta_as_tags;
  if (config_.host.empty()) return orvcore::Error("missing host configuration required by InfluxSink");
  if (config_.port.empty()) return orvcore::Error("missing port configuration required by InfluxSink");
  if (config_.database.empty()) return orvcore::Error("missing database configuration required by InfluxSink");
  if (config_.organization.empty()) return orvcore::Error("missing organization configuration required by InfluxSink");
  // The user is not among the required settings: without one, connect uses the password alone as
  // the token.
  if (config_.password.empty()) return orvcore::Error("missing password configuration required by InfluxSink");

  meta_as_tags = MetaAsTagsSet(config_.meta_as_tags);
  // Keeps the first place of each key: the list a, b, a gives a, b.
  for (const auto& k : config_.meta_as_tags) {
    // A key listed twice would make every record carrying it a line with
    // two equal tags, which cannot be encoded.
    if (std::find(metaKeys_.begin(), metaKeys_.end(), k) == metaKeys_.end()) metaKeys_.push_back(k);
  }

  // An empty flush_delay leaves flushDelay_ at zero, and encode then asks for a hand-over after
  // every record, whatever batch_size says.
  if (!config_.flush_delay.empty()) {
    if (auto d = orvcore::ParseDuration(config_.flush_delay)) flushDelay_ = *d;
  }
  // encode counts up from 1 and compares with batch_size for equality, so a limit of zero or below
  // would never be met.
  if (config_.batch_size <= 0)
    return orvcore::Error("batch_size=" + std::to_string(config_.batch_size) + " in InfluxDB config must be > 0");

  deliveryOpts_ = DeliveryQueue::Options{};
  deliveryOpts_.name = name;
  if (auto err = ApplyDeliveryKeys(config_.delivery, deliveryOpts_)) return err;
  encoder_.SetPrecision(lineprotocol::Precision::Nanosecond);
  extended_tag_list_.clear();

  // From here on a check run has no client, writer or queue. Flush, Close and WhenDelivered
  // therefore test queue_ before they use it.
  if (orvcore::CheckOnly()) return {};
  bool reachable = false;
  std::string cause;
  if (auto err = connect(&reachable, &cause)) return orvcore::Error("unable to connect: " + err.message());
  // The sink sends on the engine's threads, several requests at once: the
  // order of batches does not matter to the server.
  deliveryOpts_.maxInFlight = DeliverySenderThreads();
  // connect has to come first: it completes the retry part of deliveryOpts_ and creates the writer
  // that send uses. The callback holds a bare this, so the queue must be closed before the sink's
  // members go away; Close or the destructor sees to that.
  auto [q, qerr] = DeliveryQueue::Open(deliveryOpts_, [this](std::string_view body, uint64_t count) {
    return send(body, count);
  });
  if (qerr) return qerr;
  queue_ = std::move(q);
  if (!reachable) {
    // A node often boots before its database: keep the sink, buffer, and
    // deliver once the server answers.
    unreachableAtStart_.store(true);
    orvlogger::ComponentError(name, "server not reachable at start, buffering until it answers:", cause);
  }
  return {};
}

// The outcome of the health check travels through reachable and cause, not through the returned
// error, so init can keep a sink whose server is down.
orvcore::Error InfluxSink::connect(bool* reachable, std::string* cause) {
  *reachable = false;
  std::string url = (config_.ssl ? "https://" : "http://") + config_.host + ":" + config_.port;
  // User "u" with password "p" gives the token "u:p"; without a user the token is just "p".
  std::string token = config_.user.empty() ? config_.password : config_.user + ":" + config_.password;
  orvlogger::ComponentDebug(name, "connect():", "Using URI='" + url + "'", "Org='" + config_.organization + "'",
                            "Bucket='" + config_.database + "'");

  influxclient::Options opts;
  if (!config_.http_request_timeout.empty()) {
    if (auto d = orvcore::ParseDuration(config_.http_request_timeout)) {
      auto sec = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
      // A limit below one second would come out as zero, which means no
      // limit at all: a silent server would then hold a send (and Close)
      // forever.
      if (sec == 0 && d->count() > 0) sec = 1;
      // Whole seconds only: 500 ms has been raised to 1 above, 2.9 s is cut to 2, and a negative
      // value becomes 0, which is no limit.
      opts.httpRequestTimeoutSec = sec < 0 ? 0 : static_cast<unsigned>(std::min<int64_t>(sec, 0xffffffffLL));
    } else {
      orvlogger::ComponentError(name, "connect():", "Failed to parse duration for HTTP RequestTimeout: ",
                                config_.http_request_timeout);
    }
  }
  orvlogger::ComponentDebug(name, "connect():", "Influx client options HTTPRequestTimeout:",
                            orvcore::Duration(std::chrono::seconds(opts.httpRequestTimeoutSec)));

  // For this and the other durations below, an empty setting keeps the client's default. One that
  // cannot be parsed does too, but is logged, and the start goes on.
  if (!config_.retry_interval.empty()) {
    if (auto d = orvcore::ParseDuration(config_.retry_interval)) opts.write.retryIntervalMs = wholeMillis(*d);
    else
      orvlogger::ComponentError(name, "connect():", "Failed to parse duration for Influx RetryInterval: ",
                                config_.retry_interval);
  }
  orvlogger::ComponentDebug(name, "connect():", "Influx client options RetryInterval:",
                            millis(opts.write.retryIntervalMs));

  if (!config_.max_retry_interval.empty()) {
    if (auto d = orvcore::ParseDuration(config_.max_retry_interval)) opts.write.maxRetryIntervalMs = wholeMillis(*d);
    else
      orvlogger::ComponentError(name, "connect():", "Failed to parse duration for Influx MaxRetryInterval: ",
                                config_.max_retry_interval);
  }
  orvlogger::ComponentDebug(name, "connect():", "Influx client options MaxRetryInterval:",
                            millis(opts.write.maxRetryIntervalMs));

  // Zero means not configured and keeps the default. Larger values are clamped before the cast,
  // because 4294967296 would otherwise turn into 0.
  if (config_.retry_exponential_base != 0)
    opts.write.exponentialBase = static_cast<unsigned>(std::min<uint64_t>(config_.retry_exponential_base, 0xffffffffu));
  orvlogger::ComponentDebug(name, "connect():", "Influx client options ExponentialBase:", opts.write.exponentialBase);

  if (config_.max_retries != 0)
    opts.write.maxRetries = static_cast<unsigned>(std::min<uint64_t>(config_.max_retries, 0xffffffffu));
  orvlogger::ComponentDebug(name, "connect():", "Influx client options MaxRetries:", opts.write.maxRetries);

  if (!config_.max_retry_time.empty()) {
    if (auto d = orvcore::ParseDuration(config_.max_retry_time)) {
      opts.write.maxRetryTimeMs = wholeMillis(*d);
      orvlogger::ComponentDebug(name, "connect():", "MaxRetryTime", config_.max_retry_time);
    } else {
      orvlogger::ComponentError(name, "connect():", "Failed to parse duration for Influx MaxRetryTime: ",
                                config_.max_retry_time);
    }
  }
  orvlogger::ComponentDebug(name, "connect():", "Influx client options MaxRetryTime:",
                            millis(opts.write.maxRetryTimeMs));

  opts.write.useGZip = config_.use_gzip;
  orvlogger::ComponentDebug(name, "connect():", "Influx client options UseGZip:", opts.write.useGZip);

  // The write client's back-off shapes the engine's repeats; its retry
  // count and time are kept for the settings' sake only: a batch waits
  // until it is sent, the buffer is full, or shutdown comes.
  deliveryOpts_.retry.initial = millis(opts.write.retryIntervalMs);
  // init has already run ApplyDeliveryKeys, so initial, max and base as set here replace whatever
  // that call left in them.
  deliveryOpts_.retry.max = millis(opts.write.maxRetryIntervalMs);
  deliveryOpts_.retry.base = opts.write.exponentialBase;

  client_ = std::make_shared<influxclient::Client>(url, token, opts);
  writeApi_ = client_->WriteAPIBlocking(config_.organization, config_.database);

  // Asked once, with no repeat. An error and an answer of "not healthy" both leave reachable
  // false; they differ only in the cause that init logs.
  auto [healthy, err] = client_->Ping();
  if (err) *cause = err.message();
  else if (!healthy) *cause = "connection to " + url + " not healthy";
  *reachable = !err && healthy;
  return {};
}

// A false result has two meanings that only err tells apart: the record was refused, or it is
// buffered and the batch is not due. With batch_size 3 and a delay of 1s, record 1 sets the due
// time and returns false, record 2 returns false, and record 3 returns true, upon which the caller
// must call Flush to start the count again.
bool InfluxSink::encode(const orvmetric::ConstOrvMetricPtr& m, orvcore::Error* err) {
  if (!m) {
    *err = orvcore::Error("Encoding failed: no record");
    return false;
  }
  // The assignment also clears err on success. A refused record is not counted, so it does not
  // bring the batch closer to its limit.
  if ((*err = EncodeRecordLine(encoder_, *m, metaKeys_, extended_tag_list_))) return false;
  ++numRecordsInEncoder_;
  // Without a delay every record is sent at once.
  if (flushDelay_.count() == 0) return true;
  // Tested before the due time is set: with batch_size 1 each record is handed over directly and
  // flushDue_ never leaves its maximum.
  if (numRecordsInEncoder_ == config_.batch_size) {
    if (flushDue_ != orvchan::SteadyClock::time_point::max())
      orvlogger::ComponentDebug(name, "Write(): Stopped flush timer. Batch size limit reached before flush delay");
    return true;
  }
  // Only the first record of a batch sets the due time. Later ones do not push it back, so a
  // steady trickle of records cannot postpone the hand-over.
  if (numRecordsInEncoder_ == 1) {
    orvlogger::ComponentDebug(name, timerUsed_ ? "Write(): Restarting flush timer" : "Write(): Starting new flush timer");
    timerUsed_ = true;
    flushDue_ = orvchan::SteadyClock::now() + flushDelay_;
  }
  return false;
}

orvcore::Error InfluxSink::Write(const orvmetric::ConstOrvMetricPtr& m) {
  orvcore::Error err;
  if (encode(m, &err)) return Flush();
  return err;
}

// A refused record is reported by its index and the loop goes on with the next. One call can fill
// several batches: with batch_size 1000, a delay set and an empty buffer, 2500 good records cause
// two hand-overs and leave 500 waiting.
void InfluxSink::WriteMany(const orvmetric::ConstOrvMetricPtr* ms, size_t n, const WriteErrorFn& onError) {
  PrefetchFirst(ms, n);
  for (size_t i = 0; i < n; ++i) {
    PrefetchAhead(ms, n, i);
    orvcore::Error err;
    if (encode(ms[i], &err)) err = Flush();
    if (err) onError(i, err);
  }
}

// The due time and the count are reset before any return, so the next record always opens a new
// batch with its own due time.
orvcore::Error InfluxSink::Flush() {
  flushDue_ = orvchan::SteadyClock::time_point::max();
  const int64_t count = numRecordsInEncoder_;
  numRecordsInEncoder_ = 0;
  // Bytes without a counted record are discarded here, not sent.
  if (encoder_.Len() == 0 || count == 0) {
    encoder_.Reset();
    return {};
  }
  orvlogger::ComponentDebug(name, "Flush(): Flushing", count, "metrics");
  if (!queue_) {
    // -check builds no client: nothing is sent.
    encoder_.Reset();
    return {};
  }
  // Unlike the exits above, this path does not reset encoder_ itself; the next batch relies on
  // SubmitEncoded to leave it empty.
  queue_->SubmitEncoded(encoder_, static_cast<uint64_t>(count));
  return {};
}

// May run for several batches at once, so it must not use the members that belong to the worker,
// such as the encoder or the record count. Its result decides what happens to the batch:
// delivered, refused for good, or tried again.
SendResult InfluxSink::send(std::string_view body, uint64_t count) {
  const auto start = std::chrono::steady_clock::now();
  long status = 0;
  orvcore::Duration retryAfter{0};
  orvcore::Error err = writeApi_->WriteRecord(body, status, retryAfter);
  const auto took = std::chrono::duration_cast<orvcore::Duration>(std::chrono::steady_clock::now() - start);
  if (!err) {
    // The exchange lets just one of several concurrent sends see true, so the message appears
    // once.
    if (unreachableAtStart_.exchange(false))
      orvlogger::ComponentInfo(name, "server answers now, delivering the buffered records");
    return SendResult::Delivered();
  }
  std::string cause = orvlogger::detail::List("Flush():", "Flush failed:", err, "(number of records =", count,
                                              ", buffer size =", body.size(), ", send duration =", took, ")");
  // status stays 0 unless WriteRecord fills it in. Such a failure says nothing about the batch
  // itself, so it is retried, as is a status of any kind other than kRefused.
  if (status != 0 && SendResult::KindOfStatus(status) == SendResult::kRefused) return SendResult::Refused(cause);
  return SendResult::Retry(std::move(cause), retryAfter);
}

// The last partial batch must be submitted before the queue closes, and the client must stay open
// until the queue has finished, since its sends go through the client. A second call does nothing.
void InfluxSink::Close() {
  if (closed_) return;
  closed_ = true;
  orvlogger::ComponentDebug(name, "Closing InfluxDB connection");
  if (orvcore::Error err = Flush()) orvlogger::ComponentError(name, "Close: flush failed:", err.message());
  if (queue_) queue_->CloseForSink();
  if (client_) client_->Close();
}

// Acts only when Close was not called. Records still in the encoder are not submitted, and the
// queue is given the current time as its limit.
InfluxSink::~InfluxSink() {
  if (!closed_ && queue_) queue_->Close(orvchan::SteadyClock::now());
}

}  // namespace sinks
