/*
 * Keeps named counters, gauges and histograms and writes them out in the Prometheus text format.
 * Each registration method goes through Registry::add, which checks names and labels and finds or
 * creates the family; labels are rendered once at registration, so text() only joins ready pieces
 * with current values. Recorded metrics are read from their own objects, callback ones by calling
 * a function on each text() call. Neither add() nor text() takes a lock, so registration has to be
 * over before another thread calls text(). Histogram updates are relaxed atomics and may run
 * alongside it.
 */
#include "omblen/web/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>

#include "omblen/errors.hpp"
#include "omblen/web/metrics_process.hpp"

namespace omblen::web {

namespace {

// Digits are refused in first place, and a colon passes only where the caller allows it: add()
// does so for metric names but not for label names.
bool name_char(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (c == ':') return colon;
  return !first && c >= '0' && c <= '9';
}

bool valid_name(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!name_char(name[i], i == 0, colon)) return false;
  return true;
}

// Quotes stay as they are here, unlike in escape_label_value, because help text is not quoted; a
// raw line feed would end the HELP line early.
std::string escape_help(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

const char* type_name(int type) {
  // The numbers must follow the order of the Type enumerators, as text() passes the enum cast to
  // int.
  switch (type) {
    case 0:
      return "counter";
    case 1:
      return "gauge";
    default:
      return "histogram";
  }
}

// "{a=\"x\",b=\"y\"" and, after it, `extra`; closed by the caller.
std::string label_text(const Labels& labels, std::string_view extra = {}) {
  // The brace is left open so that write_sample can close it. With no labels and no extra the
  // result is empty, which write_sample takes as a sample without braces.
  std::string out;
  for (const auto& [k, v] : labels) {
    out += out.empty() ? '{' : ',';
    out += k;
    out += "=\"";
    out += escape_label_value(v);
    out += '"';
  }
  if (!extra.empty()) {
    out += out.empty() ? '{' : ',';
    out += extra;
  }
  return out;
}

void write_sample(std::string& out, std::string_view name, std::string_view suffix, std::string_view labels) {
  out += name;
  out += suffix;
  if (!labels.empty()) {
    out += labels;
    out += '}';
  }
  out += ' ';
}

template <class T>
void write_value(std::string& out, T v) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(v))
      out += "NaN";
    else if (std::isinf(v))
      out += v > 0 ? "+Inf" : "-Inf";
    else
      fmt::format_to(std::back_inserter(out), "{}", v);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
  out += '\n';
}

}  // namespace

std::string metric_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i]) || (i > 0 && !(bounds_[i] > bounds_[i - 1])))
      throw ValueError("Histogram bounds must be finite and strictly ascending");
  }
  counts_ = std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1);
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double v) noexcept {
  // A value equal to a bound belongs to that bound's bucket ("le").
  std::size_t i =
      static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // With bounds 1 and 5, the values 1, 3 and 7 go to slots 0, 1 and 2. Count and sum are two
  // separate atomics, so a reader can see one updated before the other.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

Registry::Series& Registry::add(std::string_view name, std::string_view help, Type type, Labels labels) {
  if (!valid_name(name, true)) throw ValueError(fmt::format("Invalid metric name '{}'", name));
  // All labels are checked before a family is created, so a rejected label leaves the registry
  // unchanged. "le" is refused on histograms because histogram() adds it to each bucket itself.
  for (const auto& [k, v] : labels) {
    (void)v;
    if (!valid_name(k, false) || k.starts_with("__") || (type == Type::Histogram && k == "le"))
      throw ValueError(fmt::format("Invalid label name '{}' for metric {}", k, name));
    if (std::count_if(labels.begin(), labels.end(), [&](const auto& l) { return l.first == k; }) > 1)
      throw ValueError(fmt::format("Label '{}' given twice for metric {}", k, name));
  }
  auto family =
      std::find_if(families_.begin(), families_.end(), [&](const Family& f) { return f.name == name; });
  if (family == families_.end()) {
    families_.push_back(Family{std::string(name), std::string(help), type, {}, {}});
    family = std::prev(families_.end());
  } else if (family->type != type || family->help != help) {
    throw ValueError(fmt::format("Metric {} registered again with another type or help", name));
  }
  // Sorting a copy makes a=1,b=2 and b=2,a=1 the same set for the duplicate test, while the output
  // keeps the caller's order.
  Labels sorted = labels;
  std::sort(sorted.begin(), sorted.end());
  if (!family->label_sets.insert(std::move(sorted)).second)
    throw ValueError(fmt::format("Metric {} registered twice with the same labels", name));
  Series series;
  series.label_text = label_text(labels);
  series.labels = std::move(labels);
  family->series.push_back(std::move(series));
  return family->series.back();
}

// The counter sits behind its own unique_ptr, so the returned reference stays valid even if later
// registrations move the Series.
Counter& Registry::counter(std::string_view name, std::string_view help, Labels labels, bool sparse) {
  Series& s = add(name, help, Type::Counter, std::move(labels));
  s.counter = std::make_unique<Counter>();
  s.sparse = sparse;
  return *s.counter;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, Labels labels) {
  Series& s = add(name, help, Type::Gauge, std::move(labels));
  s.gauge = std::make_unique<Gauge>();
  return *s.gauge;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                               Labels labels, bool sparse) {
  // Built first so that bad bounds throw before the metric is registered.
  auto h = std::make_unique<Histogram>(std::move(bounds));
  Series& s = add(name, help, Type::Histogram, std::move(labels));
  for (double bound : h->bounds())
    s.bucket_label_texts.push_back(label_text(s.labels, "le=\"" + metric_number(bound) + "\""));
  // Completes one text per slot of counts(), in the same order, since text() pairs them by index.
  s.bucket_label_texts.push_back(label_text(s.labels, "le=\"+Inf\""));
  s.histogram = std::move(h);
  s.sparse = sparse;
  return *s.histogram;
}

void Registry::gauge_callback(std::string_view name, std::string_view help, Labels labels,
                              std::function<double()> read) {
  add(name, help, Type::Gauge, std::move(labels)).read = std::move(read);
}

void Registry::counter_callback(std::string_view name, std::string_view help, Labels labels,
                                std::function<double()> read) {
  add(name, help, Type::Counter, std::move(labels)).read = std::move(read);
}

std::string Registry::text() const {
  std::string out;
  out.reserve(16384);
  for (const Family& f : families_) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += escape_help(f.help);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += type_name(static_cast<int>(f.type));
    out += '\n';
    for (const Series& s : f.series) {
      if (s.read) {
        write_sample(out, f.name, {}, s.label_text);
        write_value(out, s.read());
      } else if (s.counter) {
        const std::uint64_t v = s.counter->value();
        // A sparse series is left out while zero; the HELP and TYPE lines of its family are
        // already written.
        if (v == 0 && s.sparse) continue;
        write_sample(out, f.name, {}, s.label_text);
        write_value(out, v);
      } else if (s.gauge) {
        write_sample(out, f.name, {}, s.label_text);
        write_value(out, s.gauge->value());
      } else if (s.histogram) {
        const std::vector<std::uint64_t> counts = s.histogram->counts();
        if (s.sparse && std::all_of(counts.begin(), counts.end(), [](std::uint64_t c) { return c == 0; }))
          continue;
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
          // Slots hold separate counts but the format wants running totals: 2, 1, 0 is written as
          // 2, 3, 3. The final total also serves as _count, so it agrees with the +Inf bucket even
          // while observe() runs.
          cumulative += counts[i];
          write_sample(out, f.name, "_bucket", s.bucket_label_texts[i]);
          write_value(out, cumulative);
        }
        write_sample(out, f.name, "_sum", s.label_text);
        write_value(out, s.histogram->sum());
        write_sample(out, f.name, "_count", s.label_text);
        write_value(out, cumulative);
      }
    }
  }
  return out;
}

// Calling this twice on one registry throws ValueError, as the names are then registered again
// with the same empty label set.
void register_process_metrics(Registry& registry) {
  registry.gauge_callback("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                          detail::process::resident_bytes);
  registry.counter_callback("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                            {}, detail::process::cpu_seconds);
  registry.gauge_callback("process_open_fds", "Number of open file descriptors.", {},
                          detail::process::open_fds);
  registry.gauge_callback("process_max_fds", "Maximum number of open file descriptors.", {},
                          detail::process::max_fds);
  // The start time is read once and captured by value, since it does not change; when it cannot be
  // had, the metric is left out.
  if (std::optional<double> start = detail::process::start_time_seconds())
    registry.gauge_callback("process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.", {},
                            [v = *start] { return v; });
}

}  // namespace omblen::web
