// Prometheus' text exposition format (version 0.0.4): HELP and TYPE lines, then the samples of
// each family, label values escaped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::core {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

class Exposition {
 public:
  // Starts a family; type is "counter", "gauge" or "histogram". A counter's name ends in _total.
  void Family(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  // The lines of one histogram from per-bucket counts (not cumulative): perBucket has one count
  // for each bound and one more for what passed the last; the _bucket lines add them up, ending
  // with le="+Inf", then _sum and _count.
  void Histogram(std::string_view name, std::initializer_list<Label> labels, std::span<const double> bounds,
                 std::span<const std::uint64_t> perBucket, double sum);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void labelsOf(std::initializer_list<Label> labels, const Label* extra);
  std::string out_;
};

// A label value as the format writes it between quotes: \ " and newline escaped.
void AppendEscapedLabelValue(std::string& out, std::string_view v);
// A sample value: Go's shortest form, "+Inf", "-Inf" or "NaN".
void AppendSampleValue(std::string& out, double v);

}  // namespace tarnwick::core
