#include "sinks/gangliaSink.h"

#include <chrono>

#include "pkg/orvExec/orvExec.h"
#include "pkg/orvLogger/orvLogger.h"
#include "sinks/sinkConfig.h"

namespace sinks {

namespace {

// gmetric sends one UDP message and ends; one that hangs (a name service
// that does not answer) must not hold the sink manager for ever.
constexpr std::chrono::seconds kRunLimit{10};

orvcore::Error readConfig(const std::string& displayName, const std::string& raw, GangliaSink::Config& c) {
  return ReadSinkConfig(displayName, raw, c.common, [&](orvconfig::Binder& b) {
    b.String("gmetric_path", c.gmetric_path).String("gmetric_config", c.gmetric_config);
    b.Bool("add_ganglia_group", c.add_ganglia_group).Bool("add_tags_as_desc", c.add_tags_as_desc);
    b.String("cluster_name", c.cluster_name).Bool("add_type_to_name", c.add_type_to_name);
    b.Bool("add_units", c.add_units);
  });
}

}  // namespace

std::pair<std::unique_ptr<Sink>, orvcore::Error> GangliaSink::New(const std::string& entryName, const std::string& raw) {
  std::unique_ptr<GangliaSink> s(new GangliaSink());
  s->name = "GangliaSink(" + entryName + ")";
  if (auto err = readConfig(s->name, raw, s->config_)) return {nullptr, err};
  if (!s->config_.gmetric_path.empty()) {
    auto [path, err] = orvexec::LookPath(s->config_.gmetric_path);
    if (!err) s->gmetric_path_ = path;
  }
  if (s->gmetric_path_.empty()) {
    auto [path, err] = orvexec::LookPath("gmetric");
    if (err) return {nullptr, orvcore::Error("cannot find executable 'gmetric'")};
    s->gmetric_path_ = path;
  }
  s->gmetric_config_ = s->config_.gmetric_config;
  return {std::move(s), orvcore::Error()};
}

std::vector<std::string> GangliaSink::Arguments(const GangliaMetricConfig& g) const {
  std::vector<std::string> args;
  args.reserve(9);
  if (config_.add_ganglia_group) args.push_back("--group=" + g.Group);
  if (config_.add_units && !g.Unit.empty()) args.push_back("--units=" + g.Unit);
  if (!config_.cluster_name.empty()) args.push_back("--cluster=" + config_.cluster_name);
  if (!gmetric_config_.empty()) args.push_back("--conf=" + gmetric_config_);
  args.push_back("--name=" + g.Name);
  args.push_back("--slope=" + g.Slope);
  args.push_back("--value=" + g.Value);
  args.push_back("--type=" + g.Type);
  args.push_back("--tmax=" + std::to_string(g.Tmax));
  return args;
}

orvcore::Error GangliaSink::Write(const orvmetric::ConstOrvMetricPtr& m) {
  if (!m) return orvcore::Error("no record");
  GangliaMetricConfig g;
  if (auto err = GetGangliaConfig(*m, g)) return err;
  if (config_.add_type_to_name) g.Name = GangliaMetricName(*m);
  std::vector<std::string> args = Arguments(g);
  orvlogger::ComponentDebug(name, orvexec::CommandLine(gmetric_path_, args));
  orvexec::Result res;
  orvexec::Options opts;
  opts.timeout = kRunLimit;
  orvcore::Error err = orvexec::Run(gmetric_path_, args, res, opts);
  if (!err) return {};
  // gmetric says why on its standard streams ("the value parameter ... does
  // not represent a number").
  std::string why = res.err.empty() ? res.out : res.err;
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return why.empty() ? err : orvcore::Error(err.message() + ": " + why);
}

}  // namespace sinks
