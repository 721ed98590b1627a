#include "receivers/recordDecoder.h"

#include <fmt/format.h>

#include <thread>

#include "pkg/orvCore/cpuHints.h"

namespace receivers {

std::string RecordDecodeFailure::Message(std::string_view prefix, std::string_view timeWord) const {
  std::string_view word;
  switch (step) {
    case DecodeStep::Measurement: word = " measurement"; break;
    case DecodeStep::Tag: word = " tag"; break;
    case DecodeStep::Field: word = " field"; break;
    case DecodeStep::Time: word = timeWord; break;
    default: break;
  }
  std::string m(prefix);
  m += word;
  m += ": ";
  m += where.Message();
  return m;
}

RecordDecoder::RecordDecoder(const orvmetric::MetaMap& meta, const RecordDecoderOptions& o, Emit emit)
    : meta_(orvmetric::InternedMeta(meta)), opt_(o), emit_(std::move(emit)) {
  // No room reserved up front: a message of one line (NATS) needs one slot,
  // and a long body grows the batch once, then reuses it.
}

bool RecordDecoder::fail(DecodeStep step, bool overLimit) {
  // A malformed line structure leaves the decoder stuck, so only failures
  // within a line can be skipped.
  RecordDecodeFailure& f = opt_.skipBadLines && step != DecodeStep::Line ? firstSkipped_ : failure_;
  if (&f == &firstSkipped_ && skipped_++ > 0) return true;
  f.step = step;
  f.where = dec_.LastError();
  f.overLimit = overLimit;
  return &f == &firstSkipped_;
}

bool RecordDecoder::flush() {
  if (batch_.empty()) return true;
  if (!emit_(batch_)) {
    stopped_ = true;
    batch_.clear();
    return false;
  }
  batch_.clear();
  return true;
}

namespace {

// The first entries of a line go straight into its map, where a few
// insertions cost less than a sort; beyond that they are collected and
// sorted once (one insertion each into the sorted map would cost O(n^2) for
// keys in reverse order). Of entries with the same key the last counts
// either way.
constexpr size_t kInsertDirectly = 16;

template <class Map, class V>
void addEntry(Map& map, std::vector<typename Map::value_type>& collected, size_t n, std::string_view key, V&& value) {
  if (n < kInsertDirectly) {
    map.set(key, std::forward<V>(value));
    return;
  }
  if (n == kInsertDirectly) {
    for (auto& e : map) collected.push_back(std::move(e));
    map.clear();
  }
  collected.emplace_back(std::string(key), std::forward<V>(value));
}

}  // namespace

bool RecordDecoder::decodeLine() {
  // A whole line pushed at once (a NATS message) is complete before its
  // length could be looked at as pending input.
  if (opt_.maxLineBytes && dec_.LineLength() > opt_.maxLineBytes) {
    dec_.ErrorHere(fmt::format("line longer than {} bytes", opt_.maxLineBytes));
    return fail(DecodeStep::Line, true);
  }
  std::string_view meas;
  if (dec_.Measurement(meas)) return fail(DecodeStep::Measurement);
  orvmetric::TagMap tags;
  tagsIn_.clear();
  for (size_t n = 0;; ++n) {
    std::string_view k, v;
    if (dec_.NextTag(k, v)) return fail(DecodeStep::Tag);
    if (k.empty()) break;
    if (opt_.maxTags && n == opt_.maxTags) {
      dec_.ErrorHere(fmt::format("more than {} tags", opt_.maxTags));
      return fail(DecodeStep::Tag, true);
    }
    addEntry(tags, tagsIn_, n, k, std::string(v));
  }
  if (!tagsIn_.empty()) tags.Assign(std::move(tagsIn_));
  orvmetric::FieldMap fields;
  fieldsIn_.clear();
  for (size_t n = 0;; ++n) {
    std::string_view k;
    lineprotocol::Value v;
    if (dec_.NextField(k, v)) return fail(DecodeStep::Field);
    if (k.empty()) break;
    if (opt_.maxFields && n == opt_.maxFields) {
      dec_.ErrorHere(fmt::format("more than {} fields", opt_.maxFields));
      return fail(DecodeStep::Field, true);
    }
    addEntry(fields, fieldsIn_, n, k, v.ToFieldValue());
  }
  if (!fieldsIn_.empty()) fields.Assign(std::move(fieldsIn_));
  orvcore::Time t{};
  if (dec_.Time(opt_.precision, orvcore::Time{}, t)) return fail(DecodeStep::Time);
  auto [m, err] = orvmetric::NewWithSharedMeta(meas, std::move(tags), meta_, std::move(fields), t);
  if (err) return true;
  batch_.push_back(std::move(m));
  ++records_;
  if (batch_.size() >= opt_.batch) return flush();
  return true;
}

bool RecordDecoder::drain() {
  while (dec_.Next()) {
    if (!decodeLine()) {
      flush();
      return false;
    }
  }
  if (dec_.Err()) {
    flush();
    return fail(DecodeStep::Line);
  }
  if (!flush()) return false;
  if (dec_.NeedMore() && opt_.maxLineBytes && dec_.Pending() > opt_.maxLineBytes) {
    failure_.step = DecodeStep::Line;
    failure_.where = {dec_.PendingLine(), 1, fmt::format("line longer than {} bytes", opt_.maxLineBytes)};
    return false;
  }
  return true;
}

bool RecordDecoder::Push(std::string_view bytes) {
  if (failure_ || stopped_) return false;
  dec_.Push(bytes);
  return drain();
}

bool RecordDecoder::Finish() {
  if (failure_ || stopped_) return false;
  dec_.Finish();
  return drain();
}

size_t PutRecords(const orvmetric::MetricChan& sink, const orvchan::ChanPtr<bool>& stop,
                  std::vector<orvmetric::OrvMetricPtr>& batch) {
  // About five microseconds of looking before sleeping: enough for a router
  // that is between two takes, short enough that a router which is behind
  // gets the processor instead of a spinning sender.
  constexpr int kSpinRounds = 16;
  constexpr int kPausesPerRound = 16;
  // The whole batch reaches the router with one wake-up.
  orvchan::SendBurst burst(sink);
  const size_t n = batch.size();
  size_t done = 0;
  int spin = kSpinRounds;  // left until the sender sleeps
  while (done < n) {
    // As much as there is room for, claimed at once. A queue without room
    // (a hand-over) takes a copy: a failed try must not consume the record.
    const size_t k = sink->Cap() > 0 ? sink->TrySendMany(batch.data() + done, n - done)
                                     : static_cast<size_t>(sink->TrySend(batch[done]));
    if (k > 0) {
      done += k;
      spin = kSpinRounds;
      continue;
    }
    bool room = false;
    while (spin > 0 && !sink->Closed()) {
      --spin;
      for (int k = 0; k < kPausesPerRound; ++k) orvcore::CpuRelax();
      // The length is read without the queue's lock; only free room is
      // worth a real try.
      if (sink->Len() < sink->Cap()) {
        room = true;
        break;
      }
    }
    if (room) continue;
    // Asleep until the router has freed room; the rest of the batch then
    // goes in without waiting.
    bool sendOk = false, stopOk = false, sv = false;
    int which =
        orvchan::Select(orvchan::SendCase(sink, batch[done], sendOk), orvchan::RecvCase(stop, sv, stopOk));
    if (which != 0 || !sendOk) return done;
    ++done;
    spin = kSpinRounds;
  }
  return batch.size();
}

}  // namespace receivers
