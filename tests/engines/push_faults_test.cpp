/*
 * push_faults_test.cpp - `orvtsdb push` against a local fault server that
 * answers from a script (an HTTP status, a reply slower than the timeout, a
 * connection dropped without a reply): which faults are retried, when the
 * command gives up, its exit status; and what a request carries (headers,
 * snappy-compressed WriteRequest with every sample, batches of the asked size);
 * that every request, read-back included, carries the same authentication.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <snappy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "engine_support.h"
#include "remote_write.pb.h"

using namespace engine_test;
using namespace vzu_test;

namespace {

enum class Reply { status, slow, drop };

struct Step {
  Reply kind;
  int status = 204;
  std::string body = "";
};

struct Request {
  std::string head, body;
};

/* One HTTP request read from connection c (head and a Content-Length body). */
Request read_request(int c) {
  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos, need = 0;
  for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) {
    data.append(buf, n);
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      size_t at = data.find("Content-Length: ");
      need = head_end + 4 + (at < head_end ? std::stoul(data.substr(at + 16)) : 0);
    }
    if (head_end != std::string::npos && data.size() >= need) break;
  }
  if (head_end == std::string::npos) return {data, ""};
  return {data.substr(0, head_end), data.substr(head_end + 4)};
}

/* Answers connection i with script[min(i, last)], one request a connection,
 * each on a thread of its own (a slow reply holds up nothing else). */
class FaultServer {
 public:
  explicit FaultServer(std::vector<Step> script) : script_(std::move(script)) {
    fd_ = engine_test::loopback_listener(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FaultServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (std::thread &t : workers_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write"; }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (size_t n = 0;; n++) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      workers_.emplace_back(
          [this, c, &s = script_[std::min(n, script_.size() - 1)]] { answer(c, s); });
    }
  }

  void answer(int c, const Step &s) {
    Request r = read_request(c);
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(r);
    }
    if (s.kind == Reply::slow) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    if (s.kind != Reply::drop) {
      std::string out = "HTTP/1.1 " + std::to_string(s.status) +
                        " X\r\nContent-Length: " + std::to_string(s.body.size()) +
                        "\r\nConnection: close\r\n\r\n" + s.body;
      (void)!write(c, out.data(), out.size());
    }
    close(c);
  }

  std::vector<Step> script_;
  int fd_ = -1, port_ = -1;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

class PushFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run_ = new TempRun(5201);
    generate_and_migrate(*run_);
    samples_ = sample_count(engine_view_of(run_->run_dir()));
  }
  static void TearDownTestSuite() { delete run_; }

  RunResult push(const std::string &url, std::vector<std::string> extra) {
    // a fault server answers no read-back
    std::vector<std::string> args = {"push", run_->run_dir(), "--url", url, "--no-verify"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(bin_dir() + "/orvtsdb", args, clean_env());
  }

  static TempRun *run_;
  static size_t samples_;
};
TempRun *PushFaults::run_;
size_t PushFaults::samples_;

TEST_F(PushFaults, RetriesTransientFaultsAndGivesUpOnOthers) {
  struct Case {
    const char *name;
    std::vector<Step> script;
    std::vector<std::string> args;
    int status;
    size_t requests;
    const char *message;
  } cases[] = {
      {"5xx, then accepted",
       {{Reply::status, 500}, {Reply::status, 503}, {Reply::status, 204}},
       {},
       0,
       3,
       "pushed "},
      {"429, then accepted", {{Reply::status, 429}, {Reply::status, 200}}, {}, 0, 2, "pushed "},
      {"dropped connection, then accepted",
       {{Reply::drop}, {Reply::status, 204}},
       {},
       0,
       2,
       "pushed "},
      {"400 stops at once, its first line told",
       {{Reply::status, 400, "bad label set\nmore"}},
       {},
       1,
       1,
       "samples: HTTP 400: bad label set (0 samples were accepted before)"},
      {"404 stops at once", {{Reply::status, 404}}, {}, 1, 1, "HTTP 404"},
      {"5xx until the retries are spent",
       {{Reply::status, 502}},
       {"--retries", "2"},
       1,
       3,
       "failed after 3 tries: HTTP 502"},
      {"a reply slower than the timeout",
       {{Reply::slow}},
       {"--timeout", "1", "--retries", "1"},
       1,
       2,
       "failed after 2 tries: Timeout"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server(c.script);
    std::vector<std::string> args = {"--batch", "1000000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = push(server.url(), args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_NE((c.status ? r.err : r.out).find(c.message), std::string::npos) << r.out << r.err;
  }
}

/* "Name: value" of a request head, or "". */
std::string header(const std::string &head, const std::string &name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST_F(PushFaults, RequestsCarryEverySampleInBatchesWithTheProtocolHeaders) {
  FaultServer server({{Reply::status, 204}});
  write_file(run_->wdir() + "/token", "s3cret\n");
  RunResult r = push(server.url(), {"--batch", "7000", "--bearer-token-file",
                                    run_->wdir() + "/token", "--header", "X-Scope-OrgID: team1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Request> reqs = server.requests();
  EXPECT_EQ(reqs.size(), (samples_ + 6999) / 7000);
  size_t total = 0;
  std::map<std::string, int> types;  // HELP/TYPE metadata: family -> type
  for (const Request &q : reqs) {
    EXPECT_EQ(q.head.substr(0, q.head.find(' ')), "POST");
    EXPECT_EQ(header(q.head, "Content-Encoding"), "snappy");
    EXPECT_EQ(header(q.head, "Content-Type"), "application/x-protobuf");
    EXPECT_EQ(header(q.head, "X-Prometheus-Remote-Write-Version"), "0.1.0");
    EXPECT_EQ(header(q.head, "Authorization"), "Bearer s3cret");
    EXPECT_EQ(header(q.head, "X-Scope-OrgID"), "team1");
    std::string plain;
    ASSERT_TRUE(snappy::Uncompress(q.body.data(), q.body.size(), &plain));
    orvtsdb::remote::WriteRequest w;
    ASSERT_TRUE(w.ParseFromString(plain));
    size_t in_request = 0;
    for (const auto &m : w.metadata()) {
      EXPECT_FALSE(m.help().empty()) << m.metric_family_name();
      EXPECT_TRUE(types.emplace(m.metric_family_name(), m.type()).second) << "sent twice";
    }
    for (const auto &ts : w.timeseries()) {
      int names = 0;
      for (int i = 0; i < ts.labels_size(); i++) {
        names += ts.labels(i).name() == "__name__";
        if (i > 0) {
          EXPECT_LT(ts.labels(i - 1).name(), ts.labels(i).name());  // byte order
        }
      }
      EXPECT_EQ(names, 1);
      for (int i = 1; i < ts.samples_size(); i++)
        EXPECT_LT(ts.samples(i - 1).timestamp(), ts.samples(i).timestamp());
      in_request += ts.samples_size();
    }
    EXPECT_LE(in_request, 7000u);
    total += in_request;
  }
  EXPECT_EQ(total, samples_);
  // a times graph: gauges for avg, min, max; its counts and sums a summary
  using M = orvtsdb::remote::MetricMetadata;
  EXPECT_EQ(types["transaction_stats_transaction_time_seconds_avg"], M::GAUGE);
  EXPECT_EQ(types["transaction_stats_transaction_time_seconds"], M::SUMMARY);
}

TEST_F(PushFaults, BasicAuthAndUnusableCredentials) {
  FaultServer server({{Reply::status, 204}});
  ASSERT_EQ(push(server.url(), {"--user", "ann:pw", "--batch", "1000000"}).status, 0);
  EXPECT_EQ(header(server.requests().at(0).head, "Authorization"), "Basic YW5uOnB3");
  struct {
    std::vector<std::string> args;
    const char *message;
  } usage[] = {
      {{"--header", "no colon"}, "header 'no colon' is not of the form 'Name: value'"},
      {{"--bearer-token-file", "/nonexistent"}, "cannot read the bearer token file /nonexistent"},
  };
  for (const auto &u : usage) {
    RunResult r = push(server.url(), u.args);
    EXPECT_EQ(r.status, 2) << u.message;
    EXPECT_NE(r.err.find(u.message), std::string::npos) << r.err;
  }
  RunResult bad_url = push("ftp://example/", {});
  EXPECT_EQ(bad_url.status, 2);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PushFaults, PasswordsOffTheCommandLineAndExtraLabels) {
  write_file(run_->wdir() + "/pw", "from-file\n");
  FaultServer server({{Reply::status, 204}});
  ASSERT_EQ(
      push(server.url(), {"--user", "ann", "--password-file", run_->wdir() + "/pw", "--batch",
                          "1000000", "--extra-label", "env=staging", "--extra-label", "team=perf"})
          .status,
      0);
  auto env = clean_env();
  env.push_back({"ORVTSDB_PASSWORD", "from-env"});
  RunResult r = run_program(bin_dir() + "/orvtsdb",
                            {"push", run_->run_dir(), "--url", server.url(), "--no-verify",
                             "--user", "bob", "--batch", "1000000"},
                            env);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Request> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(header(reqs[0].head, "Authorization"), "Basic YW5uOmZyb20tZmlsZQ==");  // ann:from-file
  EXPECT_EQ(header(reqs[1].head, "Authorization"), "Basic Ym9iOmZyb20tZW52");      // bob:from-env
  std::string plain;
  ASSERT_TRUE(snappy::Uncompress(reqs[0].body.data(), reqs[0].body.size(), &plain));
  orvtsdb::remote::WriteRequest w;
  ASSERT_TRUE(w.ParseFromString(plain));
  ASSERT_GT(w.timeseries_size(), 0);
  for (const auto &ts : w.timeseries()) {
    std::map<std::string, std::string> labels;
    for (const auto &l : ts.labels()) labels[l.name()] = l.value();
    EXPECT_EQ(labels["env"], "staging");
    EXPECT_EQ(labels["team"], "perf");
  }
  struct {
    std::vector<std::string> args;
    const char *message;
  } usage[] = {
      {{"--user", "ann"}, "--user ann has no password"},
      {{"--extra-label", "run=x"}, "one of the labels every series has"},
      {{"--extra-label", "9x=1"}, "is not NAME=VALUE"},
      {{"--extra-label", "nolabel"}, "is not NAME=VALUE"},
  };
  for (const auto &u : usage) {
    RunResult bad = push(server.url(), u.args);
    EXPECT_EQ(bad.status, 2) << u.message;
    EXPECT_NE(bad.err.find(u.message), std::string::npos) << bad.err;
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(PushFaults, APasswordInTheUrlIsNeverShown) {
  auto with_password = [](const std::string &url) {
    return url.substr(0, url.find("://") + 3) + "ann:s3cret@" + url.substr(url.find("://") + 3);
  };
  FaultServer ok({{Reply::status, 204}});
  RunResult r = push(with_password(ok.url()), {"--batch", "1000000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(header(ok.requests().at(0).head, "Authorization"), "Basic YW5uOnMzY3JldA==");
  EXPECT_NE(r.out.find("ann:***@"), std::string::npos) << r.out;
  FaultServer refusing({{Reply::status, 400}});
  for (const RunResult &failed : {push(with_password(refusing.url()), {"--batch", "1000000"}),
                                  push("ftp://ann:s3cret@example/", {})}) {
    EXPECT_NE(failed.status, 0);
    EXPECT_EQ((failed.out + failed.err).find("s3cret"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("ann:***@"), std::string::npos) << failed.err;
  }
}

/* A gate in front of an engine that forwards only requests carrying
 * "Authorization: Bearer <token>" and answers the others 401; it counts
 * both, by path. */
class TokenGate {
 public:
  TokenGate(int engine_port, std::string token)
      : engine_port_(engine_port), token_(std::move(token)) {
    fd_ = engine_test::loopback_listener(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~TokenGate() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::map<std::string, int> passed, refused;  // by path; read after the push

 private:
  void serve() {
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
      // one request at a time: curl sends them one after the other
      Request r = read_request(c);
      std::string path = r.head.substr(r.head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      if (header(r.head, "Authorization") != "Bearer " + token_) {
        refused[path]++;
        const char *no = "HTTP/1.1 401 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(c, no, strlen(no));
      } else {
        passed[path]++;
        std::string answer = forward(r.head + "\r\nConnection: close\r\n\r\n" + r.body);
        (void)!write(c, answer.data(), answer.size());
      }
      close(c);
    }
  }

  std::string forward(const std::string &request) {
    int e = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)engine_port_);
    std::string answer;
    if (connect(e, (sockaddr *)&a, sizeof a) == 0 &&
        write(e, request.data(), request.size()) == (ssize_t)request.size()) {
      char buf[65536];
      for (ssize_t n; (n = read(e, buf, sizeof buf)) > 0;) answer.append(buf, n);
    }
    close(e);
    return answer;
  }

  int engine_port_;
  std::string token_;
  int fd_ = -1, port_ = -1;
  std::thread thread_;
};

TEST_F(PushFaults, EveryRequestReadBackIncludedCarriesTheBearerToken) {
  EngineProcess vm;
  START_OR_SKIP(start_victoria_metrics(vm, run_->wdir() + "/vm-gated"));
  TokenGate gate(vm.port(), "s3cret");
  write_file(run_->wdir() + "/token", "s3cret\n");
  RunResult r = run_program(bin_dir() + "/orvtsdb",
                            {"push", run_->run_dir(), "--url", gate.base() + "/api/v1/write",
                             "--bearer-token-file", run_->wdir() + "/token"},
                            clean_env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("verified: the engine holds every sample"), std::string::npos) << r.out;
  EXPECT_TRUE(gate.refused.empty()) << gate.refused.begin()->first;
  EXPECT_GT(gate.passed["/api/v1/write"], 0);
  EXPECT_GT(gate.passed["/api/v1/query"], 0);  // the read-back
  // without the token the gate refuses the first write, and push says so
  RunResult bare = run_program(bin_dir() + "/orvtsdb",
                               {"push", run_->run_dir(), "--url", gate.base() + "/api/v1/write"},
                               clean_env());
  EXPECT_EQ(bare.status, 1);
  EXPECT_NE(bare.err.find("HTTP 401"), std::string::npos) << bare.err;
}

}  // namespace
