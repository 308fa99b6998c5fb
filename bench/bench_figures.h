#pragma once
// How the benchmark programs print a figure: one "name value unit" line, flushed at
// once so a long run shows its figures as they come.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace corvane::bench {

inline void figure(const std::string& name, double value, const char* unit) {
  std::printf("%s %.4g %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

/// A figure against its reference (the goal, or what was measured beside it): "<name>_ratio".
inline void ratio(const std::string& name, double value, double reference) {
  figure(name + "_ratio", reference > 0 ? value / reference : -1, "x");
}

/// The p-th percentile (0 to 100) by nearest rank; -1 when there are no values.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace corvane::bench
