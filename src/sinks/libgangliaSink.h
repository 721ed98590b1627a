#pragma once
// The libganglia sink: sends every record itself through libganglia,
// Ganglia's C library, loaded at run time, over the UDP send channels that a
// gmond configuration file names.
//
// libganglia ends the whole process when it cannot read or parse the gmond
// configuration file, and without a file it falls back to its built-in
// multicast channel. The sink therefore refuses an empty path and has a
// short-lived child process read the file first: only a file that the child
// read to the end is handed to the library in the daemon.
//
// Only the sink manager's worker calls Write and Close; the sink has no lock
// and no thread.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "sinks/gangliaCommon.h"
#include "sinks/metricSink.h"

namespace sinks {

class LibgangliaSink final : public sink {
 public:
  struct Config {
    defaultSinkConfig common;
    std::string libganglia_path = "libganglia.so";
    std::string gmond_config = "/etc/ganglia/gmond.conf";
    bool add_ganglia_group = false;
    bool add_type_to_name = false;
    bool add_units = true;
    std::string cluster_name;
  };

  static std::pair<std::unique_ptr<Sink>, orvcore::Error> New(const std::string& name, const std::string& raw);

  ~LibgangliaSink() override;

  orvcore::Error Write(const orvmetric::ConstOrvMetricPtr& m) override;
  orvcore::Error Flush() override { return {}; }
  void Close() override;
  std::string Name() const override { return name; }

  // The library's functions, resolved by name.
  struct Api;

 private:
  LibgangliaSink() = default;
  orvcore::Error init(const std::string& entryName, const std::string& raw);
  char* cstr(const std::string& s);

  Config config_;
  std::unique_ptr<Api> api_;
  void* global_context_ = nullptr;  // the library's memory pool
  void* gmond_config_ = nullptr;
  void* send_channels_ = nullptr;
  std::map<std::string, char*, std::less<>> cstrCache_;
  bool closed_ = false;
};

}  // namespace sinks
