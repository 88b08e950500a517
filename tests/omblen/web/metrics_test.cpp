// tarvo-test-labels: tsan

#include "omblen/web/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "omblen/errors.hpp"
#include "support/test_support.hpp"

namespace omblen::web {
namespace {

// The samples of an exposition text: "name{labels}" -> value text.
std::map<std::string, std::string> samples(const std::string& text) {
  // Builds the map line by line from the scraped text, leaving out HELP and TYPE lines, so a
  // family without visible series leaves no trace here. A sample printed twice would keep only its
  // last value.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last blank because a label value may hold blanks itself, while the value
    // after it holds none.
    const std::size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return out;
}

TEST(MetricsText, FamiliesHaveHelpAndTypeAndKeepTheirOrder) {
  Registry r;
  // The help text holds a real line break and one backslash. Both must come out escaped, as a
  // backslash with n and as two backslashes, or the HELP comment would break into a second line.
  r.counter("b_total", "Counts b.\nSecond line with a \\ backslash.").inc(3);
  // Two calls with the same name, type and help but different labels add two series to one family,
  // so HELP and TYPE are expected once, above both.
  r.gauge("a_value", "A gauge.", {{"x", "1"}}).set(-7);
  r.gauge("a_value", "A gauge.", {{"x", "2"}}).set(5);
  r.gauge_callback("c_ratio", "Read at scrape.", {}, [] { return 0.25; });
  EXPECT_EQ(r.text(),
            "# HELP b_total Counts b.\\nSecond line with a \\\\ backslash.\n"
            "# TYPE b_total counter\n"
            "b_total 3\n"
            "# HELP a_value A gauge.\n"
            "# TYPE a_value gauge\n"
            "a_value{x=\"1\"} -7\n"
            "a_value{x=\"2\"} 5\n"
            "# HELP c_ratio Read at scrape.\n"
            "# TYPE c_ratio gauge\n"
            "c_ratio 0.25\n");
}

TEST(MetricsText, LabelValuesAreEscaped) {
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\tarvo\\log", "C:\\\\tarvo\\\\log"},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"caf\xc3\xa9 {x=1}, y", "caf\xc3\xa9 {x=1}, y"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_label_value(c.value), c.written) << c.value;
    Registry r;
    // The second label follows the escaped one on purpose: an unescaped quote or line break in v
    // would end the value early and shift everything up to w.
    r.counter("x_total", "x", {{"v", c.value}, {"w", "2"}}).inc();
    EXPECT_NE(r.text().find(std::string("x_total{v=\"") + c.written + "\",w=\"2\"} 1\n"), std::string::npos)
        << r.text();
  }
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Registry r;
  Histogram& h = r.histogram("d_seconds", "Durations.", {0.1, 1, 2.5}, {{"route", "/a"}});
  // Bounds are inclusive and each bucket includes the ones below it. 0.05 and 0.1 give 2 at le
  // 0.1; 0.5 and 1.0 raise le 1 to 4; nothing lies between 1 and 2.5, so that stays 4; 5.0 and
  // 7.25 count only in +Inf, making 6. The sum is 13.9.
  for (double v : {0.05, 0.1, 0.5, 1.0, 5.0, 7.25}) h.observe(v);
  // A series that was registered but never observed is still written, with zeros, because it was
  // not asked to be sparse.
  Histogram& empty = r.histogram("d_seconds", "Durations.", {0.1, 1, 2.5}, {{"route", "/b"}});
  (void)empty;
  EXPECT_EQ(r.text(),
            "# HELP d_seconds Durations.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{route=\"/a\",le=\"0.1\"} 2\n"
            "d_seconds_bucket{route=\"/a\",le=\"1\"} 4\n"
            "d_seconds_bucket{route=\"/a\",le=\"2.5\"} 4\n"
            "d_seconds_bucket{route=\"/a\",le=\"+Inf\"} 6\n"
            "d_seconds_sum{route=\"/a\"} 13.9\n"
            "d_seconds_count{route=\"/a\"} 6\n"
            "d_seconds_bucket{route=\"/b\",le=\"0.1\"} 0\n"
            "d_seconds_bucket{route=\"/b\",le=\"1\"} 0\n"
            "d_seconds_bucket{route=\"/b\",le=\"2.5\"} 0\n"
            "d_seconds_bucket{route=\"/b\",le=\"+Inf\"} 0\n"
            "d_seconds_sum{route=\"/b\"} 0\n"
            "d_seconds_count{route=\"/b\"} 0\n");
}

TEST(MetricsText, HistogramWithoutLabelsAndWithoutBounds) {
  Registry r;
  r.histogram("h", "Only +Inf.", {}).observe(2);
  EXPECT_EQ(r.text(),
            "# HELP h Only +Inf.\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_sum 2\nh_count 1\n");
}

TEST(MetricsText, SparseSeriesAppearOnceTheyCount) {
  Registry r;
  // The last argument makes the series sparse: it stays out of the text until it has counted
  // something. The reference is used again after more series and another family are registered, so
  // the registry must keep it valid.
  Counter& a = r.counter("req_total", "Requests.", {{"status", "200"}}, true);
  r.counter("req_total", "Requests.", {{"status", "404"}}, true);
  Counter& always = r.counter("other_total", "Shown at 0.");
  (void)always;
  auto s = samples(r.text());
  EXPECT_EQ(s.count("req_total{status=\"200\"}"), 0u);
  EXPECT_EQ(s.at("other_total"), "0");
  Histogram& h = r.histogram("lat_seconds", "Latency.", {1}, {{"route", "/a"}}, true);
  EXPECT_EQ(samples(r.text()).count("lat_seconds_count{route=\"/a\"}"), 0u);
  // Observing 0 leaves the sum at 0 but raises the count to 1. The series must appear now, so it
  // is the count and not the sum that decides.
  h.observe(0);
  EXPECT_EQ(samples(r.text()).at("lat_seconds_count{route=\"/a\"}"), "1");
  a.inc();
  s = samples(r.text());
  EXPECT_EQ(s.at("req_total{status=\"200\"}"), "1");
  EXPECT_EQ(s.count("req_total{status=\"404\"}"), 0u);
  // The family is announced even while every series is hidden.
  EXPECT_NE(r.text().find("# TYPE req_total counter\n"), std::string::npos);
}

TEST(MetricsText, NumbersInTheFormatsSpelling) {
  // The table covers plain integers, fractions, very small and very large numbers that need an
  // exponent, a twelve-digit integer that must not get one, and the three values that are not
  // finite.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.005, "0.005"},
      {1e-05, "1e-05"},
      {1e21, "1e+21"},
      {123456789012.0, "123456789012"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  // The comparison is made on text, which also works for NaN, a value that never equals itself as
  // a number.
  for (const auto& c : cases) EXPECT_EQ(metric_number(c.v), c.text) << c.v;
}

TEST(MetricsRegistry, RefusesBadNamesClashesAndBounds) {
  Registry r;
  r.counter("ok_total", "Help.", {{"a", "1"}});
  // All the calls share the one registry, which already holds ok_total with a="1". The clash cases
  // depend on that series; the others fail on their own arguments. Equal bounds such as 1, 1 are
  // refused too, so bounds must ascend strictly.
  const struct {
    const char* what;
    std::function<void()> f;
  } cases[] = {
      {"empty name", [&] { r.counter("", "h"); }},
      {"name starting with a digit", [&] { r.counter("1x", "h"); }},
      {"name with a dash", [&] { r.gauge("a-b", "h"); }},
      {"label name with a colon",
       [&] {
         r.gauge("g", "h", {{"a:b", "1"}});
       }},
      {"reserved label name",
       [&] {
         r.gauge("g", "h", {{"__x", "1"}});
       }},
      {"label given twice",
       [&] {
         r.gauge("g", "h", {{"a", "1"}, {"a", "2"}});
       }},
      {"same labels again",
       [&] {
         r.counter("ok_total", "Help.", {{"a", "1"}});
       }},
      {"another type",
       [&] {
         r.gauge("ok_total", "Help.", {{"a", "2"}});
       }},
      {"another help",
       [&] {
         r.counter("ok_total", "Other.", {{"a", "2"}});
       }},
      {"le on a histogram",
       [&] {
         r.histogram("hh", "h", {1}, {{"le", "1"}});
       }},
      {"bounds not ascending",
       [&] {
         r.histogram("hh", "h", {1, 1});
       }},
      {"infinite bound",
       [&] {
         r.histogram("hh", "h", {1, INFINITY});
       }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.f(), ValueError) << c.what;
  // Nothing refused was added.
  EXPECT_EQ(samples(r.text()).size(), 1u) << r.text();
  // Colons are allowed in metric names, and a label set in another order is
  // the same set.
  EXPECT_NO_THROW(r.counter("job:ok:rate", "h"));
  r.gauge("two", "h", {{"a", "1"}, {"b", "2"}});
  EXPECT_THROW(r.gauge("two", "h", {{"b", "2"}, {"a", "1"}}), ValueError);
}

TEST(MetricsRegistry, ConcurrentUpdatesAndScrapesLoseNothing) {
  Registry r;
  Counter& c = r.counter("n_total", "n");
  Histogram& h = r.histogram("h_seconds", "h", {0.5});
  constexpr int THREADS = 4, EACH = 20000;
  std::atomic<bool> done{false};
  tarvo_test::TestThreads threads;
  threads.start([&] {
    // Every scrape is consistent: _count equals the +Inf bucket and never
    // goes down.
    std::uint64_t last = 0;
    // Scrapes go on for as long as the writers run. The loop ends only when done is set, so done
    // must be set before this thread is joined.
    while (!done.load()) {
      auto s = samples(r.text());
      const std::uint64_t count = std::stoull(s.at("h_seconds_count"));
      if (count != std::stoull(s.at("h_seconds_bucket{le=\"+Inf\"}")) || count < last)
        throw std::runtime_error("inconsistent scrape");
      last = count;
    }
  });
  {
    // The writers have their own group in an inner scope so that they finish first, while the
    // scraping thread is still reading.
    tarvo_test::TestThreads writers;
    for (int t = 0; t < THREADS; ++t)
      writers.start([&, t] {
        for (int i = 0; i < EACH; ++i) {
          c.inc();
          // Odd threads observe 0.25, which falls in the 0.5 bucket, and even ones 1.0, which
          // falls only in +Inf. With 4 threads of 20000 that is 40000 in the bucket and 80000 in
          // all.
          h.observe(t % 2 ? 0.25 : 1.0);
        }
      });
    writers.join();
  }
  done = true;
  threads.join();
  auto s = samples(r.text());
  EXPECT_EQ(s.at("n_total"), std::to_string(THREADS * EACH));
  EXPECT_EQ(s.at("h_seconds_bucket{le=\"0.5\"}"), std::to_string(THREADS / 2 * EACH));
  EXPECT_EQ(s.at("h_seconds_count"), std::to_string(THREADS * EACH));
  // Two threads add 0.25 and two add 1.0, 20000 times each: 10000 + 40000 = 50000, which is 2 *
  // 20000 * 1.25. These values add up exactly in binary, so the order of the updates cannot change
  // the sum.
  EXPECT_DOUBLE_EQ(std::stod(s.at("h_seconds_sum")), THREADS / 2 * EACH * 1.25);
}

TEST(ProcessMetrics, ReadTheProcessItself) {
  Registry r;
  register_process_metrics(r);
  const std::string text = r.text();
  // The name is searched for with a blank after it, so a longer name that merely begins the same
  // way does not match.
  for (const char* name : {"process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds",
                           "process_max_fds", "process_start_time_seconds"})
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
  auto s = samples(text);
  EXPECT_GT(std::stod(s.at("process_resident_memory_bytes")), 1e5);
  EXPECT_GE(std::stod(s.at("process_cpu_seconds_total")), 0.0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = std::stod(s.at("process_start_time_seconds"));
  // Boot time and start ticks are whole seconds and clock ticks.
  EXPECT_LE(start, now + 1.0);
  EXPECT_GT(start, now - 24 * 3600.0);

  // CPU time grows with work done.
  const double cpu0 = std::stod(samples(r.text()).at("process_cpu_seconds_total"));
  // The variable is volatile so that the compiler cannot drop the loop, whose result is not used
  // otherwise. It spins for 300 ms because the clock behind the metric may advance in coarse steps
  // and the check below wants a strict increase.
  volatile double x = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) x = x + std::sqrt(x + 1.0);
  EXPECT_GT(std::stod(samples(r.text()).at("process_cpu_seconds_total")), cpu0);
}

// The count is the process's descriptors, as the system lists them.
TEST(ProcessMetrics, OpenDescriptorsAreTheProcesss) {
  Registry r;
  register_process_metrics(r);
  EXPECT_EQ(std::stod(samples(r.text()).at("process_open_fds")),
            static_cast<double>(tarvo_test::open_fd_count()));
}

TEST(ProcessMetrics, TheOpenCountFollowsWhatTheProcessOpens) {
  Registry r;
  register_process_metrics(r);
  tarvo_test::TempDir d;
  const std::string file = d / "open";
  tarvo_test::write_file(file, "");
  const double before = std::stod(samples(r.text()).at("process_open_fds"));
  std::FILE* files[3];
  // Each fopen of the same file takes a descriptor of its own, so three opens must raise the count
  // by exactly 3. The files stay open until the second scrape has been taken.
  for (std::FILE*& f : files) ASSERT_NE(f = std::fopen(file.c_str(), "rb"), nullptr);
  const double after = std::stod(samples(r.text()).at("process_open_fds"));
  for (std::FILE* f : files) std::fclose(f);
  EXPECT_EQ(after, before + 3);
}

}  // namespace
}  // namespace omblen::web
