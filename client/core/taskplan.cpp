#include "client/core/taskplan.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace vantorel {

namespace {

// A number of a plan text: leading white space, an optional sign, digits up
// to the first other character. False when there are no digits.
bool plan_number(const std::string& text, int64_t* out) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  if (i >= text.size() || !isdigit(static_cast<unsigned char>(text[i]))) return false;
  int64_t v = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (v < 100000000000ll) v = v * 10 + (text[i] - '0');
  }
  *out = neg ? -v : v;
  return true;
}

std::vector<std::string> split_bar(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    parts.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return parts;
}

bool weekly_mask_ok(const std::string& mask) {
  return mask.size() == 7 && std::all_of(mask.begin(), mask.end(), [](char c) { return c == '0' || c == '1'; });
}

// The HHMM rule of daily and weekly plans: now as HHMM minus the plan's is 0 or 1.
PlanDue hhmm_due(const std::string& text, int hour, int minute) {
  int64_t hhmm = 0;
  if (!plan_number(text, &hhmm)) return PlanDue::kMalformed;
  int64_t d = hour * 100 + minute - hhmm;
  return d == 0 || d == 1 ? PlanDue::kYes : PlanDue::kNo;
}

}  // namespace

PlanDue plan_due_at(int32_t stype, const std::string& strategy, int weekday, int hour, int minute) {
  switch (stype) {
    case 0: {
      std::vector<std::string> parts = split_bar(strategy);
      int64_t n = 0;
      int64_t t = 0;
      if (parts.size() < 2 || !plan_number(parts[0], &n) || n <= 0 || !plan_number(parts[1], &t)) {
        return PlanDue::kMalformed;
      }
      int64_t elapsed = (hour * 60 + minute) - ((t / 100) * 60 + t % 100);
      if (elapsed < 0) elapsed += 1440;
      // A start time outside the day still counts minutes within one day.
      elapsed = ((elapsed % 1440) + 1440) % 1440;
      return elapsed % n == 0 ? PlanDue::kYes : PlanDue::kNo;
    }
    case 1: return hhmm_due(strategy, hour, minute);
    case 2: {
      std::vector<std::string> parts = split_bar(strategy);
      if (parts.size() < 2 || !weekly_mask_ok(parts[0]) || weekday < 0 || weekday > 6) return PlanDue::kMalformed;
      PlanDue d = hhmm_due(parts[1], hour, minute);
      if (d == PlanDue::kMalformed) return d;
      return parts[0][static_cast<size_t>(weekday)] == '1' ? d : PlanDue::kNo;
    }
    case 4: return PlanDue::kYes;
    default: return PlanDue::kNo;
  }
}

}  // namespace vantorel
