#pragma once
// The metric record that flows through the whole daemon. A record is built by
// one producer and from then on shared, not copied (OrvMetricPtr): only the
// router changes it, and after the router has forwarded it nobody does (the
// sinks get it as ConstOrvMetricPtr), so it carries no lock.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/cpuHints.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"
#include "pkg/orvCore/flatMap.h"
#include "pkg/orvCore/timeutil.h"
#include "pkg/orvMetric/fieldValue.h"

namespace orvmetric {

using TagMap = orvcore::FlatMap<std::string>;
using MetaMap = orvcore::FlatMap<std::string>;
using FieldMap = orvcore::FlatMap<FieldValue>;
// Meta keys whose entry is true are written as tags by the sinks.
using MetaAsTags = orvcore::FlatMap<bool>;

// A record as point object: measurement, tags and fields sorted by key,
// field values normalised, and the time stamp.
struct Point {
  std::string measurement;
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<std::pair<std::string, FieldValue>> fields;
  orvcore::Time time;
};

class OrvMetric {
 public:
  // Not defaulted: make_shared would then zero the whole record (inline map
  // room included) before constructing it.
  OrvMetric() {}
  OrvMetric(std::string name, TagMap tags, MetaMap meta, FieldMap fields, orvcore::Time tm)
      : name_(std::move(name)), meta_(std::move(meta)), tags_(std::move(tags)), fields_(std::move(fields)), tm_(tm) {}

  void AddField(std::string_view key, FieldValue v) { fields_.set(key, std::move(v)); }
  void AddMeta(std::string_view key, std::string_view v) { ownMeta().set(key, std::string(v)); }
  void AddTag(std::string_view key, std::string_view v) { tags_.set(key, std::string(v)); }

  FieldMap& Fields() { return fields_; }
  const FieldMap& Fields() const { return fields_; }
  // A record whose meta is shared (ShareMeta) takes its own copy here, so
  // that a change never reaches the other records. That copy changes the
  // record: call the non-const form only where the record may be changed
  // (its producer, the router), never in a sink; read through a const
  // record or FindMeta.
  MetaMap& Meta() { return ownMeta(); }
  const MetaMap& Meta() const { return sharedMeta_ ? *sharedMeta_ : meta_; }
  // Makes meta the record's whole meta, shared with every other record
  // given the same map, without a copy; the map must not change any more.
  // A later change of this record's meta (AddMeta, RemoveMeta, the
  // non-const Meta) works on a copy of its own. A null meta is no meta.
  void ShareMeta(std::shared_ptr<const MetaMap> meta) {
    meta_.clear();
    sharedMeta_ = std::move(meta);
  }
  TagMap& Tags() { return tags_; }
  const TagMap& Tags() const { return tags_; }

  std::pair<FieldValue, bool> GetField(std::string_view key) const {
    const FieldValue* v = fields_.find(key);
    return v ? std::pair<FieldValue, bool>(*v, true) : std::pair<FieldValue, bool>(FieldValue(), false);
  }
  std::pair<std::string, bool> GetMeta(std::string_view key) const {
    const std::string* v = Meta().find(key);
    return v ? std::pair<std::string, bool>(*v, true) : std::pair<std::string, bool>(std::string(), false);
  }
  std::pair<std::string, bool> GetTag(std::string_view key) const {
    const std::string* v = tags_.find(key);
    return v ? std::pair<std::string, bool>(*v, true) : std::pair<std::string, bool>(std::string(), false);
  }
  // Lookups without copies for hot paths; nullptr when absent.
  const FieldValue* FindField(std::string_view key) const { return fields_.find(key); }
  const std::string* FindMeta(std::string_view key) const { return Meta().find(key); }
  const std::string* FindTag(std::string_view key) const { return tags_.find(key); }

  bool HasField(std::string_view key) const { return fields_.contains(key); }
  bool HasMeta(std::string_view key) const { return Meta().contains(key); }
  bool HasTag(std::string_view key) const { return tags_.contains(key); }

  const std::string& Name() const { return name_; }
  void SetName(std::string_view n) { name_.assign(n); }

  void RemoveField(std::string_view key) { fields_.erase(key); }
  void RemoveMeta(std::string_view key) {
    if (HasMeta(key)) ownMeta().erase(key);
  }
  void RemoveTag(std::string_view key) { tags_.erase(key); }

  orvcore::Time Time() const { return tm_; }
  void SetTime(orvcore::Time t) { tm_ = t; }

  // A hint, no more: starts loading the record (and its use count, which
  // lives just before it) into this processor's cache. A stage that takes
  // a batch of records made on another processor calls it a few records
  // ahead, so that the loads overlap instead of each stalling the stage.
  void Prefetch() const noexcept {
    const char* p = reinterpret_cast<const char*>(this);
    // The use count is written when the record is freed.
    orvcore::PrefetchForWrite(p - 16);
    for (size_t off = 0; off < sizeof(OrvMetric); off += 64) orvcore::PrefetchForRead(p + off);
  }

  // "Name: %s, Tags: %+v, Meta: %+v, fields: %+v, Timestamp: %d"
  std::string String() const;

  // Its line protocol is written by pkg/lineprotocol (recordLine.h).

  Point ToPoint(const MetaAsTags& metaAsTags) const;

 private:
  std::string name_;
  MetaMap& ownMeta() {
    if (sharedMeta_) {
      meta_ = *sharedMeta_;
      sharedMeta_.reset();
    }
    return meta_;
  }

  MetaMap meta_;  // the meta, unless sharedMeta_ is set
  std::shared_ptr<const MetaMap> sharedMeta_;
  TagMap tags_;
  FieldMap fields_;
  orvcore::Time tm_{};
};

using OrvMetricPtr = std::shared_ptr<OrvMetric>;
// A record after the router: shared by the sinks, read only. An
// OrvMetricPtr moves into one without touching the use count.
using ConstOrvMetricPtr = std::shared_ptr<const OrvMetric>;

// Builds a record with copies of the maps and every field converted to the
// stored kinds; fields without a value are dropped. The error is always
// empty, but producers test it and drop the record when it is set.
orvcore::Result<OrvMetricPtr> New(std::string_view name, const TagMap& tags, const MetaMap& meta,
                                        const FieldMap& fields, orvcore::Time tm);
// Cheaper form for producers that build the maps for this one record.
orvcore::Result<OrvMetricPtr> New(std::string_view name, TagMap&& tags, MetaMap&& meta, FieldMap&& fields,
                                        orvcore::Time tm);
// For producers that give many records the same meta (a receiver, a
// collector): the records share the one map (see ShareMeta) instead of each
// copying it. The same record as New otherwise.
orvcore::Result<OrvMetricPtr> NewWithSharedMeta(std::string_view name, TagMap&& tags,
                                                      std::shared_ptr<const MetaMap> meta, FieldMap&& fields,
                                                      orvcore::Time tm);
orvcore::Result<OrvMetricPtr> NewWithSharedMeta(std::string_view name, const TagMap& tags,
                                                      std::shared_ptr<const MetaMap> meta, const FieldMap& fields,
                                                      orvcore::Time tm);

// The meta for a producer that makes records at a high rate (a receiver):
// one copy per distinct map, kept for the life of the process, handed out
// without a use count. Records made with it count nothing when they are
// copied or freed, so a sink manager freeing them on one processor does not
// fight over a counter with the receiver threads that make them on others.
// Receivers' metas come from the configuration, so there are few; past a
// bound, an ordinary counted copy is returned.
std::shared_ptr<const MetaMap> InternedMeta(const MetaMap& meta);

// Default text form of a string map, "map[k:v k2:v2]".
std::string MapString(const orvcore::FlatMap<std::string>& m);
std::string MapString(const FieldMap& m);

// How a record, a record pointer ("<nil>" for none) and a value read in a log
// entry: the logger finds these beside the types (orvlogger::Info("got", m)).
void AppendItem(std::string& out, const OrvMetric& v);
void AppendItem(std::string& out, const ConstOrvMetricPtr& v);  // takes an OrvMetricPtr too
void AppendItem(std::string& out, const FieldValue& v);

}  // namespace orvmetric
