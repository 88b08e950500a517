// Metrics in the Prometheus text exposition format (version 0.0.4): counters,
// gauges and histograms with fixed label sets, a registry that writes them, and
// the process's own figures read from /proc/self.
//
// Every series is made before the first scrape (registration is not
// thread-safe); from then on updates are lock-free atomics, safe from any
// thread, and text() may run concurrently with them. A histogram's _count is
// the sum of its buckets, so a scrape never shows the two disagreeing; its
// _sum may lag an observation that is under way.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace omblen::web {

inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Label names and values of one series, in the order written.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

class Histogram {
 public:
  // `bounds`: the buckets' upper bounds, finite and strictly ascending; the
  // +Inf bucket is implied. Throws omblen::ValueError otherwise.
  explicit Histogram(std::vector<double> bounds);
  void observe(double v) noexcept;

  const std::vector<double>& bounds() const { return bounds_; }
  // Observations in each bucket alone (not cumulative); the last is above
  // every bound.
  std::vector<std::uint64_t> counts() const;
  double sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0.0};
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each call adds one series to the family `name` (made by the first call;
  // later calls must give the same type and help). The references stay valid
  // as long as the registry. A counter or histogram made `sparse` is left out
  // of the text until it has counted: for label grids most of whose cells
  // stay 0, which would only make every scrape longer.
  // Throws omblen::ValueError for an invalid metric or label name, a label
  // set given twice, or a family of another type or help.
  Counter& counter(std::string_view name, std::string_view help, Labels labels = {}, bool sparse = false);
  Gauge& gauge(std::string_view name, std::string_view help, Labels labels = {});
  Histogram& histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                       Labels labels = {}, bool sparse = false);
  // Series whose value is read when the text is written; `read` runs on the
  // scraping thread and must be thread-safe and quick.
  void gauge_callback(std::string_view name, std::string_view help, Labels labels,
                      std::function<double()> read);
  void counter_callback(std::string_view name, std::string_view help, Labels labels,
                        std::function<double()> read);

  // The exposition text: every family with its HELP and TYPE lines, in the
  // order first registered.
  std::string text() const;

 private:
  enum class Type { Counter, Gauge, Histogram };
  struct Series {
    Labels labels;
    // "{a=\"x\",b=\"y\"" escaped once at registration; empty without labels.
    // Histograms: the text of each bucket's labels, "le" included.
    std::string label_text;
    std::vector<std::string> bucket_label_texts;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::function<double()> read;
    bool sparse = false;
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::deque<Series> series;
    std::set<Labels> label_sets;  // each sorted by name
  };
  Series& add(std::string_view name, std::string_view help, Type type, Labels labels);

  std::deque<Family> families_;
};

// Writes `v` as the format's numbers are written: "+Inf", "-Inf", "NaN", and
// the shortest text that reads back as the same double.
std::string metric_number(double v);
// A label value with "\", the double quote and line breaks escaped.
std::string escape_label_value(std::string_view v);

// process_resident_memory_bytes (/proc/self/statm), process_cpu_seconds_total
// (the kernel's accounting of user and system time, getrusage),
// process_open_fds (/proc/self/fd), process_max_fds and
// process_start_time_seconds (/proc/self/stat and the boot time, read once,
// now), each read at every scrape. Where /proc cannot be read a figure is left
// out of the registry (start time) or reads as NaN.
void register_process_metrics(Registry& registry);

}  // namespace omblen::web
