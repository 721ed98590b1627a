#pragma once
// The InfluxDB sink: encodes every record into one shared line protocol
// buffer and sends the buffer as one InfluxDB v2 write request when it holds
// "batch_size" records or "flush_delay" after the first record since the
// last send, whichever comes first.
//
// Threading: Write and Close run on the sink manager's worker; the flush
// timer runs on its own thread. Batches are sent by a small, fixed set of
// long-lived sender threads from a bounded queue, so a server that hangs
// cannot make threads or memory grow. A batch that finds the queue full
// (50 000 records waiting) waits for room up to a second, which holds the
// sink manager and so the stages before it back while the server is merely
// slower than the records come (received records then slow their senders
// down instead of being lost); a batch that still finds no room, and every
// further one until a send succeeds, is dropped, counted and logged. Close
// stops the timer, queues what is buffered and returns after the queue is
// sent, or at the shutdown deadline, counting what was left.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/lineprotocol/encoder.h"
#include "pkg/orvChan/timer.h"
#include "pkg/orvChan/waitGroup.h"
#include "sinks/metricSink.h"
#include "pkg/orvCore/threadAnnotations.h"

namespace influxclient {
class Client;
class BlockingWriter;
}  // namespace influxclient

namespace sinks {

class InfluxSink : public sink {
 public:
  struct Config {
    std::vector<std::string> meta_as_tags;
    std::string host;
    std::string port;
    std::string database;
    std::string user;
    std::string password;
    std::string organization;
    bool ssl = false;
    int64_t batch_size = 1000;
    std::string flush_delay = "1s";
    std::string http_request_timeout;
    std::string retry_interval;
    std::string max_retry_interval;
    uint64_t retry_exponential_base = 0;
    uint64_t max_retries = 0;
    std::string max_retry_time;
    bool use_gzip = false;
  };

  // The registry's constructor: parses the entry, connects and checks the
  // server's health.
  static std::pair<std::unique_ptr<Sink>, orv::Error> New(const std::string& name, const std::string& raw);

  ~InfluxSink() override;

  void Close() override;
  orv::Error Flush() override;
  std::string Name() const override { return name; }
  orv::Error Write(const orvmetric::OrvMetricPtr& m) override;
  void WriteMany(const orvmetric::OrvMetricPtr* ms, size_t n, const WriteErrorFn& onError) override;

 private:
  InfluxSink() = default;
  orv::Error init(const std::string& name, const std::string& raw);
  orv::Error connect();
  void onFlushTimer();
  // Write's steps under encoderLock: encodes the record, counts it and arms
  // the timer, unless the buffer is to be sent now (*full set: the batch is
  // full, or there is no delay).
  orv::Error encodeLocked(const orvmetric::OrvMetricPtr& m, bool* full) ORV_REQUIRES(encoderLock);
  // Write's step once the batch is full: stops the pending timer, flushes.
  orv::Error flushFull();
  // Sends one batch; false when it failed (counted and logged).
  bool send(std::string_view body, int64_t count);
  // Keeps a sent or dropped batch's storage for a later flush, up to
  // kSpareBuffers of them.
  void keepSpareLocked(lineprotocol::Encoder::Buffer&& b) ORV_REQUIRES(sendLock);
  void releaseTimerLock() { timerLock.store(false, std::memory_order_release); }
  void senderLoop();
  void stopSenders();

 public:
  // Long-lived sender threads (started one by one, only while all are
  // busy), and the most records that wait for one (in batches; about 5 MB
  // of lines). A batch is queued whatever its size when nothing waits. A
  // server parses a request on one processor: at high rates four requests
  // side by side were not enough for victoria-metrics to keep up.
  static constexpr int kSenders = 8;
  static constexpr int64_t kMaxQueuedRecords = 50000;
  // Storage of sent batches kept for the next flushes: a flush hands the
  // encoder's storage over instead of copying a batch of up to a few hundred
  // kilobytes on the sink manager's worker. Two are enough to take turns
  // with the senders and keep no more memory than the copy did.
  static constexpr size_t kSpareBuffers = 2;
  // The longest a batch waits for room in the full queue.
  static constexpr std::chrono::milliseconds kRoomWait{1000};
  // Tests only: the limit for sinks made from now on (0: the default).
  static void SetQueueLimitForTest(int64_t records);

 private:

  std::shared_ptr<influxclient::Client> client;
  std::unique_ptr<influxclient::BlockingWriter> writeApi;
  Config config;
  orv::Duration flushDelay{0};
  // The "meta_as_tags" keys in list order, each once.
  std::vector<std::string> metaKeys;

  orv::Mutex encoderLock;
  lineprotocol::Encoder encoder ORV_GUARDED_BY(encoderLock);
  int64_t numRecordsInEncoder ORV_GUARDED_BY(encoderLock) = 0;
  // Views into the record being encoded, reused for every record.
  std::vector<std::pair<std::string_view, std::string_view>> extended_tag_list ORV_GUARDED_BY(encoderLock);

  // Held exactly while a flush timer is pending. A flag rather than a mutex:
  // it is taken by Write and released on the timer's thread.
  std::atomic<bool> timerLock{false};
  // Created by the first Write that needs it; touched by Write and Close only.
  std::unique_ptr<orvchan::OneShotTimer> flushTimer;

  struct Batch {
    lineprotocol::Encoder::Buffer body;
    int64_t count = 0;
  };
  orv::Mutex sendLock;
  std::condition_variable sendCv;   // a batch was queued, or quit
  std::condition_variable idleCv;   // the queue is empty and no send runs
  std::condition_variable roomCv;   // a sender took a batch out of the queue, or quit
  // A wait for room in the full queue ended without room: further batches
  // are dropped at once, without waiting, until a send succeeds.
  bool sendStalled ORV_GUARDED_BY(sendLock) = false;
  std::deque<Batch> queue ORV_GUARDED_BY(sendLock);
  std::vector<lineprotocol::Encoder::Buffer> spares ORV_GUARDED_BY(sendLock);
  int sending ORV_GUARDED_BY(sendLock) = 0;
  int64_t queuedRecords ORV_GUARDED_BY(sendLock) = 0;
  int64_t queueLimit = kMaxQueuedRecords;
  bool quit ORV_GUARDED_BY(sendLock) = false;
  int64_t droppedRecords ORV_GUARDED_BY(sendLock) = 0;
  std::vector<std::thread> senders; // started by Flush under sendLock, joined by Close
  bool closed = false;
};

}  // namespace sinks
