/*
 * Joins neighbouring parts of a result whose stabilities fall into the same bin, and tells whether
 * the joined result differs from the last one. Update keeps both the unbinned and the binned lists
 * for the next call; Clear drops them but leaves the bins.
 */
#include "speech/decoder/stabilizer/stability_binner.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"

namespace speech {
namespace {

constexpr double kUnchangedTolerance = 0.001;

}  // namespace

void StabilityBinner::SetBins(const std::vector<double>& bins) {
  bins_ = bins;
  std::sort(bins_.begin(), bins_.end());
  // The 0 in front is the floor that Bin falls back to: bins 0.9 and 0.5 become 0, 0.5, 0.9, and
  // 0.7 maps to 0.5.
  bins_.insert(bins_.begin(), 0.0);
}

double StabilityBinner::Bin(double stability) const {
  for (auto it = bins_.rbegin(); it != bins_.rend(); ++it) {
    if (*it <= stability) return *it;
  }
  return 0.0;
}

bool StabilityBinner::Update(std::vector<std::string>* parts, std::vector<double>* stabilities,
                             bool in_place) {
  CHECK(parts != nullptr);
  CHECK(stabilities != nullptr);
  std::vector<double>& stab = *stabilities;
  // Caps each value at its predecessor: 0.9, 0.4, 0.6 becomes 0.9, 0.4, 0.4. This writes to the
  // caller's vector even when in_place is false.
  for (size_t i = 1; i < stab.size(); ++i) stab[i] = std::min(stab[i], stab[i - 1]);
  CHECK(parts->size() == stabilities->size()) << "parts.size() == stabilities->size()";
  CHECK(last_parts_.size() == last_stabilities_.size())
      << "last_parts.size() == last_stabilities.size()";

  // While the parts are unchanged, none falls below its previous stability;
  // the maximum of two non-increasing sequences is non-increasing.
  for (size_t i = 0; i < stab.size() && i < last_stabilities_.size() &&
                     (*parts)[i] == last_parts_[i];
       ++i) {
    stab[i] = std::max(stab[i], last_stabilities_[i]);
  }
  // Saved before in_place can replace the inputs, as the next call compares unbinned parts.
  last_stabilities_ = stab;
  last_parts_ = *parts;

  std::vector<std::string> binned_parts;
  std::vector<double> binned_stabilities;
  if (!bins_.empty()) {
    std::string group;
    double group_bin = 0.0;
    auto close_group = [&]() {
      if (!group.empty()) {
        binned_parts.push_back(group);
        binned_stabilities.push_back(group_bin);
      }
      group.clear();
    };
    for (size_t i = 0; i < parts->size(); ++i) {
      const double bin = Bin(stab[i]);
      // With bins 0, 0.5, 0.9, stabilities 0.95, 0.7, 0.6 give two groups, at 0.9 and 0.5.
      if (bin != group_bin && i > 0) close_group();
      group_bin = bin;
      group += (*parts)[i];
    }
    if (!parts->empty()) close_group();
  }

  bool changed = binned_parts != last_binned_parts_;
  // Runs only when the binned parts are equal; parts and stabilities are pushed in pairs, so the
  // index fits both lists.
  for (size_t i = 0; !changed && i < binned_stabilities.size(); ++i) {
    changed = std::fabs(binned_stabilities[i] - last_binned_stabilities_[i]) > kUnchangedTolerance;
  }

  if (in_place) {
    *parts = binned_parts;
    *stabilities = binned_stabilities;
  }
  last_binned_parts_ = std::move(binned_parts);
  last_binned_stabilities_ = std::move(binned_stabilities);
  return changed;
}

void StabilityBinner::Clear() {
  last_stabilities_.clear();
  last_parts_.clear();
  last_binned_stabilities_.clear();
  last_binned_parts_.clear();
}

}  // namespace speech
