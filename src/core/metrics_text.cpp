/*
 * Builds metrics text by appending to one string, out_, which the caller then reads or moves out.
 * Family writes a family's two header lines, and Sample and Histogram add lines below them, so it
 * has to be called first. Names and types are copied as given; help and label values are escaped.
 */
#include "core/metrics_text.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace tarnwick::core {

// Works byte by byte, yet UTF-8 text passes through intact: the bytes of a multi-byte character
// are 0x80 or above and match none of the cases.
void AppendEscapedLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
}

void AppendSampleValue(std::string& out, double v) {
  // NaN and the infinities are taken out first because fmt would write them in lower case, as
  // "nan" and "inf".
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

void Exposition::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_.append("# HELP ").append(name).push_back(' ');
  // HELP text escapes only backslash and newline.
  for (char c : help) {
    if (c == '\\') {
      out_.append("\\\\");
    } else if (c == '\n') {
      out_.append("\\n");
    } else {
      out_.push_back(c);
    }
  }
  out_.append("\n# TYPE ").append(name).push_back(' ');
  out_.append(type).push_back('\n');
}

// A non-null extra goes after the caller's labels; Histogram passes le this way. Without any
// label, not even empty braces are written.
void Exposition::labelsOf(std::initializer_list<Label> labels, const Label* extra) {
  if (labels.size() == 0 && !extra) return;
  out_.push_back('{');
  bool first = true;
  auto one = [&](const Label& l) {
    if (!first) out_.push_back(',');
    first = false;
    out_.append(l.name).append("=\"");
    AppendEscapedLabelValue(out_, l.value);
    out_.push_back('"');
  };
  for (const auto& l : labels) one(l);
  if (extra) one(*extra);
  out_.push_back('}');
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
  out_.append(name);
  labelsOf(labels, nullptr);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  out_.append(name);
  labelsOf(labels, nullptr);
  out_.push_back(' ');
  AppendSampleValue(out_, value);
  out_.push_back('\n');
}

// With bounds 1 and 5 and counts 2, 3 and 4, the bucket lines carry 2, 5 and 9, and _count is 9.
void Exposition::Histogram(std::string_view name, std::initializer_list<Label> labels, std::span<const double> bounds,
                           std::span<const std::uint64_t> perBucket, double sum) {
  std::uint64_t total = 0;
  for (std::uint64_t n : perBucket) total += n;
  std::uint64_t cumulative = 0;
  std::string le;
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    le.clear();
    if (i < bounds.size()) {
      // A bound without a count adds nothing and repeats the running sum.
      if (i < perBucket.size()) cumulative += perBucket[i];
      AppendSampleValue(le, bounds[i]);
    } else {
      cumulative = total;  // every count, also any past the last bound
      le = "+Inf";
    }
    // leLabel only views le, so le must stay unchanged until labelsOf has written it.
    const Label leLabel{"le", le};
    out_.append(name).append("_bucket");
    labelsOf(labels, &leLabel);
    fmt::format_to(std::back_inserter(out_), " {}\n", cumulative);
  }
  out_.append(name).append("_sum");
  labelsOf(labels, nullptr);
  out_.push_back(' ');
  AppendSampleValue(out_, sum);
  out_.append("\n").append(name).append("_count");
  labelsOf(labels, nullptr);
  fmt::format_to(std::back_inserter(out_), " {}\n", total);
}

}  // namespace tarnwick::core
