// tarvo-loadgen: closed-loop HTTP/1.1 load over TLS (or plain TCP) that ends
// by itself and prints one JSON line of figures. With --processes N the
// connections are shared out over N forked processes, each with its own I/O
// threads, so that the generator is not what limits a fast server; the parent
// sums their counts and merges their latency histograms.
#include <openssl/ssl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Drives many connections at once, each sending its next request as soon as the last is answered.
// A session runs as a chain of asynchronous handlers, from next through connect, handshake, write
// and read back to next, on its own strand, so its state needs no lock. All sessions of a process
// read one Shared, which is filled before the I/O threads start; after that only its atomics
// change. When the window ends the sockets are closed, the threads joined, and the sessions' Stats
// folded into Totals. Forked load processes send their Totals to the parent as text through pipes.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  unsigned connections = 1;
  double duration = 5;
  double warmup = 0;
  std::string method = "POST";
  std::string path = "/";
  std::string paths_file;
  std::string body;
  std::string body_file;
  std::vector<std::string> headers;
  std::string ca;
  std::string cert;
  std::string key;
  bool new_connection = false;
  bool plain = false;
  unsigned threads = 0;
  unsigned processes = 1;
  double timeout = 10;
};

// Sessions keep a reference to this, so it must outlive them. After a fork each child has its own
// copy, so stopping and live concern that child's sessions alone.
struct Shared {
  Options opt;
  http::verb verb = http::verb::post;
  std::vector<std::string> paths;
  std::vector<std::pair<std::string, std::string>> headers;
  tcp::resolver::results_type endpoints;
  // Filled unless --plain is given; Session<true> dereferences it without a check.
  std::optional<ssl::context> tls;
  bool host_is_address = false;
  Clock::time_point measure_from;
  Clock::time_point measure_until;
  std::atomic<bool> stopping{false};
  // Sessions started and not yet finished. The one that brings it to zero calls on_all_done.
  std::atomic<int> live{0};
  // Refers to locals of run_load, so it may be called only while that function is running.
  std::function<void()> on_all_done;
};

// Latencies in log-linear buckets: exact below 256 ns, then 128 buckets per
// power of two (under 0.4 % from the true value at the bucket's middle), so
// that histograms of several processes add up bucket by bucket.
class Histogram {
 public:
  static constexpr std::size_t kSub = 128;
  // 256 exact slots, then 128 for each of the 56 bit widths from 9 to 64: 7424 buckets, which
  // cover every 64-bit value.
  static constexpr std::size_t kSize = 2 * kSub + 56 * kSub;

  // Keeps the top 8 bits of a large value. For v = 1000 the bit width is 10 and shift is 2; 1000
  // >> 2 is 250, so the index is 256 + 128 + (250 - 128) = 506.
  static std::size_t index(std::uint64_t v) {
    if (v < 2 * kSub) return static_cast<std::size_t>(v);
    const int shift = std::bit_width(v) - 8;
    return 2 * kSub + static_cast<std::size_t>(shift - 1) * kSub +
           static_cast<std::size_t>((v >> shift) - kSub);
  }
  // The inverse of index. Bucket 506 gives shift 2 and m = 250, so it spans 1000 to 1003 and the
  // middle is 1001.5. In the last bucket (m + 1) << shift wraps to 0, and subtracting 1 gives the
  // largest 64-bit value, which is its true upper end.
  static double middle(std::size_t i) {
    if (i < 2 * kSub) return static_cast<double>(i);
    const int shift = static_cast<int>((i - 2 * kSub) / kSub) + 1;
    const std::uint64_t m = (i - 2 * kSub) % kSub + kSub;
    return (static_cast<double>(m << shift) + static_cast<double>(((m + 1) << shift) - 1)) / 2;
  }

  void add(std::uint64_t v) {
    ++counts_[index(v)];
    ++count_;
    sum_ += v;
    max_ = std::max(max_, v);
  }
  // For counts read back from text. A bucket number does not hold the exact values, so sum and max
  // must follow through merge_totals.
  void add_bucket(std::size_t i, std::uint64_t n) {
    if (i >= kSize) throw std::runtime_error("histogram bucket out of range");
    counts_[i] += n;
    count_ += n;
  }
  void merge_totals(std::uint64_t sum, std::uint64_t max) {
    sum_ += sum;
    max_ = std::max(max_, max);
  }
  void merge(const Histogram& o) {
    for (std::size_t i = 0; i < kSize; ++i) counts_[i] += o.counts_[i];
    count_ += o.count_;
    merge_totals(o.sum_, o.max_);
  }

  // Nearest rank, in microseconds.
  double percentile_us(double p) const {
    if (count_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(count_)));
    rank = std::clamp<std::uint64_t>(rank, 1, count_);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kSize; ++i) {
      seen += counts_[i];
      // The middle can lie above anything recorded: a single 1000 ns sample has middle 1001.5, and
      // the cap brings it back to 1000.
      if (seen >= rank) return std::min(middle(i), static_cast<double>(max_)) / 1000.0;
    }
    return static_cast<double>(max_) / 1000.0;
  }
  double mean_us() const {
    // Uses the exact sum, so bucket rounding does not affect the mean.
    return count_ == 0 ? 0 : static_cast<double>(sum_) / static_cast<double>(count_) / 1000.0;
  }
  double max_us() const { return static_cast<double>(max_) / 1000.0; }
  std::uint64_t sum() const { return sum_; }
  std::uint64_t max() const { return max_; }
  const std::array<std::uint64_t, kSize>& counts() const { return counts_; }

 private:
  std::array<std::uint64_t, kSize> counts_{};
  std::uint64_t count_ = 0;
  std::uint64_t sum_ = 0;
  std::uint64_t max_ = 0;
};

// One session's figures, written on its strand and read once the I/O threads are joined.
struct Stats {
  std::uint64_t requests = 0;
  std::uint64_t non_2xx = 0;
  std::uint64_t errors = 0;
  std::uint64_t connects = 0;
  std::map<unsigned, std::uint64_t> statuses;
  std::map<std::string, std::uint64_t> error_kinds;
  // Kept raw during the run, so that a request costs one push_back; run_load puts them into the
  // histogram afterwards.
  std::vector<std::uint64_t> latencies_ns;
};

// What one process measured, as its sessions' stats merged.
struct Totals {
  std::uint64_t requests = 0;
  std::uint64_t non_2xx = 0;
  std::uint64_t errors = 0;
  std::uint64_t connects = 0;
  double cpu_s = 0;
  std::map<unsigned, std::uint64_t> statuses;
  std::map<std::string, std::uint64_t> error_kinds;
  Histogram latency;

  void merge(const Totals& o) {
    requests += o.requests;
    non_2xx += o.non_2xx;
    errors += o.errors;
    connects += o.connects;
    cpu_s += o.cpu_s;
    for (const auto& [k, v] : o.statuses) statuses[k] += v;
    for (const auto& [k, v] : o.error_kinds) error_kinds[k] += v;
    latency.merge(o.latency);
  }
};

// Lets run_load hold TLS and plain sessions in one list, though they are different template
// instances.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual const Stats& stats() const = 0;
};

// Tls picks the stream type at compile time. Every pending handler holds a shared_ptr to the
// session, which keeps it alive until the handler has run; a session must therefore be created
// through make_shared.
template <bool Tls>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Tls>> {
  using Stream = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  // Builds the one request that is sent again and again; only its target changes later. The index
  // is the starting place in the path list: with 3 paths, session 1 asks for paths 1, 2, 0 and so
  // on.
  Session(asio::io_context& ioc, Shared& shared, std::size_t index)
      : strand_(asio::make_strand(ioc)), sh_(shared), retry_(strand_), next_path_(index) {
    req_.method(sh_.verb);
    req_.version(11);
    req_.set(http::field::host, sh_.opt.host + ":" + std::to_string(sh_.opt.port));
    req_.set(http::field::user_agent, "tarvo-loadgen");
    bool has_type = false;
    // set replaces a field of the same name, so a --header may override Host or User-Agent, and
    // the last of two equal names wins.
    for (const auto& [name, value] : sh_.headers) {
      req_.set(name, value);
      if (beast::iequals(name, "content-type")) has_type = true;
    }
    // The body and the default content type go with POST and PUT only.
    if (sh_.verb == http::verb::post || sh_.verb == http::verb::put) {
      if (!has_type) req_.set(http::field::content_type, "application/json");
      req_.body() = sh_.opt.body;
    }
    // With one request per connection the server may close as soon as it answers.
    req_.keep_alive(!sh_.opt.new_connection);
    // Derives the length headers from the method and body, so it has to come after both are set.
    req_.prepare_payload();
  }

  // live is raised at once, not on the strand. run_load starts all sessions before running the
  // context, so the count cannot touch zero while some are still to start.
  void start() override {
    sh_.live.fetch_add(1);
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->next(); });
  }

  // May be called from any thread, so the work is posted to the strand that owns the stream and
  // the timer. The cancelled operation then completes with an error, and its handler leads to
  // finish.
  void stop() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      self->retry_.cancel();
      self->drop();
    });
  }

  const Stats& stats() const override { return stats_; }

 private:
  // The TCP layer under a possible TLS layer, where the timeouts and the socket live. stream_ must
  // hold a value.
  auto& lowest() { return beast::get_lowest_layer(*stream_); }

  std::chrono::steady_clock::duration timeout() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sh_.opt.timeout));
  }

  bool in_window(Clock::time_point t) const { return t >= sh_.measure_from && t <= sh_.measure_until; }

  // May be reached more than once; finished_ makes sure live is lowered a single time. fetch_sub
  // returns the old value, so 1 means this was the last session.
  void finish() {
    if (finished_) return;
    finished_ = true;
    drop();
    if (sh_.live.fetch_sub(1) == 1 && sh_.on_all_done) sh_.on_all_done();
  }

  void next() {
    if (sh_.stopping) return finish();
    if (sh_.paths.size() > 1)
      req_.target(sh_.paths[next_path_++ % sh_.paths.size()]);
    else
      req_.target(sh_.paths.front());
    // Started before a possible connect, so the latency of a request that needs a new connection
    // includes the connect and the TLS handshake.
    started_ = Clock::now();
    if (stream_ && open_)
      write();
    else
      connect();
  }

  void connect() {
    // Reached only through next, when no operation is in flight, so the old stream can be
    // destroyed here. A new one is built because a used TLS stream cannot start a second session.
    stream_.reset();
    // Bytes left from the old connection would otherwise be parsed as the start of the next
    // response.
    buffer_.clear();
    if constexpr (Tls) {
      stream_.emplace(strand_, *sh_.tls);
      // Server name indication carries host names, not IP addresses, so it is left out for an
      // address.
      if (!sh_.host_is_address) SSL_set_tlsext_host_name(stream_->native_handle(), sh_.opt.host.c_str());
      // The certificate's name is compared with the host only when a CA bundle was given, matching
      // the verify mode set in main.
      if (!sh_.opt.ca.empty()) stream_->set_verify_callback(ssl::host_name_verification(sh_.opt.host));
    } else {
      stream_.emplace(strand_);
    }
    // Arms the stream's deadline; when it passes, the pending operation ends with a timeout error
    // and goes through fail.
    lowest().expires_after(timeout());
    lowest().async_connect(sh_.endpoints,
                           [self = this->shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                             self->on_connect(ec);
                           });
  }

  void on_connect(beast::error_code ec) {
    if (ec) return fail("connect", ec);
    // Counts TCP connections, before the handshake, so one whose handshake then fails is included.
    if (in_window(Clock::now())) ++stats_.connects;
    beast::error_code ignored;
    // Sends small requests without waiting for earlier data to be acknowledged. A failure here
    // affects only timing, so it is ignored.
    lowest().socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (Tls) {
      lowest().expires_after(timeout());
      stream_->async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](
                                                             beast::error_code e) { self->on_handshake(e); });
    } else {
      open_ = true;
      write();
    }
  }

  void on_handshake(beast::error_code ec) {
    if (ec) return fail("handshake", ec);
    // Set only now, because next writes straight to a stream marked open.
    open_ = true;
    write();
  }

  void write() {
    // The deadline is not renewed in on_write, so sending the request and reading the whole
    // response share it. The request is a member because it must stay unchanged until the write
    // completes.
    lowest().expires_after(timeout());
    http::async_write(*stream_, req_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_write(ec);
    });
  }

  void on_write(beast::error_code ec) {
    if (ec) return fail("write", ec);
    // A parser handles a single message, so each response gets a new one.
    parser_.emplace();
    // Allows bodies up to 64 MiB; a longer one ends in a read error.
    parser_->body_limit(64u << 20);
    http::async_read(
        *stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code e, std::size_t) { self->on_read(e); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return fail("read", ec);
    const Clock::time_point done = Clock::now();
    const auto& res = parser_->get();
    const unsigned status = res.result_int();
    // Copied out because res refers into the parser, which is destroyed before the value is used.
    const bool keep = res.keep_alive();
    // A request counts only if it both began and ended inside the window, so one that straddles
    // either edge is left out.
    if (started_ >= sh_.measure_from && done <= sh_.measure_until) {
      ++stats_.requests;
      ++stats_.statuses[status];
      if (status < 200 || status >= 300) ++stats_.non_2xx;
      stats_.latencies_ns.push_back(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(done - started_).count()));
    }
    parser_.reset();
    // After drop, open_ is false and next makes a new connection.
    if (sh_.opt.new_connection || !keep) drop();
    next();
  }

  // Common end of every failed step. The connection is given up, and after a pause next starts a
  // new request with a new start time, so the pause is in no latency; with several paths the
  // failed target is passed over, not repeated.
  void fail(const char* stage, beast::error_code ec) {
    drop();
    // Checked before counting, so that operations cut off by the end of the run do not appear as
    // errors.
    if (sh_.stopping) return finish();
    if (in_window(Clock::now())) {
      ++stats_.errors;
      ++stats_.error_kinds[std::string(stage) + ": " + ec.message()];
    }
    // A short pause so that a refused port does not turn into a busy loop.
    retry_.expires_after(std::chrono::milliseconds(20));
    retry_.async_wait([self = this->shared_from_this()](beast::error_code e) {
      // e is set when stop cancels the timer during the pause.
      if (e || self->sh_.stopping) return self->finish();
      self->next();
    });
  }

  // Closing the socket cancels whatever is in flight on it.
  void drop() {
    // Can be called repeatedly. The stream object is kept, since cancelled operations may still
    // have handlers to run; connect replaces it later.
    open_ = false;
    if (!stream_) return;
    beast::error_code ignored;
    lowest().cancel();
    lowest().socket().close(ignored);
  }

  // Must stay declared before retry_, which is constructed from it.
  asio::strand<asio::io_context::executor_type> strand_;
  Shared& sh_;
  asio::steady_timer retry_;
  std::size_t next_path_;
  std::optional<Stream> stream_;
  bool open_ = false;
  bool finished_ = false;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  std::optional<http::response_parser<http::string_body>> parser_;
  Clock::time_point started_;
  Stats stats_;
};

// Binary mode keeps the bytes as they are. An empty file gives an empty string.
std::string read_whole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Trailing blanks and carriage returns are cut, so files with Windows line ends work, and empty
// lines are skipped. Leading blanks stay.
std::vector<std::string> read_lines(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Strips blanks and tabs at both ends: " a b " becomes "a b". A string of nothing else gives an
// empty one.
std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  const auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// User plus system time of all threads of this process. Children are not included, so the parent
// can add its own time to theirs without counting any twice.
double self_cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs `connections` sessions until the shared window ends.
Totals run_load(Shared& sh, unsigned connections, unsigned threads) {
  const Options& opt = sh.opt;
  // Declared first so that it is destroyed last, after the timers and the session list that depend
  // on it.
  asio::io_context ioc;

  tcp::resolver resolver(ioc);
  // Resolved once before the sessions start, so name lookup is in no latency. A failure throws and
  // ends the run.
  sh.endpoints = resolver.resolve(opt.host, std::to_string(opt.port));
  beast::error_code addr_ec;
  // Used only as a test: an error means the host is a name.
  asio::ip::make_address(opt.host, addr_ec);
  sh.host_is_address = !addr_ec;

  std::vector<std::shared_ptr<SessionBase>> sessions;
  for (unsigned i = 0; i < connections; ++i) {
    if (opt.plain)
      sessions.push_back(std::make_shared<Session<false>>(ioc, sh, i));
    else
      sessions.push_back(std::make_shared<Session<true>>(ioc, sh, i));
  }

  asio::steady_timer end_timer(ioc);
  asio::steady_timer hard_timer(ioc);
  // With the sessions finished, the hard timer is the last work pending. Cancelling it lets
  // ioc.run return at once instead of two seconds later.
  sh.on_all_done = [&] { asio::post(ioc, [&] { hard_timer.cancel(); }); };
  end_timer.expires_at(sh.measure_until);
  end_timer.async_wait([&](beast::error_code) {
    // Set before the sockets are closed, so that the handlers which then fail finish instead of
    // retrying.
    sh.stopping = true;
    for (auto& s : sessions) s->stop();
  });
  // Should a close not cancel something, the run still ends.
  hard_timer.expires_at(sh.measure_until + std::chrono::seconds(2));
  // ec is set when the timer was cancelled, which is the normal end.
  hard_timer.async_wait([&](beast::error_code ec) {
    if (!ec) ioc.stop();
  });

  for (auto& s : sessions) s->start();

  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread runs the context as well: 4 threads means 3 here.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();

  // All I/O threads have ended, so the stats can be read without locks.
  Totals total;
  for (const auto& s : sessions) {
    const Stats& st = s->stats();
    total.requests += st.requests;
    total.non_2xx += st.non_2xx;
    total.errors += st.errors;
    total.connects += st.connects;
    for (const auto& [k, v] : st.statuses) total.statuses[k] += v;
    for (const auto& [k, v] : st.error_kinds) total.error_kinds[k] += v;
    for (auto v : st.latencies_ns) total.latency.add(v);
  }
  // The generator's own CPU time tells whether it, not the server, was the limit.
  total.cpu_s = self_cpu_s();
  return total;
}

// A process's totals as lines of text, read back by the parent.
std::string serialise(const Totals& t) {
  std::ostringstream out;
  out << "requests " << t.requests << "\nnon_2xx " << t.non_2xx << "\nerrors " << t.errors << "\nconnects "
      << t.connects << "\ncpu_s " << t.cpu_s << "\nsum_ns " << t.latency.sum() << "\nmax_ns "
      << t.latency.max() << '\n';
  for (const auto& [k, v] : t.statuses) out << "status " << k << ' ' << v << '\n';
  // The count comes before the text because the text may contain spaces; parse takes the rest of
  // the line. A newline inside it would break the line format, hence the replacement.
  for (const auto& [k, v] : t.error_kinds) {
    std::string text = k;
    std::replace(text.begin(), text.end(), '\n', ' ');
    out << "kind " << v << ' ' << text << '\n';
  }
  const auto& counts = t.latency.counts();
  // Only filled buckets are sent, which keeps the text short.
  for (std::size_t i = 0; i < counts.size(); ++i)
    if (counts[i] != 0) out << "bucket " << i << ' ' << counts[i] << '\n';
  // Lets parse tell complete figures from output that was cut off.
  out << "end\n";
  return out.str();
}

// Reads each line by its first word: "status 200 57" adds 57 to status 200. Lines with an unknown
// word are skipped.
Totals parse(const std::string& text) {
  Totals t;
  std::istringstream in(text);
  std::uint64_t sum = 0, max = 0;
  bool ended = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string what;
    l >> what;
    if (what == "requests")
      l >> t.requests;
    else if (what == "non_2xx")
      l >> t.non_2xx;
    else if (what == "errors")
      l >> t.errors;
    else if (what == "connects")
      l >> t.connects;
    else if (what == "cpu_s")
      l >> t.cpu_s;
    else if (what == "sum_ns")
      l >> sum;
    else if (what == "max_ns")
      l >> max;
    else if (what == "status") {
      unsigned code = 0;
      std::uint64_t n = 0;
      l >> code >> n;
      t.statuses[code] += n;
    } else if (what == "kind") {
      std::uint64_t n = 0;
      l >> n;
      std::string rest;
      // Skips the blank after the count, which would otherwise become part of the text.
      std::getline(l >> std::ws, rest);
      t.error_kinds[rest] += n;
    } else if (what == "bucket") {
      std::size_t i = 0;
      std::uint64_t n = 0;
      l >> i >> n;
      t.latency.add_bucket(i, n);
    } else if (what == "end") {
      ended = true;
    }
  }
  if (!ended) throw std::runtime_error("a load process ended without its figures");
  // The bucket lines raised the counts only; this supplies the exact sum and maximum.
  t.latency.merge_totals(sum, max);
  return t;
}

// Loops because a pipe may take only part of the data. It gives up quietly on an error, and the
// parent then notices that the "end" line is absent.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads until end of file, which a pipe reports once every copy of its write end is closed.
std::string read_all(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Forks one process per share of the connections; each runs its share in the
// same window (steady_clock is one clock for the whole machine).
Totals run_processes(Shared& sh, unsigned processes, unsigned threads) {
  const unsigned conns = sh.opt.connections;
  std::vector<std::pair<pid_t, int>> children;
  for (unsigned i = 0; i < processes; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // Empties the stdio buffers, so that text waiting in them is not copied into the child.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
      ::close(fds[0]);
      // The child inherits the read ends of the children forked before it and has no use for them.
      for (const auto& [other, fd] : children) ::close(fd);
      // A load process never outlives the run that started it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int rc = 0;
      try {
        // The first processes take the remainder: 10 connections over 4 processes give 3, 3, 2 and
        // 2. run keeps processes no higher than the connections, so no share is zero.
        const unsigned share = conns / processes + (i < conns % processes ? 1 : 0);
        // The context and its threads are created here, after the fork, because a fork copies only
        // the calling thread.
        write_all(fds[1], serialise(run_load(sh, share, threads)));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvo-loadgen: process %u: %s\n", i, e.what());
        rc = 1;
      }
      ::close(fds[1]);
      ::_exit(rc);
    }
    ::close(fds[1]);
    // The parent keeps only the read end. Were its write end still open, read_all would never see
    // end of file.
    children.emplace_back(pid, fds[0]);
  }
  Totals total;
  std::string failure;
  for (const auto& [pid, fd] : children) {
    // Read before waiting: a child whose figures overfill the pipe blocks until they are read and
    // would not exit. The children run side by side, so taking them in turn costs no measuring
    // time.
    const std::string text = read_all(fd);
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Also true for a child ended by a signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // Noted rather than thrown, so that the remaining children are still read and waited for.
      // One failure then discards the whole result.
      failure = "a load process failed";
      continue;
    }
    try {
      total.merge(parse(text));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) throw std::runtime_error(failure);
  total.cpu_s += self_cpu_s();
  return total;
}

int run(Shared& sh) {
  const Options& opt = sh.opt;
  const Clock::time_point t0 = Clock::now();
  const auto secs = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  // Fixed before any fork, so the warm-up also has to cover forking, resolving and connecting.
  sh.measure_from = t0 + secs(opt.warmup);
  sh.measure_until = sh.measure_from + secs(opt.duration);

  unsigned threads = opt.threads;
  // hardware_concurrency may return 0 when it is unknown; the clamp makes that 1, and 16 cores
  // become 4.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  // More processes than connections would leave some with nothing to do.
  const unsigned processes = std::min(opt.processes, opt.connections);
  const Totals total =
      processes > 1 ? run_processes(sh, processes, threads) : run_load(sh, opt.connections, threads);

  std::string statuses;
  for (const auto& [k, v] : total.statuses)
    statuses += (statuses.empty() ? "" : ",") + ("\"" + std::to_string(k) + "\":" + std::to_string(v));
  std::string kinds;
  for (const auto& [k, v] : total.error_kinds)
    kinds += (kinds.empty() ? "" : ",") + ("\"" + json_escape(k) + "\":" + std::to_string(v));

  std::printf(
      "{\"requests\":%llu,\"errors\":%llu,\"non_2xx\":%llu,\"connects\":%llu,\"duration\":%.3f,"
      "\"throughput\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"p999_us\":%.1f,\"mean_us\":%.1f,\"max_us\":%.1f,"
      "\"cpu_s\":%.2f,\"connections\":%u,\"threads\":%u,\"processes\":%u,\"tls\":%s,\"new_connection\":%s,"
      "\"statuses\":{%s},\"error_kinds\":{%s}}\n",
      static_cast<unsigned long long>(total.requests), static_cast<unsigned long long>(total.errors),
      static_cast<unsigned long long>(total.non_2xx), static_cast<unsigned long long>(total.connects),
      opt.duration, opt.duration > 0 ? static_cast<double>(total.requests) / opt.duration : 0.0,
      total.latency.percentile_us(0.50), total.latency.percentile_us(0.99),
      total.latency.percentile_us(0.999), total.latency.mean_us(), total.latency.max_us(), total.cpu_s,
      opt.connections, threads, std::max(processes, 1u), opt.plain ? "false" : "true",
      opt.new_connection ? "true" : "false", statuses.c_str(), kinds.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Shared sh;
  Options& opt = sh.opt;
  CLI::App cli{"tarvo-loadgen: closed-loop HTTP(S) load generator"};
  cli.add_option("--host", opt.host, "server address")->capture_default_str();
  cli.add_option("--port", opt.port, "server port")->required();
  cli.add_option("--connections", opt.connections, "concurrent connections, one request in flight each")
      ->capture_default_str()
      ->check(CLI::Range(1u, 10000u));
  cli.add_option("--duration", opt.duration, "measured seconds")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--warmup", opt.warmup, "seconds of load before measuring")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--method", opt.method, "HTTP method")->capture_default_str();
  cli.add_option("--path", opt.path, "request target")->capture_default_str();
  cli.add_option("--paths-file", opt.paths_file, "file of request targets, one a line, cycled")
      ->check(CLI::ExistingFile);
  auto* body = cli.add_option("--body", opt.body, "request body");
  cli.add_option("--body-file", opt.body_file, "file holding the request body")
      ->check(CLI::ExistingFile)
      ->excludes(body);
  cli.add_option("--header", opt.headers, "extra header \"Name: value\" (repeatable)");
  cli.add_option("--ca", opt.ca, "CA bundle to verify the server with")->check(CLI::ExistingFile);
  cli.add_option("--cert", opt.cert, "client certificate (PEM)")->check(CLI::ExistingFile);
  cli.add_option("--key", opt.key, "client private key (PEM)")->check(CLI::ExistingFile);
  cli.add_flag("--new-connection", opt.new_connection, "a fresh connection and TLS handshake per request");
  cli.add_flag("--plain", opt.plain, "plain TCP, no TLS");
  cli.add_option("--threads", opt.threads, "I/O threads per process (0: up to 4)")->capture_default_str();
  cli.add_option("--processes", opt.processes, "load processes sharing the connections")
      ->capture_default_str()
      ->check(CLI::Range(1u, 256u));
  cli.add_option("--timeout", opt.timeout, "seconds allowed per network operation")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(cli, argc, argv);

  try {
    // string_to_verb is case-sensitive, so "post" is raised to "POST". The unsigned char parameter
    // keeps toupper defined for bytes above 127.
    std::transform(opt.method.begin(), opt.method.end(), opt.method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    sh.verb = http::string_to_verb(opt.method);
    if (sh.verb == http::verb::unknown) throw std::runtime_error("unknown method " + opt.method);
    sh.paths = opt.paths_file.empty() ? std::vector<std::string>{opt.path} : read_lines(opt.paths_file);
    // next takes paths.front() or a remainder by the list's size, so the list must not be empty.
    if (sh.paths.empty()) throw std::runtime_error("no paths in " + opt.paths_file);
    if (!opt.body_file.empty()) opt.body = read_whole(opt.body_file);
    for (const auto& h : opt.headers) {
      // Splits at the first colon, so a value may contain more: "X-Time: 10:30" gives X-Time and
      // 10:30. A colon in first place would leave the name empty.
      const auto colon = h.find(':');
      if (colon == std::string::npos || colon == 0)
        throw std::runtime_error("header needs \"Name: value\": " + h);
      sh.headers.emplace_back(trim(h.substr(0, colon)), trim(h.substr(colon + 1)));
    }
    if (!opt.plain) {
      sh.tls.emplace(ssl::context::tls_client);
      // Leaves TLS 1.2 and newer. The context is completed before run, because each TLS stream
      // takes over its settings when it is created.
      sh.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      if (!opt.ca.empty()) {
        sh.tls->load_verify_file(opt.ca);
        sh.tls->set_verify_mode(ssl::verify_peer);
      } else {
        // Without a CA bundle the server's certificate is not checked.
        sh.tls->set_verify_mode(ssl::verify_none);
      }
      if (!opt.cert.empty()) sh.tls->use_certificate_chain_file(opt.cert);
      if (!opt.key.empty()) sh.tls->use_private_key_file(opt.key, ssl::context::pem);
    }
    return run(sh);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvo-loadgen: %s\n", e.what());
    return 1;
  }
}
