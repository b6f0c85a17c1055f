// The request relay end to end: a real ferry between real client sockets and a
// scripted origin that records every byte it receives.
#include <gtest/gtest.h>
#include <crypt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <semaphore>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "harness.h"
#include "origin_servers.h"
#include "relay.h"
#include "unique_fd.h"

using namespace harness;
using ferry::unique_fd;

namespace {

const std::string head_to_origin =
    "GET http://origin.test/x HTTP/1.1\r\nHost: origin.test\r\n\r\n";
const std::string forwarded_head =
    "GET /x HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n";
const std::string short_answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct baseline {
  int descriptors;
  int threads;
};

// Starts ferry on 8080 and notes its idle descriptor and thread counts.
baseline start(ferry_process& ferry) {
  EXPECT_TRUE(ferry.wait_listening(8080));
  return {ferry.open_descriptors(), ferry.thread_count()};
}

// A client connection served in this process over a socket pair, request
// after request while it is kept; `record` is the last request's.
struct in_process_connection {
  in_process_connection(const ferry::relay_setup& setup) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    far.reset(pair[1]);
    connection.client.reset(pair[0]);
    connection.peer.address = ferry::ipv4_address(0x7f000001);
    relay = std::thread([this, &setup] {
      ferry::relay_scratch scratch;
      for (auto next = ferry::connection_next::wait_for_request;
           next == ferry::connection_next::wait_for_request;) {
        ferry::access_record current;
        next = ferry::relay_request(connection, current, nullptr, setup, scratch);
        if (current.written) record = std::move(current);
      }
      connection.client.reset();
      connection.server.reset();
    });
  }
  ~in_process_connection() { finish(); }
  void finish() {
    far.reset();
    if (relay.joinable()) relay.join();
  }
  unique_fd far;
  ferry::client_connection connection;
  ferry::access_record record;
  std::thread relay;
};

// A TLS record holding a ClientHello that names `server_name`.
std::string client_hello_naming(const std::string& server_name) {
  auto number = [](std::size_t value, int size) {
    std::string out;
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) out += char(value >> shift & 255);
    return out;
  };
  std::string sni = number(server_name.size() + 3, 2) + '\0' + number(server_name.size(), 2);
  sni = number(0, 2) + number(sni.size() + server_name.size(), 2) + sni + server_name;
  std::string body = "\x03\x03" + std::string(32, 'r') + char(32) + std::string(32, 's') +
                     number(2, 2) + "\x13\x01\x01" + '\0' + number(sni.size(), 2) + sni;
  std::string message = "\x01" + number(body.size(), 3) + body;
  return "\x16\x03\x01" + number(message.size(), 2) + message;
}

ferry::settings with_user_ann() {
  ferry::settings config;
  config.auth_file = "users";  // not read here: the users are given
  config.users = ferry::parse_user_file("ann:" + std::string(crypt("secret", "$6$salt")));
  config.via_name.clear();  // answers compared byte for byte
  config.server_pool = 0;    // a server connection ends with its client's
  return config;
}
const std::string ann_credentials = "Proxy-Authorization: Basic YW5uOnNlY3JldA==\r\n";

}  // namespace

// Users before host names, both before any server: no server hears of a
// request without good credentials, or for a host the lists refuse. On a kept
// connection the slow hash runs once, and the credentials never reach the server.
TEST(RelayInProcess, UsersAreCheckedOnceAndBeforeAnyServer) {
  set_hosts("127.0.0.1 origin.test refused.test\n");
  ferry::set_log_mode(ferry::log_mode::off);
  const std::string kept_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  scripted_origin origin("127.0.0.1", [&](int fd) {
    std::string heads;
    for (std::string head; !(head = read_head(fd)).empty(); send_within(fd, kept_answer)) {
      heads += head;
    }
    return heads;
  }, 4);
  scripted_origin tunnel_end("127.0.0.1", answer_and_drain(""), 4, 443);
  ferry::settings config = with_user_ann();
  config.denied_hosts_value = "refused.test";
  config.hosts.denied = {{"refused.test", false}};
  auto setup = ferry::set_up_relay(config, 8080);
  in_process_connection kept(*setup);
  const std::string request = "GET http://origin.test/x HTTP/1.1\r\n" + ann_credentials + "\r\n";
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(send_all(kept.far.get(), request));
    ASSERT_EQ(read_up_to(kept.far.get(), kept_answer.size()), kept_answer) << i;
  }
  kept.finish();
  EXPECT_EQ(kept.record.user, "ann");
  EXPECT_EQ(setup->files->users()->slow_hashes(), 1u);
  ASSERT_TRUE(origin.wait_done(1));
  EXPECT_EQ(count_of(origin.received().at(0), "GET /x "), 1000);
  EXPECT_EQ(origin.received().at(0).find("Proxy-Authorization"), std::string::npos);

  const std::string wrong = "Proxy-Authorization: Basic YW5uOndyb25n\r\n";  // ann:wrong
  const std::string challenge = "Proxy-Authenticate: Basic realm=\"ferry\"\r\n";
  const std::pair<std::string, std::string> rows[] = {
      {"GET http://origin.test/ HTTP/1.1\r\n", "407 Proxy Authentication Required"},
      {"GET http://origin.test/ HTTP/1.1\r\n" + wrong, "407 Proxy"},
      {"CONNECT origin.test:443 HTTP/1.1\r\n" + wrong + ann_credentials, "407 Proxy"},
      {"CONNECT REFUSED.test.:443 HTTP/1.1\r\n" + ann_credentials, "403 Forbidden"},
  };
  for (const auto& [head, status] : rows) {
    in_process_connection client(*setup);
    send_all(client.far.get(), head + "\r\n");
    reply got = read_reply(client.far.get(), 10s);
    client.finish();
    const bool host_refused = status.starts_with("403");
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 " + status)) << head << got.data;
    EXPECT_EQ(count_of(got.data, challenge), host_refused ? 0 : 1) << got.data;
    EXPECT_EQ(client.record.ending,
              host_refused ? ferry::request_ending::denied_host : ferry::request_ending::auth_required);
    EXPECT_EQ(client.record.user, host_refused ? "ann" : "") << head;
  }
  EXPECT_EQ(origin.accepted() + tunnel_end.accepted(), 1);
}

// TUNNEL_CHECK=sni reads a ClientHello however it is cut; one naming another
// host ends the tunnel before the server gets a byte.
TEST(RelayInProcess, TunnelCheckReadsAHelloWrittenByteByByte) {
  set_hosts("127.0.0.1 origin.test\n");
  ferry::set_log_mode(ferry::log_mode::off);
  scripted_origin tunnel_end("127.0.0.1", [](int fd) { return read_reply(fd, 5s).data; }, 4, 443);
  ferry::settings config;
  config.tunnel_check_sni = true;
  auto setup = ferry::set_up_relay(config, 8080);
  const std::string established =
      "HTTP/1.1 200 Connection established\r\nVia: 1.1 " + config.via_name + "\r\n\r\n";
  for (const std::string name : {"Origin.test.", "other.test"}) {
    in_process_connection client(*setup);
    send_all(client.far.get(), "CONNECT origin.test:443 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(read_up_to(client.far.get(), established.size()), established);
    const std::string hello = client_hello_naming(name);
    for (char byte : hello) {
      ASSERT_TRUE(send_all(client.far.get(), std::string(1, byte)));
      std::this_thread::sleep_for(1ms);
    }
    shutdown(client.far.get(), SHUT_WR);
    EXPECT_EQ(read_reply(client.far.get(), 10s).data, "") << name;
    client.finish();
    EXPECT_EQ(client.record.status, 200);
    EXPECT_EQ(client.record.ending,
              name == "other.test" ? ferry::request_ending::tunnel_refused : ferry::request_ending::done);
  }
  ASSERT_TRUE(tunnel_end.wait_done(2));
  EXPECT_EQ(tunnel_end.received(), std::vector<std::string>{client_hello_naming("Origin.test.")});
}

// The relay in this process, over a socket pair: what it answers itself needs
// no ferry process and no server.
TEST(RelayInProcess, AnswersWhatItRefusesItself) {
  set_hosts("127.0.0.1 localhost\n");
  ferry::set_log_mode(ferry::log_mode::off);
  ferry::settings config;
  auto setup = ferry::set_up_relay(config, 8080);
  const std::pair<std::string, std::string> rows[] = {
      {"GET /no-target HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"CONNECT origin.test:22 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
      {"GET http://127.0.0.1:8080/ HTTP/1.1\r\n\r\n", "HTTP/1.1 508 Loop Detected\r\n"},
      {"GET http://unknown.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n"},
      {"GET http://127.0.0.1/x HTTP/1.1\r\n", ""},  // ended before its head did
  };
  for (const auto& [head, status_line] : rows) {
    in_process_connection client(*setup);
    send_all(client.far.get(), head);
    shutdown(client.far.get(), SHUT_WR);
    reply got = read_reply(client.far.get(), 10s);
    client.finish();
    EXPECT_TRUE(got.data.starts_with(status_line)) << head << got.data;
    if (!status_line.empty()) {
      EXPECT_EQ(client.record.status, std::stoi(status_line.substr(9, 3)));
    }
  }
}

TEST(Relay, ForwardsTheHeadAsAProxyMust) {
  set_hosts("127.0.0.1 origin.test\n");
  const std::string answer = "HTTP/1.1 200 OK\r\nX-Odd:  two  spaces\r\n\r\nbody\r\n\r\nmore";
  scripted_origin origin("127.0.0.1", answer_and_drain(answer));
  ferry_process ferry({"LISTEN_PORT=8080"});
  start(ferry);

  // The body is never scanned nor rewritten, whatever it says.
  const std::string body = "Host: other.test\r\nProxy-Connection: Keep-Alive\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {head_to_origin, "GET /x HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n"},
      // Only the exact Keep-Alive line is rewritten; other spellings travel as they are.
      {"GET http://origin.test/k HTTP/1.1\r\nHost: origin.test\r\n"
       "Proxy-Connection: Keep-Alive\r\nAccept: */*\r\nproxy-connection: keep-alive\r\n\r\n",
       "GET /k HTTP/1.1\r\nHost: origin.test\r\nProxy-Connection: Close\r\nAccept: */*\r\n"
       "proxy-connection: keep-alive\r\nConnection: close\r\n\r\n"},
      // The target decides over Host; hop-by-hop fields and credentials stay here.
      {"POST http://origin.test:80/p?q=1 HTTP/1.1\r\nHost: elsewhere.test\r\n"
       "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: 300\r\n"
       "Proxy-Authorization: Basic c2VjcmV0\r\nX-End: 2\r\n" + length + "\r\n" + body,
       "POST /p?q=1 HTTP/1.1\r\nHost: origin.test\r\nX-End: 2\r\n" + length +
           "Connection: close\r\n\r\n" + body},
      // Origin-form, HTTP/1.0, no space after the colon, bare line feeds.
      {"GET /o HTTP/1.0\nhost:origin.test \n\n",
       "GET /o HTTP/1.0\r\nHost: origin.test\r\nConnection: close\r\n\r\n"},
      // VIA_NAME=off: Via passes as it came, nothing added.
      {"GET /v HTTP/1.1\r\nHost: origin.test\r\nVia: 1.0 x\r\n\r\n",
       "GET /v HTTP/1.1\r\nHost: origin.test\r\nVia: 1.0 x\r\nConnection: close\r\n\r\n"},
  };
  std::size_t done = 0;
  for (const auto& [sent, expected] : cases) {
    reply got = exchange(sent);
    EXPECT_EQ(got.data, relayed(answer));
    EXPECT_TRUE(got.ended());
    ASSERT_TRUE(origin.wait_done(++done));
    EXPECT_EQ(origin.received().back(), expected);
  }
  EXPECT_TRUE(ferry.wait_output(" freed\n", static_cast<long>(done)));
}

TEST(Relay, AnswerHeadSaysTheConnectionCloses) {
  set_hosts("127.0.0.1 origin.test\n");
  const std::map<std::string, std::pair<std::string, std::string>> answers = {
      {"/edited",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nConnection: keep-alive, X-Drop\r\n"
        "X-Drop: 1\r\nKeep-Alive: timeout=5\r\nContent-Length: 3\r\n\r\nabc",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
        "Connection: close\r\n\r\nabc"}},
      {"/not-http",
       {"not http\r\nConnection: keep-alive\r\n\r\n",
        ferry_answer(502, "Bad Gateway", "no valid answer from host")}},
  };
  scripted_origin origin("127.0.0.1", [&](int fd) {
    std::string head = read_head(fd);
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    send_within(fd, answers.at(path).first);
    shutdown(fd, SHUT_WR);
    return head + read_reply(fd).data;
  });
  ferry_process ferry({"LISTEN_PORT=8080"});
  start(ferry);
  for (const auto& [path, answer] : answers) {
    reply got = exchange("GET http://origin.test" + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(got.data, answer.second) << path;
    EXPECT_TRUE(got.ended());
  }
}

TEST(Relay, ErrorsAreHttpAnswers) {
  set_hosts("127.0.0.1 origin.test\n127.0.0.3 refused.test\n");
  scripted_origin origin("127.0.0.1", answer_and_drain(short_answer));
  ferry_process ferry({"LISTEN_PORT=8080"});
  baseline idle = start(ferry);

  auto bad_request = [](const char* line) { return ferry_answer(400, "Bad Request", line); };
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", bad_request("request names no host")},
      {"CONNECT origin.test HTTP/1.1\r\nHost: origin.test:443\r\n\r\n",
       bad_request("CONNECT needs host:port")},
      {"GET https://origin.test/ HTTP/1.1\r\n\r\n", bad_request("unsupported request target")},
      {"GET / HTTP/1.1\r\nHost: origin.test\r\nHost: other.test\r\n\r\n",
       bad_request("two Host fields differ")},
      {"GET / HTTP/1.1\r\nHost: origin.test\r\nX: a\rb\r\n\r\n",
       bad_request("NUL or bare CR in request head")},
      {"GET http://nothere.test/ HTTP/1.1\r\n\r\n", host_failed},
      {"GET http://refused.test/ HTTP/1.1\r\n\r\n", host_failed},
      {"GET http://origin.test:8080/ HTTP/1.1\r\n\r\n",
       ferry_answer(508, "Loop Detected", "the request names this proxy itself")},
      {"GET /x HTTP/1.1\r\nX: " + std::string(max_head_size, 'x') + "\r\n\r\n",
       ferry_answer(431, "Request Header Fields Too Large", "request head larger than 65536 bytes")},
  };
  for (const auto& [head, expected] : cases) {
    reply got = exchange(head);
    EXPECT_EQ(got.data, expected) << head.substr(0, 60);
    EXPECT_EQ(got.end, ending::closed) << head.substr(0, 60);
  }
  // A head the client ends before its empty line, and no head at all.
  EXPECT_EQ(exchange_and_end("GET http://origin.test/ HTTP/1.1\r\n").data,
            bad_request("request head incomplete"));
  reply nothing = exchange_and_end("");
  EXPECT_EQ(nothing.data, "");
  EXPECT_TRUE(nothing.ended());

  EXPECT_TRUE(ferry.wait_output(" freed\n", static_cast<long>(std::size(cases)) + 2));
  std::string trace = ferry.output();
  EXPECT_NE(trace.find("hostname: [nothere.test]256\n"), std::string::npos);
  EXPECT_NE(trace.find("getaddrinfo problem for host: `nothere.test'\n"), std::string::npos);
  EXPECT_EQ(trace.find("send header"), std::string::npos);
  EXPECT_TRUE(ferry.wait_errors("received host is not good!: "));
  EXPECT_EQ(origin.accepted(), 0);
  EXPECT_TRUE(ferry.wait_counts(idle.descriptors, idle.threads));
}

// One address that refuses leads to the next at once, one that lets time pass
// has the next started beside it; when every one timed out, the answer says so.
TEST(Relay, TriesEachAddressInTurn) {
  // A listener whose accept queue is full drops new connections unanswered.
  std::vector<int> full;
  for (const char* ip : {"127.0.0.5", "127.0.0.6"}) {
    full.push_back(listen_on(ip, 80, 0));
    full.push_back(connect_to(ip, 80));
  }
  ASSERT_TRUE(std::none_of(full.begin(), full.end(), [](int fd) { return fd < 0; }));
  scripted_origin origin("127.0.0.2", answer_and_drain(short_answer));
  // The hosts file changes between rows, so no lookup may be reused.
  ferry_process ferry({"LISTEN_PORT=8080", "CON_TIMEOUT=1", "NAME_CACHE=0"});
  start(ferry);
  const std::string timed_out =
      ferry_answer(504, "Gateway Timeout", "connection to host timed out");
  // Addresses of one source and prefix keep the hosts file's order. Nobody
  // listens on 127.0.0.3.
  const std::vector<std::vector<std::string>> rows = {
      {"127.0.0.3", "127.0.0.2", relayed(short_answer)},
      {"127.0.0.5", "127.0.0.2", relayed(short_answer)},
      {"127.0.0.5", "127.0.0.6", timed_out},
  };
  for (const auto& row : rows) {
    set_hosts(row[0] + " origin.test\n" + row[1] + " origin.test\n");
    auto began = std::chrono::steady_clock::now();
    reply got = exchange(head_to_origin);
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(got.data, row[2]) << row[0];
    EXPECT_TRUE(got.ended());
    if (row[2] == timed_out) {
      EXPECT_GE(waited, 1000ms);
      EXPECT_LT(waited, 10s);
    }
  }
  ASSERT_TRUE(origin.wait_done(2));
  EXPECT_EQ(origin.received(), std::vector<std::string>(2, forwarded_head));
  EXPECT_TRUE(ferry.wait_output(" freed\n", 3));
  EXPECT_EQ(count_of(ferry.output(), "Connected to 127.0.0.2\n "), 2);
  const std::string report = "connection faild... try another host: ";
  // The attempt that lost to 127.0.0.2 is no failure.
  EXPECT_TRUE(ferry.wait_errors(report + "Connection timed out\n", 2));
  EXPECT_EQ(ferry.error_count(report), 3) << ferry.errors();
  EXPECT_EQ(ferry.error_count(report + "Connection refused\n"), 1);
  for (int fd : full) close(fd);
}

// An address that drops SYNs holds the next one back for a moment, not for
// CON_TIMEOUT, whatever the families. The resolver puts 2001:db8::5 first
// in both names (RFC 6724 ranks it above IPv4), however the hosts file has them.
TEST(Relay, FallsBackFastPastAnAddressThatDropsSyns) {
  for (const char* ip : {"2001:db8::5", "2001:db8::2"}) add_local_address(ip);
  set_hosts(
      "127.0.0.2 mixed.test\n2001:db8::5 mixed.test\n"
      "2001:db8::5 six.test\n2001:db8::2 six.test\n");
  unique_fd full(listen_on("2001:db8::5", 80, 0)), filler(connect_to("2001:db8::5", 80));
  ASSERT_GE(filler.get(), 0);
  scripted_origin origin("127.0.0.2", answer_and_drain(short_answer));
  scripted_origin origin6("2001:db8::2", answer_and_drain(short_answer));
  ferry_process ferry({"LISTEN_PORT=8080", "CON_TIMEOUT=10"});
  start(ferry);
  for (const auto& [name, address] :
       {std::pair{"mixed.test", "127.0.0.2"}, std::pair{"six.test", "2001:db8::2"}}) {
    auto began = std::chrono::steady_clock::now();
    reply got = exchange("GET http://" + std::string(name) + "/x HTTP/1.1\r\n\r\n");
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(got.data, relayed(short_answer)) << name;
    EXPECT_GE(waited, 200ms) << name << ": the first address was not tried first";
    EXPECT_LT(waited, 1s) << name;
    EXPECT_TRUE(ferry.wait_output("Connected to " + std::string(address) + "\n")) << name;
  }
  // An attempt abandoned for a faster one is no failure.
  EXPECT_TRUE(ferry.wait_output(" freed\n", 2));
  EXPECT_EQ(ferry.errors().find("connection faild"), std::string::npos) << ferry.errors();
}

// DENY_TO guards the destinations of clients off this machine however an
// address is spelt; loopback clients reach them, and DENY_TO=none opens them.
// ALLOW's IPv6 range lets 2001:db8:1::7 in and keeps 2001:db8:2::7 out.
TEST(Relay, DenyToRefusesOutsideClientsEverySpelling) {
  for (const char* ip :
       {"10.9.9.2", "10.9.9.3", "169.254.169.254", "2001:db8:1::7", "2001:db8:2::7"}) {
    add_local_address(ip);  // 10.9.9.3 is only this machine's: `self` in DENY_TO
  }
  set_hosts("127.0.0.1 inside.test\n10.9.9.2 mixed.test\n127.0.0.1 mixed.test\n::1 inside6.test\n");
  const std::string metadata_answer = "HTTP/1.0 200 OK\r\n\r\nmetadata";
  scripted_origin local("127.0.0.1", answer_and_drain(short_answer), 8, 9000);
  scripted_origin local6("::1", answer_and_drain(short_answer), 8, 9000);
  scripted_origin metadata("169.254.169.254", answer_and_drain(metadata_answer), 8, 9000);
  scripted_origin own("10.9.9.3", answer_and_drain(metadata_answer), 8, 9000);
  const std::string loopback = "127.0.0.1", link_local = "169.254.169.254",
                    own_address = "10.9.9.3", nat64 = "64:ff9b::7f00:1";
  const std::pair<std::string, std::string> targets[] = {
      {"127.0.0.1", loopback},       {"2130706433", loopback},
      {"0x7f000001", loopback},      {"127.1", loopback},
      {"0177.0.0.1", loopback},      {"inside.test", loopback},
      {"mixed.test", loopback},      {"2852039166", link_local},
      {"169.254.43518", link_local}, {"0251.0376.0251.0376", link_local},
      {"10.9.9.3", own_address},     {"[::1]", "::1"},
      {"inside6.test", "::1"},       {"[::ffff:127.0.0.1]", loopback},
      {"[::ffff:7f00:1]", loopback}, {"[64:ff9b::7f00:1]", nat64}};
  // Where nothing refuses; no NAT64 gateway answers here.
  auto served_from = [&](const std::string& address) {
    if (address == nat64) return host_failed;
    return relayed(address == link_local || address == own_address ? metadata_answer
                                                                   : short_answer);
  };
  const std::string not_allowed = ferry_answer(
      403, "Forbidden", "this proxy serves only the clients that its ALLOW setting names");
  for (bool deny : {true, false}) {
    std::vector<std::string> settings = {"LISTEN_PORT=8080",
                                         "ALLOW=127.0.0.0/8,10.9.9.2,2001:db8:1::/48"};
    if (!deny) settings.push_back("DENY_TO=none");
    ferry_process ferry(settings);
    start(ferry);
    for (const auto& [host, address] : targets) {
      const std::string head = "GET http://" + host + ":9000/ HTTP/1.1\r\n\r\n";
      const std::string served = served_from(address);
      const std::string refused =
          ferry_answer(403, "Forbidden", "destination " + address + " is refused by DENY_TO");
      for (const char* client : {"10.9.9.2", "2001:db8:1::7"}) {
        EXPECT_EQ(exchange_from(client, head).data, deny ? refused : served)
            << host << " from " << client << (deny ? "" : " with DENY_TO=none");
      }
      if (deny) {
        EXPECT_EQ(exchange(head).data, served) << host << " from loopback";
      }
    }
    EXPECT_EQ(exchange_from("2001:db8:2::7", "GET http://[::1]:9000/ HTTP/1.1\r\n\r\n").data,
              not_allowed);
    EXPECT_TRUE(ferry.wait_errors("client 2001:db8:2::7 refused: not in ALLOW\n"));
    EXPECT_EQ(exchange_from("2001:db8:1::7", "GET http://[fe80::1%25lo]/ HTTP/1.1\r\n\r\n").data,
              ferry_answer(400, "Bad Request", "bad IPv6 address in brackets"));  // no zones
  }
}

TEST(Relay, ForwardsBinaryBodiesWhole) {
  set_hosts("127.0.0.1 origin.test\n");
  scripted_origin origin("127.0.0.1", answer_and_drain(short_answer));
  ferry_process ferry({"LISTEN_PORT=8080"});
  start(ferry);

  const char raw[] = "ab\0\x01\xff\r\n\r\n\0Proxy-Connection: Keep-Alive\r\n\x7f";
  std::string body(raw, sizeof raw - 1);
  for (int byte = 0; byte < 256; ++byte) body.push_back(static_cast<char>(byte));
  const std::string length_line = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string sent = "POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\n"
                           "Proxy-Connection: Keep-Alive\r\n" + length_line + "\r\n" + body;
  const std::string expected = "POST /up HTTP/1.1\r\nHost: origin.test\r\n"
                               "Proxy-Connection: Close\r\n" + length_line +
                               "Connection: close\r\n\r\n" + body;
  reply got = exchange(sent);
  EXPECT_EQ(got.data, relayed(short_answer));
  ASSERT_TRUE(origin.wait_done(1));
  EXPECT_EQ(origin.received().back(), expected);
}

TEST(Relay, ReadsHeadsInPiecesAndBodiesAsTheyCome) {
  set_hosts("127.0.0.1 origin.test\n");
  const std::string body = random_bytes(100000, 3);
  scripted_origin origin("127.0.0.1", [&](int fd) {
    std::string got = read_head(fd);
    got += read_up_to(fd, body.size() - (got.size() - got.find("\r\n\r\n") - 4));
    send_within(fd, short_answer);
    shutdown(fd, SHUT_WR);
    return got + read_reply(fd).data;
  });
  ferry_process ferry({"LISTEN_PORT=8080"});
  start(ferry);

  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Large cookies make a head of 20 KiB, far past the first read.
  const std::string cookie = "Cookie: " + std::string(20000, 'c') + "\r\n";
  const std::vector<std::vector<std::string>> requests = {
      {"POST http://origin.test/x HTTP/1.1\r\nHo", "st: origin.test\r\n" + length,
       "\r\n", body.substr(0, 1000), body.substr(1000)},
      {"POST http://origin.test/x HTTP/1.1\r\n" + cookie + length + "\r\n" + body},
  };
  std::size_t done = 0;
  for (const auto& pieces : requests) {
    int fd = connect_to("127.0.0.1", 8080);
    ASSERT_GE(fd, 0);
    for (const auto& piece : pieces) {
      ASSERT_TRUE(send_all(fd, piece));
      if (pieces.size() > 1) std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(read_reply(fd).data, relayed(short_answer));
    close(fd);
    ASSERT_TRUE(origin.wait_done(++done));
    std::string forwarded = "POST /x HTTP/1.1\r\nHost: origin.test\r\n" +
                            (pieces.size() > 1 ? "" : cookie) + length +
                            "Connection: close\r\n\r\n" + body;
    EXPECT_TRUE(origin.received().back() == forwarded) << "request " << done;
  }
}

TEST(Relay, UploadAndAnswerFlowAtOnce) {
  set_hosts("127.0.0.1 origin.test\n");
  constexpr std::size_t size = 8 << 20;
  // Echoes the body as it arrives; then waits for ferry to pass on the
  // client's end of stream before it closes.
  scripted_origin origin("127.0.0.1", [](int fd) {
    std::string head = read_head(fd);
    std::string early = head.substr(head.find("\r\n\r\n") + 4);
    head.resize(head.size() - early.size());
    send_within(fd, "HTTP/1.1 200 OK\r\n\r\n" + early);
    char buffer[65536];
    std::size_t echoed = early.size();
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0; echoed += got) {
      if (!send_within(fd, std::string_view(buffer, static_cast<std::size_t>(got)))) break;
    }
    return head + std::to_string(echoed);
  });
  ferry_process ferry({"LISTEN_PORT=8080"});
  baseline idle = start(ferry);

  const std::string body = random_bytes(size, 9);
  int fd = connect_to("127.0.0.1", 8080);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST http://origin.test/echo HTTP/1.1\r\n\r\n"));
  std::thread uploader([&] {
    send_within(fd, body);
    shutdown(fd, SHUT_WR);
  });
  reply got = read_reply(fd, 60s);
  uploader.join();
  close(fd);
  EXPECT_TRUE(got.ended());
  EXPECT_TRUE(got.data == relayed("HTTP/1.1 200 OK\r\n\r\n") + body) << got.data.size();
  ASSERT_TRUE(origin.wait_done(1));
  EXPECT_EQ(origin.received().back(),
            "POST /echo HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n" +
                std::to_string(size));
  EXPECT_TRUE(ferry.wait_counts(idle.descriptors, idle.threads));
}

TEST(Relay, OriginKeepingConnectionOpenHoldsSlot) {
  set_hosts("127.0.0.1 origin.test\n");
  std::binary_semaphore answered{0}, may_close{0};
  scripted_origin origin("127.0.0.1", [&](int fd) {
    std::string got = read_head(fd);
    send_within(fd, short_answer);
    answered.release();
    may_close.try_acquire_for(10s);
    return got;
  });
  ferry_process ferry({"LISTEN_PORT=8080"});
  baseline idle = start(ferry);

  int fd = connect_to("127.0.0.1", 8080);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, head_to_origin));
  ASSERT_TRUE(answered.try_acquire_for(10s));
  // The answer arrives, but the connection stays open with the origin's.
  EXPECT_EQ(read_up_to(fd, relayed(short_answer).size()), relayed(short_answer));
  reply rest = read_reply(fd, 300ms);
  EXPECT_EQ(rest.data, "");
  EXPECT_FALSE(rest.ended());
  EXPECT_EQ(ferry.output().find("freed"), std::string::npos);

  may_close.release();
  rest = read_reply(fd);
  EXPECT_EQ(rest.data, "");
  EXPECT_TRUE(rest.ended());
  close(fd);
  EXPECT_TRUE(ferry.wait_output("thread 2 freed\n"));
  EXPECT_TRUE(ferry.wait_counts(idle.descriptors, idle.threads));
}

TEST(Relay, SilentOriginEndsAfterIdleTimeout) {
  set_hosts("127.0.0.1 origin.test\n");
  const std::string partial = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhalf";
  scripted_origin origin("127.0.0.1", [&](int fd) {
    read_head(fd);
    send_within(fd, partial);
    return read_reply(fd, 30s).ended() ? "closed" : "not closed";
  });
  ferry_process ferry({"LISTEN_PORT=8080", "IDLE_TIMEOUT=1"});
  baseline idle = start(ferry);
  auto began = std::chrono::steady_clock::now();
  reply got = harness::exchange(head_to_origin, 20s);  // not std::exchange
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(got.data, relayed(partial));
  EXPECT_EQ(got.end, ending::closed);
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 10s);
  ASSERT_TRUE(origin.wait_done(1));
  EXPECT_EQ(origin.received().at(0), "closed");
  EXPECT_TRUE(ferry.wait_output("thread 2 freed\n"));
  EXPECT_TRUE(ferry.wait_counts(idle.descriptors, idle.threads));
}

TEST(Relay, ClientThatLeavesOrStallsFreesSlot) {
  set_hosts("127.0.0.1 origin.test\n");
  // Streams until ferry gives up on the connection (or 256 MiB, or 30 s).
  scripted_origin origin("127.0.0.1", [](int fd) {
    std::string got = read_head(fd);
    std::string chunk = "HTTP/1.0 200 OK\r\n\r\n" + random_bytes(1 << 16, 7);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < 4096 && std::chrono::steady_clock::now() < deadline; ++i) {
      if (!send_within(fd, chunk, 30s)) break;
    }
    return got;
  });
  ferry_process ferry({"LISTEN_PORT=8080", "CON_TIMEOUT=1", "IDLE_TIMEOUT=2"});
  baseline idle = start(ferry);

  // Leaves: reads a little of the answer, then closes with more unread.
  int fd = connect_to("127.0.0.1", 8080);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, head_to_origin));
  std::string some = read_up_to(fd, 65536);
  ASSERT_GE(some.size(), 65536u);
  EXPECT_EQ(some.rfind("HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n", 0), 0u);
  close(fd);
  EXPECT_TRUE(ferry.wait_output("connection to clinet closed\n", 1, 15s));
  EXPECT_TRUE(ferry.wait_output("thread 2 freed\n", 1, 15s));
  ASSERT_TRUE(origin.wait_done(1, 15s));

  // Stalls: stays connected but reads nothing; the write wait (IDLE_TIMEOUT) runs out.
  fd = connect_to("127.0.0.1", 8080);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, head_to_origin));
  EXPECT_TRUE(ferry.wait_output("connection to clinet closed\n", 2, 15s));
  // The line comes before the slot is cleared, so this one may use slot 3.
  EXPECT_TRUE(ferry.wait_output(" freed\n", 2, 15s));
  EXPECT_TRUE(origin.wait_done(2, 15s));
  close(fd);
  EXPECT_EQ(ferry.errors().find("error in data passing to server"), std::string::npos);
  EXPECT_TRUE(ferry.wait_counts(idle.descriptors, idle.threads));
}

// A client that pauses longer than CON_TIMEOUT is not dead: writes wait up
// to IDLE_TIMEOUT.
TEST(Relay, LargeAnswerArrivesByteExactAfterAPause) {
  set_hosts("127.0.0.1 origin.test\n");
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + random_bytes(8 << 20, 11);
  scripted_origin origin("127.0.0.1", answer_and_drain(answer));
  ferry_process ferry({"LISTEN_PORT=8080", "CON_TIMEOUT=1", "IDLE_TIMEOUT=30"});
  start(ferry);

  unique_fd paused(open_request(head_to_origin));
  std::this_thread::sleep_for(3s);
  reply got = read_reply(paused.get(), 60s);
  EXPECT_TRUE(got.ended());
  ASSERT_EQ(got.data.size(), relayed(answer).size());
  EXPECT_TRUE(got.data == relayed(answer)) << "8 MiB answer differs";
  EXPECT_TRUE(ferry.wait_output("thread 2 freed\n"));
}

// With room for all, and with four slots for two hundred: the surplus waits
// for a slot, and every request is answered.
TEST(Relay, ServesTwoHundredConcurrentRequests) {
  set_hosts("127.0.0.1 origin.test\n");
  constexpr int count = 200;
  // Each answer spans two chunks and names its own path.
  auto answer_for = [](const std::string& path) {
    std::string answer = "HTTP/1.0 200 OK\r\n\r\n";
    while (answer.size() < 6000) answer += path + ";";
    return answer;
  };
  scripted_origin origin("127.0.0.1", [&](int fd) {
    std::string got = read_head(fd);
    send_within(fd, answer_for(got.substr(4, got.find(' ', 4) - 4)));
    shutdown(fd, SHUT_WR);
    return got + read_reply(fd).data;
  }, count);
  for (int slots : {300, 4}) {
    SCOPED_TRACE(slots);
    ferry_process ferry({"LISTEN_PORT=8080", "BACKLOG=" + std::to_string(slots)});
    baseline idle = start(ferry);

    std::vector<int> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(connect_to("127.0.0.1", 8080));
      ASSERT_GE(clients.back(), 0);
    }
    for (int i = 0; i < count; ++i) {
      std::string path = "/r" + std::to_string(i);
      ASSERT_TRUE(send_all(clients[i], "GET http://origin.test" + path +
                                           " HTTP/1.1\r\nHost: origin.test\r\n\r\n"));
    }
    int exact = 0;
    for (int i = 0; i < count; ++i) {
      reply got = read_reply(clients[i], 30s);
      close(clients[i]);
      if (got.ended() && got.data == relayed(answer_for("/r" + std::to_string(i)))) ++exact;
    }
    EXPECT_EQ(exact, count);
    EXPECT_TRUE(ferry.wait_output(" freed\n", count, 30s));
    EXPECT_EQ(ferry.error_count(queue_full) > 0, slots < count);
    EXPECT_TRUE(ferry.wait_counts(idle.descriptors, idle.threads, 30s));
  }
  EXPECT_TRUE(origin.wait_done(2 * count, 30s));
}

// The rest of the trace line after the first `text`.
std::string number_after(const std::string& trace, const std::string& text) {
  auto at = trace.find(text);
  if (at == std::string::npos) return "?";
  at += text.size();
  return trace.substr(at, trace.find('\n', at) - at);
}

// The trace of one read that found `got` bytes waiting, and of one write.
std::string read_lines(const std::string& fd, std::size_t got, const char* last) {
  return "descriptor number is " + fd + "\nbusy\nselstat: 1\n"
         "read blocked with count = 4096 and left = 4096\nafter read c = " +
         std::to_string(got) + "\n" + last + "\n";
}

std::string write_lines(const std::string& fd) {
  return "descriptor number is " + fd + "\nwrite blocked\nwrite unblocked\n";
}

TEST(Relay, TraceOfOneRequest) {
  set_hosts("127.0.0.1 origin.test\n");
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\nhi";
  scripted_origin origin("127.0.0.1", answer_and_drain(answer));
  ferry_process ferry({"LISTEN_PORT=8080"});
  start(ferry);

  const std::string head =
      "GET http://origin.test/t HTTP/1.1\r\nHost: origin.test\r\n"
      "Proxy-Connection: Keep-Alive\r\n\r\n";
  const std::string rewritten =
      "GET /t HTTP/1.1\r\nHost: origin.test\r\nProxy-Connection: Close\r\n"
      "Connection: close\r\n\r\n";
  EXPECT_EQ(exchange(head).data, relayed(answer));
  ASSERT_TRUE(ferry.wait_output("thread 2 freed\n"));
  std::string trace = ferry.output();

  const std::string client = number_after(trace, "descriptor number is ");
  const std::string server = number_after(trace, "send header\ndescriptor number is ");
  EXPECT_NE(client, server);
  const std::string expected =
      "thread reserved at 2\n\nhere\ngetting header\n" +
      read_lines(client, head.size(), "read unblocked") + rewritten + "\n" +
      "hostname: [origin.test]256\nConnected to 127.0.0.1\n send header\n" +
      write_lines(server) + "send/receive\n" +
      read_lines(server, answer.size(), "read unblocked") + write_lines(client) +
      read_lines(server, 0, "connection closed") + "thread 2 freed\n";
  EXPECT_EQ(trace, expected);

  // perror lines, one per wait: read head, write head, read, write, read end.
  // Standard error is a stream of its own, so wait for it too.
  EXPECT_TRUE(ferry.wait_errors("select for read: ", 3));
  EXPECT_TRUE(ferry.wait_errors("select for write: ", 2));
  std::string reports;
  std::istringstream lines(ferry.errors());
  for (std::string line; std::getline(lines, line);) reports += line.substr(0, line.find(':')) + ";";
  EXPECT_EQ(reports,
            "select for read;select for write;select for read;select for write;select for read;")
      << ferry.errors();
  EXPECT_EQ(ferry.errors().back(), '\n');
  ASSERT_TRUE(origin.wait_done(1));
  EXPECT_EQ(origin.received()[0], rewritten);
}

TEST(Relay, TraceOfOneTunnel) {
  set_hosts("127.0.0.1 origin.test\n");
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\nhi";
  scripted_origin origin("127.0.0.1", answer_and_drain(answer), 64, 9000);
  ferry_process ferry({"LISTEN_PORT=8080", "CONNECT_PORTS=9000"});
  start(ferry);

  const std::string head =
      "CONNECT origin.test:9000 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n";
  const std::string early = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(exchange(head + early).data, established + answer);
  ASSERT_TRUE(ferry.wait_output("thread 2 freed\n"));
  std::string trace = ferry.output();

  const std::string client = number_after(trace, "descriptor number is ");
  const std::string server = number_after(trace, "write unblocked\ndescriptor number is ");
  EXPECT_NE(client, server);
  const std::string expected =
      "thread reserved at 2\n\nhere\ngetting header\n" +
      read_lines(client, head.size() + early.size(), "read unblocked") +
      "CONNECT origin.test:9000 HTTP/1.1\r\nProxy-Authorization: [hidden, 10 bytes]\r\n\r\n\n"
      "tunnel to: [origin.test:9000]\nConnected to 127.0.0.1\n " +
      write_lines(client) + write_lines(server) + "tunnel established\n" +
      read_lines(server, answer.size(), "read unblocked") + write_lines(client) +
      read_lines(server, 0, "connection closed") + read_lines(client, 0, "connection closed") +
      "tunnel closed\nthread 2 freed\n";
  EXPECT_EQ(trace, expected);
  ASSERT_TRUE(origin.wait_done(1));
  EXPECT_EQ(origin.received()[0], early);
}

namespace {

// What the kept origin answers each path with. HEAD, 204 and 304 end at the
// head whatever Content-Length says; after /close and /once it closes.
const std::map<std::string, std::string> kept_answers = {
    {"/length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
    {"/once", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
    {"/chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
     "5;x=y\r\nhello\r\n0\r\nX-Sum: 42\r\n\r\n"},
    {"/close", "HTTP/1.1 200 OK\r\n\r\nuntil the end"},
    {"/head", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
    {"/204", "HTTP/1.1 204 No Content\r\n\r\n"},
    {"/304", "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\nContent-Length: 99\r\n\r\n"},
    {"/continue", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"},
    {"/old", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"},
    {"/both", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n0\r\n\r\n"},
    {"/late", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
    {"/head-late", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
    {"/crlf", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
    // Framing broken before any answer byte: ferry answers 502 in its place.
    {"/bad-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
    {"/continue-only", "HTTP/1.1 100 Continue\r\n\r\n"},
    {"/nothing", ""},
};

// Bytes some paths send a moment after their answer, once it has been relayed.
const std::map<std::string, std::string> late_bytes = {
    {"/late", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"},
    {"/head-late", "hello"},
    {"/crlf", "\r\n"},
};
const std::set<std::string> closing_paths = {"/close", "/once", "/bad-chunk", "/continue-only",
                                             "/nothing"};

// A head read byte by byte, so nothing after it is taken; "" at the end.
std::string read_head_alone(int fd) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    std::string byte = read_up_to(fd, 1, 30s);
    if (byte.empty()) return "";
    head += byte;
  }
  return head;
}

// Answers request after request on one connection; returns every head and
// body that came.
std::string serve_kept(int fd) {
  std::string log;
  for (std::string head; !(head = read_head_alone(fd)).empty();) {
    std::string path = head.substr(head.find(' ') + 1);
    path.resize(path.find(' '));
    if (count_of(head, "Expect: 100-continue\r\n") == 1) {
      send_within(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    log += head;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) {
      log += read_up_to(fd, std::stoul(head.substr(at + 16)));
    }
    send_within(fd, kept_answers.at(kept_answers.contains(path) ? path : "/length"));
    if (late_bytes.contains(path)) {
      std::this_thread::sleep_for(20ms);
      send_within(fd, late_bytes.at(path));
    }
    if (closing_paths.contains(path)) return log;
  }
  return log;
}

std::string ask(const std::string& method, const std::string& path, const std::string& more = "") {
  return method + " http://origin.test" + path + " HTTP/1.1\r\nHost: origin.test\r\n" + more +
         "\r\n";
}

}  // namespace

// A kept connection, request after request: each framing arrives byte-exact
// and leaves the connection (and its server connection) open for the next,
// unless the answer ran until the close. Heads that two parsers could frame
// apart get 400 and the close, and nothing of them goes on. A kept server
// connection that the server closed meanwhile is not taken up again.
TEST(Relay, KeptConnectionFramesRefusesAndRetries) {
  set_hosts("127.0.0.1 origin.test\n");
  scripted_origin origin("127.0.0.1", serve_kept);
  ferry_process ferry({"LISTEN_PORT=8080", "KEEPALIVE_TIMEOUT=60", "SERVER_POOL=0"});
  start(ferry);
  auto answer = [](const char* path) { return kept_answers.at(path); };
  const std::string bad_answer = ferry_answer(502, "Bad Gateway", "no valid answer from host");
  struct row {
    std::vector<std::string> talk;  // what the client sends, then what it gets, in turn
    bool kept;
  };
  auto smuggling = [&](const std::string& fields, const char* reason) {
    return row{{ask("GET", "/length"), answer("/length"),
                "POST http://origin.test/carrier HTTP/1.1\r\n" + fields +
                    "GET /smuggled HTTP/1.1\r\nHost: origin.test\r\n\r\n",
                ferry_answer(400, "Bad Request", reason)},
               false};
  };
  const row rows[] = {
      {{ask("GET", "/length"), answer("/length")}, true},
      {{ask("GET", "/chunked"), answer("/chunked")}, true},
      {{ask("GET", "/close"), relayed(answer("/close"))}, false},
      {{"GET http://origin.test/length HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"},
       true},
      {{ask("HEAD", "/head"), answer("/head")}, true},
      {{ask("GET", "/204"), answer("/204")}, true},
      {{ask("GET", "/304"), answer("/304")}, true},
      {{ask("POST", "/continue", "Expect: 100-continue\r\nContent-Length: 4\r\n"),
        "HTTP/1.1 100 Continue\r\n\r\n", "body", answer("/continue")},
       true},
      {{ask("GET", "/old"),
        "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok"},
       true},
      {{ask("GET", "/chunked") + ask("HEAD", "/head") + ask("GET", "/304") + ask("GET", "/length"),
        answer("/chunked") + answer("/head") + answer("/304") + answer("/length")},
       true},
      smuggling("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                "both Content-Length and Transfer-Encoding"),
      smuggling("Content-Length: 5\r\nContent-Length: 46\r\n\r\n0\r\n\r\n", "bad Content-Length"),
      smuggling("Transfer-Encoding: gzip\r\n\r\n", "Transfer-Encoding does not end in chunked"),
      smuggling("Transfer-Encoding: gzip\r\n chunked\r\n\r\n0\r\n\r\n",
                "obsolete line folding in request head"),
      smuggling("Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", "bad field line"),
      smuggling("Transfer-Encoding: chunked\r\n\r\nzz\r\n", "bad chunked request body"),
      {{ask("GET", "/once"), answer("/once"), ask("GET", "/length"), answer("/length")}, true},
      {{ask("GET", "/both"),
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
       true},
      // Stale bytes on the kept server connection never become the next answer.
      {{ask("GET", "/late"), answer("/late")}, true},
      {{ask("HEAD", "/head-late"), answer("/head-late")}, true},
      {{ask("GET", "/crlf"), answer("/crlf")}, true},
      {{ask("GET", "/bad-chunk"), bad_answer}, false},
      {{ask("GET", "/continue-only"), "HTTP/1.1 100 Continue\r\n\r\n" + bad_answer}, false},
      {{ask("GET", "/nothing"), bad_answer}, false},
      // An HTTP/1.0 client gets no interim answer.
      {{"POST http://origin.test/continue HTTP/1.0\r\nConnection: keep-alive\r\n"
        "Expect: 100-continue\r\nContent-Length: 4\r\n\r\nbody",
        "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok"},
       true},
      {{ask("GET", "/once"), answer("/once"), ask("POST", "/p", "Content-Length: 2\r\n") + "hi",
        answer("/length")},
       true},
      // Only a connection's first bytes may be another protocol's.
      {{ask("GET", "/length") + "\x05\x01\x01\r\n\r\n",
        answer("/length") + ferry_answer(400, "Bad Request", "bad request line")},
       false},
  };
  for (const row& each : rows) {
    unique_fd client(connect_to("127.0.0.1", 8080));
    const std::string& name = each.talk[each.talk.size() - 2];  // the last sent
    for (std::size_t i = 0; i + 1 < each.talk.size(); i += 2) {
      if (i > 0) std::this_thread::sleep_for(50ms);  // a server's close reaches ferry first
      ASSERT_TRUE(send_all(client.get(), each.talk[i]));
      EXPECT_EQ(read_up_to(client.get(), each.talk[i + 1].size()), each.talk[i + 1]) << name;
    }
    if (each.kept) {
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(send_all(client.get(), ask("GET", "/length")));
      EXPECT_EQ(read_up_to(client.get(), answer("/length").size()), answer("/length")) << name;
    }
    // Ending our side spares the wait ferry gives a client that may still send.
    if (!each.kept) shutdown(client.get(), SHUT_WR);
    reply rest = read_reply(client.get(), each.kept ? 100ms : 5s);
    EXPECT_EQ(rest.data, "") << name;
    EXPECT_EQ(rest.ended(), !each.kept) << name;
  }
  // One server connection per client connection, but for those after /once,
  // /both and the late bytes.
  ASSERT_TRUE(origin.wait_done(std::size(rows) + 6));
  EXPECT_EQ(origin.accepted(), static_cast<long>(std::size(rows)) + 6);
  for (const std::string& log : origin.received()) {
    EXPECT_EQ(count_of(log, "Connection: close") + count_of(log, "/carrier") +
                  count_of(log, "smuggled"),
              0)
        << log;
  }
}

// An origin that answers 403 before it reads a body, and keeps its
// connection, reads the body afterwards, as a careful server does. At every
// size, wherever ferry held the body's last bytes when the answer came, no
// byte of the next request may be in that body, and the next request is
// answered: on the same client connection unless the 403 said close.
TEST(Relay, EarlyAnswerLeavesNoRequestInsideTheBody) {
  set_hosts("127.0.0.1 origin.test\n");
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden";
  const std::string next_answer = kept_answers.at("/length");
  constexpr int small_buffer = 16384;
  scripted_origin origin("127.0.0.1", [&](int fd) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
    for (std::string head; !(head = read_head_alone(fd)).empty();) {
      if (head.starts_with("GET ")) {
        send_within(fd, next_answer);
        continue;
      }
      std::this_thread::sleep_for(20ms);  // every buffer on the way fills up
      send_within(fd, forbidden);
      std::this_thread::sleep_for(20ms);  // ferry relays the answer before the body moves on
      std::size_t length = std::stoul(head.substr(head.find("Content-Length: ") + 16));
      std::string body = read_up_to(fd, length, 20s);  // all of it, or up to the close
      if (body.find_first_not_of('b') != std::string::npos) return std::string("request in body");
    }
    return std::string();
  });
  ferry_process ferry({"LISTEN_PORT=8080", "KEEPALIVE_TIMEOUT=60", "SERVER_POOL=0"});
  start(ferry);
  // From what the origin's buffer holds to more than the buffers on the way
  // hold: the body's last bytes still in ferry, or some still at the client.
  for (std::size_t size : {20000, 60000, 123000}) {
    SCOPED_TRACE(size);
    const std::string body(size, 'b');
    unique_fd client(connect_to("127.0.0.1", 8080, small_buffer));
    setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);
    ASSERT_TRUE(send_all(client.get(), "POST /early HTTP/1.1\r\nHost: origin.test\r\n"
                                       "Content-Length: " + std::to_string(size) + "\r\n\r\n"));
    std::thread sender([&] { send_within(client.get(), body, 10s); });
    std::string got = read_up_to(client.get(), forbidden.size());
    const bool kept = got == forbidden;
    if (!kept) got += read_up_to(client.get(), relayed(forbidden).size() - got.size());
    sender.join();
    EXPECT_EQ(got, kept ? forbidden : relayed(forbidden));
    if (!kept) {
      shutdown(client.get(), SHUT_WR);
      EXPECT_TRUE(read_reply(client.get()).ended());
      client.reset(connect_to("127.0.0.1", 8080));
    }
    ASSERT_TRUE(send_all(client.get(), ask("GET", "/next")));
    EXPECT_EQ(read_up_to(client.get(), next_answer.size()), next_answer);
  }
  EXPECT_TRUE(origin.wait_done(static_cast<std::size_t>(origin.accepted())));
  EXPECT_EQ(origin.count("request in body"), 0);
}

// Two ferries, each the other's parent: B goes direct to origin.test, so a
// request for it passes A and B in a line; loop.test goes round, and A finds
// its own name in Via on the second pass.
TEST(Relay, ViaNamesEachFerryOnceAndACircleIsCaughtAtItsFirstRepeat) {
  set_hosts("127.0.0.1 origin.test loop.test\n");
  scripted_origin origin("127.0.0.1", answer_and_drain(short_answer), 4);
  ferry_process a({"LISTEN_PORT=8080", "LOG=access", "VIA_NAME=a", "PARENT=http://127.0.0.1:8081",
                   "PARENT_BYPASS=none", "ALLOW=127.0.0.1"});
  ferry_process b({"LISTEN_PORT=8081", "LOG=access", "VIA_NAME=b", "PARENT=http://127.0.0.1:8080",
                   "PARENT_BYPASS=origin.test"});
  ASSERT_TRUE(a.wait_listening(8080) && b.wait_listening(8081));
  reply got = exchange("GET http://origin.test/x HTTP/1.1\r\nVia: 1.0 x\r\n\r\n");
  EXPECT_TRUE(got.data.starts_with("HTTP/1.0 200 OK\r\nContent-Length: 2\r\nVia: 1.1 b, 1.1 a\r\n"))
      << got.data;
  ASSERT_TRUE(origin.wait_done(1));
  EXPECT_EQ(origin.received().at(0),
            "GET /x HTTP/1.1\r\nHost: origin.test\r\nVia: 1.0 x, 1.1 a, 1.1 b\r\n"
            "Connection: close\r\n\r\n");
  got = exchange("GET http://loop.test/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(got.data.starts_with("HTTP/1.1 508 Loop Detected\r\n")) << got.data;
  EXPECT_EQ(count_of(got.data, "Via: 1.1 a, 1.1 b, 1.1 a\r\n"), 1) << got.data;
  EXPECT_TRUE(a.wait_output(" 508 ", 1) && a.wait_output(" refused -\n", 1));
  EXPECT_EQ(origin.accepted(), 1);
  // The intake's own answers say who gave them too.
  got = exchange_from("127.0.0.2", "GET http://origin.test/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(got.data.starts_with("HTTP/1.1 403 Forbidden\r\n")) << got.data;
  EXPECT_EQ(count_of(got.data, "\r\nVia: 1.1 a\r\n"), 1) << got.data;
}

// A ferry behind another with users: plain requests and tunnels go through
// the parent with the parent's credentials alone, bypassed names go direct,
// the parent's refusal of a tunnel and its absence are 502s.
TEST(Relay, GoesThroughTheParentProxyWithItsCredentials) {
  set_hosts("127.0.0.1 origin.test direct.test\n");
  scripted_origin origin("127.0.0.1", answer_and_drain(short_answer), 4);
  scripted_origin tunnel_end("127.0.0.1", [](int fd) {
    send_within(fd, "hello");
    shutdown(fd, SHUT_WR);
    return read_reply(fd).data;
  }, 4, 443);
  temp_files::temp_folder folder;
  const std::string users = folder / "users";
  ASSERT_TRUE(temp_files::write_file(users, "ann:" + std::string(crypt("secret", "$6$salt"))));
  chmod(users.c_str(), 0600);
  ferry_process parent({"LISTEN_PORT=8081", "LOG=access", "AUTH_FILE=" + users});
  ferry_process child({"LISTEN_PORT=8080", "LOG=access", "CONNECT_PORTS=443,8443",
                       "PARENT=http://ann:secret@127.0.0.1:8081", "PARENT_BYPASS=direct.test"});
  ASSERT_TRUE(parent.wait_listening(8081) && child.wait_listening(8080));
  const std::string own = "Proxy-Authorization: Basic Ym9iOng=\r\n";  // the client's, bob:x
  EXPECT_EQ(exchange("GET http://origin.test/p HTTP/1.1\r\n" + own + "\r\n").data,
            relayed(short_answer));
  EXPECT_EQ(exchange_and_end("CONNECT origin.test:443 HTTP/1.1\r\n" + own + "\r\n").data,
            established + "hello");
  EXPECT_EQ(exchange("GET http://direct.test/d HTTP/1.1\r\n\r\n").data, relayed(short_answer));
  ASSERT_TRUE(origin.wait_done(2));
  for (const std::string& head : origin.received()) {
    EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
  }
  EXPECT_EQ(exchange("CONNECT origin.test:8443 HTTP/1.1\r\n\r\n").data,
            ferry_answer(502, "Bad Gateway", "the parent proxy refused the tunnel: 403 Forbidden"));
  EXPECT_TRUE(child.wait_output(" 502 ", 1) && child.wait_output(" parent-refused -\n", 1));
  ASSERT_TRUE(parent.wait_output("\n", 3));  // the refused tunnel's line names ann too
  const std::string parent_log = parent.output();
  EXPECT_EQ(count_of(parent_log, " GET http://origin.test/p 200 "), 1) << parent_log;
  EXPECT_EQ(count_of(parent_log, " CONNECT origin.test:443 200 "), 1) << parent_log;
  EXPECT_EQ(count_of(parent_log, " ann\n"), 3) << parent_log;
  EXPECT_EQ(count_of(parent_log, "direct.test"), 0) << parent_log;
  parent.stop();
  EXPECT_EQ(exchange("GET http://origin.test/q HTTP/1.1\r\n\r\n", 5s).data,
            ferry_answer(502, "Bad Gateway", "connection to parent proxy failed"));
}
