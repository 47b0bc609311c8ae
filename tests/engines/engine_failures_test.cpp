/*
 * engine_failures_test.cpp - what an engine that cannot take the run, or
 * loses what it took, makes of a migration and a push:
 *  - an engine that is not there, refuses the credentials (401) or does not
 *    answer refuses a migration to its URL before the run is read: the
 *    trace log ends at the start time's packet header, the store never read
 *    the raw data for the run's identity (no tsdb/run.id), no closing line;
 *  - VictoriaMetrics killed (SIGKILL) right after a push and restarted has
 *    lost samples it accepted: push --dry-run --verify names the series
 *    short and fails, a second push (which verifies) completes them;
 *  - an engine that answers 2xx and keeps nothing (a path that is not its
 *    write endpoint, time stamps it does not keep) fails the push with the
 *    likely cause;
 *  - push --dry-run sends nothing and says what it would send.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "engine_support.h"

using namespace engine_test;
using namespace vzu_test;

namespace {

/* A port that takes connections (the kernel's backlog) and never answers. */
class SilentPort {
 public:
  SilentPort() { fd_ = engine_test::loopback_listener(&port_); }
  ~SilentPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = -1;
};

RunResult migrate_to(const TempRun &run, const std::string &url) {
  auto env = clean_env();
  env.push_back({"TW_WDIR", run.wdir()});
  env.push_back({"ORVTSDB_URL", "remote-write+" + url});
  return run_program(tool_path(), {"-t", std::to_string(run.testrun()), "-D", "1"}, env, 60000);
}

TEST(FailEarly, AnUnusableEngineRefusesTheMigrationBeforeTheRunIsRead) {
  TempRun run(5301);
  generate(run);
  EngineProcess vm;
  START_OR_SKIP(start_victoria_metrics(vm, run.wdir() + "/vm",
                                       {"-httpAuth.username=ann", "-httpAuth.password=pw"}));
  SilentPort silent;
  struct Case {
    const char *name;
    std::string url;
    const char *reason;
    double at_most_s;
  } cases[] = {
      {"unreachable", "http://127.0.0.1:" + std::to_string(free_port()) + "/api/v1/write",
       "Couldn't connect", 2},
      {"no credentials", vm.base() + "/api/v1/write", "HTTP 401", 2},
      {"wrong credentials",
       "http://ann:nope@127.0.0.1:" + std::to_string(vm.port()) + "/api/v1/write", "HTTP 401", 2},
      {"no answer", "http://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1/write",
       "Timeout", 8},
  };
  for (const Case &c : cases) {
    std::remove(run.path("debug_zevi_zazozoz.log").c_str());
    auto start = std::chrono::steady_clock::now();
    RunResult m = migrate_to(run, c.url);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(m.status, 255) << c.name << m.out << m.err;
    EXPECT_NE(m.err.find(c.reason), std::string::npos) << c.name << ": " << m.err;
    EXPECT_EQ(m.err.find("nope"), std::string::npos) << "a password shown: " << m.err;
    EXPECT_EQ(m.out.find("Migrttion is done"), std::string::npos) << c.name << m.out;
    EXPECT_LT(secs, c.at_most_s) << c.name;
    // The trace log's one record is the start time read from the first
    // packet's header; no definition or sample file was read after it.
    std::vector<std::string> trace;
    for (const std::string &l : split_lines(run.read("debug_zevi_zazozoz.log")))
      if (!l.empty()) trace.push_back(l);
    ASSERT_EQ(trace.size(), 1u) << c.name << "\n" << run.read("debug_zevi_zazozoz.log");
    EXPECT_NE(trace[0].find("First partition start time"), std::string::npos) << trace[0];
    EXPECT_FALSE(run.exists("tsdb/run.id")) << c.name << ": the run's raw data was read";
    std::printf("[ refused  ] %-17s in %.3f s: %s", c.name, secs, m.err.c_str());
  }
  // The same engine with the credentials takes the migration.
  RunResult ok = migrate_to(
      run, "http://ann:pw@127.0.0.1:" + std::to_string(vm.port()) + "/api/v1/write");
  EXPECT_EQ(ok.status, 0) << ok.err;
}

RunResult push(const std::string &store, const std::string &base,
               std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"push", store, "--url", base + "/api/v1/write"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_program(bin_dir() + "/orvtsdb", args, clean_env(), 240000);
}

TEST(AcceptedIsNotKept, VerifyNamesWhatAKilledEngineLostAndASecondPushCompletesIt) {
  TempRun run(5302);
  generate_and_migrate(run);
  size_t expected = sample_count(engine_view_of(run.run_dir()));
  EngineProcess vm;
  std::string dir = run.wdir() + "/vm";
  START_OR_SKIP(start_victoria_metrics(vm, dir));
  int port = vm.port();
  // (the read-back would have the engine make the samples durable)
  RunResult first = push(run.run_dir(), vm.base(), {"--no-verify"});
  ASSERT_EQ(first.status, 0) << first.err;  // every request answered 2xx
  // Killed before it made the samples durable, and started again.
  vm.kill_hard();
  ASSERT_EQ(start_victoria_metrics(vm, dir, {}, port), "");
  RunResult check = push(run.run_dir(), vm.base(), {"--dry-run", "--verify"});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_NE(check.err.find("orvtsdb: short: "), std::string::npos) << check.err;
  EXPECT_NE(check.err.find("push again"), std::string::npos) << check.err;
  std::printf("[ lost     ] %s", check.err.substr(check.err.rfind("orvtsdb: ")).c_str());

  // (through the engine's prefixed write path: its read-back flushes too)
  RunResult second = push(run.run_dir(), vm.base() + "/prometheus");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("pushed " + std::to_string(expected) + " samples"), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("verified: the engine holds every sample"), std::string::npos)
      << second.out;
  expect_same_samples(engine_view_of(run.run_dir()), victoria_samples(vm.base()),
                      Precision::decimal_12_digits);
}

TEST(AcceptedIsNotKept, ASuccessAfterWhichTheEngineHoldsNothingFailsWithItsLikelyCause) {
  TempRun run(5304);
  generate_and_migrate(run);
  EngineProcess vm;
  START_OR_SKIP(start_victoria_metrics(vm, run.wdir() + "/vm"));
  struct {
    const char *name;
    std::string url;
    std::vector<std::string> args;
  } cases[] = {
      // the import API answers 204 to a remote-write body and keeps nothing
      {"wrong endpoint", vm.base() + "/api/v1/import", {}},
      // samples far in the future are dropped without an error
      {"time range refused", vm.base() + "/api/v1/write", {"--align-start", "2100-01-01"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"push", run.run_dir(), "--url", c.url};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_program(bin_dir() + "/orvtsdb", args, clean_env(), 240000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("holds none of the"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not its remote-write endpoint"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("time range"), std::string::npos) << r.err;
  }
}

TEST(DryRun, SaysWhatItWouldSendAndSendsNothing) {
  TempRun run(5303);
  generate_and_migrate(run);
  size_t expected = sample_count(engine_view_of(run.run_dir()));
  SilentPort nobody;  // a request would hang: a dry run makes none
  RunResult r = push(run.run_dir(), "http://127.0.0.1:" + std::to_string(nobody.port()),
                     {"--dry-run", "--timeout", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("would push " + std::to_string(expected) + " samples of ", 0), 0u) << r.out;
  // from the counters' 0 one interval (1 s) before the first sample
  EXPECT_NE(r.out.find("time range 2024-03-04 08:59:59 .. "), std::string::npos) << r.out;
  // moved to another start, the range moves with it
  RunResult moved = push(run.run_dir(), "http://127.0.0.1:" + std::to_string(nobody.port()),
                         {"--dry-run", "--align-start", "2030-01-01T00:00:00Z"});
  EXPECT_NE(moved.out.find("time range 2029-12-31 23:59:59 .. "), std::string::npos)
      << moved.out << moved.err;
  // Samples whose every value is missing are nothing to push, never "0 samples".
  RunResult gap = run_program(
      bin_dir() + "/orvtsdb",
      {"sql", run.run_dir(),
       "SELECT group_name || char(9) || graph_name || char(9) || time FROM samples "
       "GROUP BY group_name, graph_name, time HAVING count(value) = 0 LIMIT 1"},
      clean_env());
  std::vector<std::string> cells = split_lines(gap.out);
  ASSERT_EQ(cells.size(), 2u) << gap.out << gap.err;  // a heading and the row
  std::vector<std::string> row;
  for (size_t at = 0, tab; at <= cells[1].size(); at = tab + 1) {
    tab = std::min(cells[1].find('\t', at), cells[1].size());
    row.push_back(cells[1].substr(at, tab - at));
  }
  ASSERT_EQ(row.size(), 3u) << cells[1];
  RunResult none = push(
      run.run_dir(), "http://127.0.0.1:" + std::to_string(nobody.port()),
      {"--dry-run", "--group", row[0], "--graph", row[1], "--from", row[2], "--to", row[2]});
  EXPECT_EQ(none.status, 1) << none.out << none.err;
  EXPECT_NE(none.err.find("nothing to push"), std::string::npos) << none.err;
}

}  // namespace
