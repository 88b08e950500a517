/*
 * Builds the names that carry a job id and its delay from one run of a worker to the next, and
 * takes them apart again. The two predicates test only the shape of a name, so
 * parse_entry_file_name can still throw on one they accept, such as "requeue_a_b_30_ext" with its
 * five fields.
 */
#include "tarvo/util/dqueue/delay_file_names.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "omblen/errors.hpp"

namespace tarvo::util::dqueue {

namespace {

bool has_head_and_tail(std::string_view name, std::string_view head, std::string_view tail) {
  // The length test keeps head and tail from sharing a character: "requeue_ext" passes both other
  // tests, but has 11 characters where 12 are needed.
  return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

}  // namespace

bool is_entry_file_name(std::string_view name) {
  constexpr std::string_view head = "requeue_";
  constexpr std::string_view tail = "_ext";
  if (!has_head_and_tail(name, head, tail)) return false;
  return name.substr(head.size(), name.size() - head.size() - tail.size()).find(DELAY_FILE_METACHAR) !=
         std::string_view::npos;
}

bool is_entry_file_of(std::string_view name, std::string_view job_id) {
  const std::string head = fmt::format("requeue_{}_", job_id);
  return has_head_and_tail(name, head, "_ext");
}

EntryName parse_entry_file_name(const std::string& name) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = name.find(DELAY_FILE_METACHAR, start);
    // At the last field `at` is npos, and the oversized count makes substr take the rest:
    // "requeue_j1_2.5_ext" gives requeue, j1, 2.5 and ext.
    fields.push_back(name.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (fields.size() != 4) {
    throw omblen::ValueError(
        fmt::format("Delay queue entry file {} does not have four fields (found {})", name, fields.size()));
  }
  const std::string& text = fields[2];
  double delay = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), delay);
  // from_chars stops at the first character it cannot use, so the end test is what refuses "30s";
  // it reads "nan" successfully, hence isnan.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || std::isnan(delay)) {
    throw omblen::ValueError(
        fmt::format("Delay queue entry file {} has a delay that is not a number: {}", name, text));
  }
  return {fields[1], delay};
}

std::string delay_text(double delay) {
  if (std::isfinite(delay) && std::trunc(delay) == delay) {
    if (delay == 0) return "0";  // and not "-0"
    // Exact digits of the whole number, however large.
    char buf[400];
    // The largest double has 309 digits before the point, so with a sign it still fits and `ec`
    // needs no test.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, delay, std::chars_format::fixed, 0);
    return std::string(buf, end);
  }
  // {fmt}'s shortest round-trip form: fixed from 1e-4 up, exponent below.
  return fmt::format("{}", delay);
}

std::string requeue_file_name(std::string_view job_id, double delay) {
  return fmt::format("requeue_{}_{}_ext", job_id, delay_text(delay));
}

}  // namespace tarvo::util::dqueue
