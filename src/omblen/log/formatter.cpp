#include "omblen/log/formatter.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>

#include "omblen/errors.hpp"
#include "omblen/os.hpp"

namespace omblen::log {

namespace {

// The constructor admits only these names, and format_message has a branch for each. A name added
// here without a branch there would print as empty text under %s.
constexpr std::array<std::string_view, 17> KEYS{
    "name",     "levelno",    "levelname", "pathname",    "filename",        "module",
    "funcName", "lineno",     "created",   "msecs",       "relativeCreated", "asctime",
    "thread",   "threadName", "process",   "processName", "message"};

// Fixed at the first call, which the Formatter constructor makes, so "relativeCreated" counts from
// the first formatter built in the process and not from the first record formatted.
const DateTime& start_time() {
  static const DateTime t = utcnow();
  return t;
}

// The divisor relies on DateTime counting in microseconds.
double seconds(DateTime t) { return static_cast<double>(t.time_since_epoch().count()) / 1e6; }

// Left alignment wins over zero filling. Zeros go after a sign: "-5" at width 4 becomes "-005".
// Text already as wide as the field is returned whole, and a negative width means none was given.
std::string pad(std::string text, bool left, bool zero, int width) {
  if (width < 0 || text.size() >= static_cast<std::size_t>(width)) return text;
  std::size_t n = static_cast<std::size_t>(width) - text.size();
  if (left) return text + std::string(n, ' ');
  if (zero) {
    std::size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    return text.substr(0, sign) + std::string(n, '0') + text.substr(sign);
  }
  return std::string(n, ' ') + text;
}

}  // namespace

Formatter::Formatter(FormatterOptions options) : datefmt_(std::move(options.datefmt)) {
  start_time();
  if (options.style != "%") throw ValueError("Style must be one of: %");
  const std::string fmt = options.format.value_or("%(message)s");
  auto invalid = [&] { return ValueError(fmt::format("Invalid format '{}' for '%' style", fmt)); };
  std::string literal;
  bool placeholder = false;
  // For "%(levelname)-8s %(message)s" this yields a levelname piece with an empty literal,
  // left-aligned at width 8, then a message piece with the literal " ", and after the loop an
  // empty tail.
  for (std::size_t i = 0; i < fmt.size();) {
    if (fmt[i] != '%') {
      literal += fmt[i++];
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      literal += '%';
      i += 2;
      continue;
    }
    if (i + 1 >= fmt.size() || fmt[i + 1] != '(') throw invalid();
    std::size_t close = fmt.find(')', i + 2);
    if (close == std::string::npos) throw invalid();
    Piece p;
    p.literal = std::move(literal);
    // A moved-from string has an unspecified value, so it is cleared before the next literal is
    // collected.
    literal.clear();
    p.key = fmt.substr(i + 2, close - i - 2);
    // An empty key marks the literal-only tail piece, so a placeholder may not have one.
    if (p.key.empty()) throw invalid();
    std::size_t k = close + 1;
    // The flags "#", "+" and space are accepted but have no effect. In "%(lineno)05d" the 0 is
    // taken here as a flag and the 5 below as the width.
    for (; k < fmt.size() && std::string_view("#0+ -").find(fmt[k]) != std::string_view::npos; ++k) {
      if (fmt[k] == '-') p.left = true;
      if (fmt[k] == '0') p.zero = true;
    }
    // Advances k past the digits and leaves out untouched when there are none.
    auto number = [&](int& out) {
      if (k < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[k]))) {
        out = 0;
        while (k < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[k])))
          out = out * 10 + (fmt[k++] - '0');
      }
    };
    number(p.width);
    if (k < fmt.size() && fmt[k] == '.') {
      ++k;
      // A "." without digits means precision 0.
      p.precision = 0;
      number(p.precision);
    }
    if (k >= fmt.size() || std::string_view("srdif").find(fmt[k]) == std::string_view::npos) throw invalid();
    p.conversion = fmt[k];
    bool known = false;
    for (auto key : KEYS) known = known || key == p.key;
    if (!known) throw ValueError(fmt::format("Formatting field not found in record: '{}'", p.key));
    pieces_.push_back(std::move(p));
    placeholder = true;
    i = k + 1;
  }
  // A pattern without any placeholder is refused, even one with "%%" in it.
  if (!placeholder) throw invalid();
  Piece tail;
  tail.literal = std::move(literal);
  pieces_.push_back(std::move(tail));
}

std::string Formatter::format_time(const LogRecord& record) const {
  auto secs = std::chrono::floor<std::chrono::seconds>(record.created);
  std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm = os::utc_time(t);
  char buf[256];
  std::size_t n = std::strftime(buf, sizeof buf, datefmt_ ? datefmt_->c_str() : "%Y-%m-%d %H:%M:%S", &tm);
  std::string text(buf, n);
  if (!datefmt_) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.created - secs).count();
    text += fmt::format(",{:03d}", ms);
  }
  return text;
}

std::string Formatter::format_message(const LogRecord& r) const {
  std::string out;
  for (const Piece& p : pieces_) {
    out += p.literal;
    if (p.key.empty()) continue;
    // Numbers keep their kind so that %d and %f work; everything else is text.
    std::optional<double> number;
    std::optional<long long> integer;
    std::string text;
    const std::string& k = p.key;
    // "msecs" is cut to whole milliseconds by integer division: 12345678 microseconds leave
    // 345678, which gives 345. An absent process id prints as 0.
    if (k == "name")
      text = r.name;
    else if (k == "levelno")
      integer = r.levelno;
    else if (k == "levelname")
      text = r.levelname;
    else if (k == "pathname")
      text = r.pathname;
    else if (k == "filename")
      text = r.filename;
    else if (k == "module")
      text = r.module;
    else if (k == "funcName")
      text = r.func_name;
    else if (k == "lineno")
      integer = r.lineno;
    else if (k == "created")
      number = seconds(r.created);
    else if (k == "msecs")
      number = static_cast<double>((r.created.time_since_epoch().count() % 1000000) / 1000);
    else if (k == "relativeCreated")
      number = (seconds(r.created) - seconds(start_time())) * 1000.0;
    else if (k == "asctime")
      text = format_time(r);
    else if (k == "thread")
      integer = static_cast<long long>(r.thread);
    else if (k == "threadName")
      text = r.thread_name;
    else if (k == "process")
      integer = r.process ? *r.process : 0;
    else if (k == "processName")
      text = r.process_name;
    else if (k == "message")
      text = r.message;

    std::string piece;
    switch (p.conversion) {
      case 'd':
      case 'i':
        // Fractions are cut towards zero, so 12.9 prints as 12.
        if (integer)
          piece = std::to_string(*integer);
        else if (number)
          piece = std::to_string(static_cast<long long>(std::trunc(*number)));
        else
          throw TypeError(fmt::format("%{} format: a real number is required, not str", p.conversion));
        break;
      case 'f': {
        double v;
        if (integer)
          v = static_cast<double>(*integer);
        else if (number)
          v = *number;
        else
          throw TypeError("must be real number, not str");
        // A negative precision means none was given and falls back to six decimals, as in printf.
        piece = fmt::format("{:.{}f}", v, p.precision < 0 ? 6 : p.precision);
        break;
      }
      // Reached by "s" and "r", which print alike; "r" adds no quotes. The precision is a maximum
      // length here and also shortens numbers.
      default:
        if (integer)
          piece = std::to_string(*integer);
        else if (number)
          piece = fmt::format("{}", *number);
        else
          piece = text;
        if (p.precision >= 0 && piece.size() > static_cast<std::size_t>(p.precision))
          piece.resize(static_cast<std::size_t>(p.precision));
        break;
    }
    // The zero flag counts only for the numeric conversions; under "s" and "r" the filling is
    // spaces.
    out += pad(std::move(piece), p.left, p.zero && p.conversion != 's' && p.conversion != 'r', p.width);
  }
  return out;
}

std::string Formatter::format(const LogRecord& record) const {
  std::string out = format_message(record);
  if (record.exc_info) {
    std::string trace = record.exc_info->trace;
    // One trailing newline is dropped so that the output does not end in a line break of the
    // trace's own.
    if (!trace.empty() && trace.back() == '\n') trace.pop_back();
    out += '\n';
    out += trace;
  }
  return out;
}

}  // namespace omblen::log
