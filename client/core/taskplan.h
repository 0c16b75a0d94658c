// How a task's plan reads: its type (stype) and text (strategy), as the
// task catalogue stores them. The scheduler asks whether a plan is due; the
// console checks a plan it is given before it is stored. Free functions;
// any thread.
#pragma once
#include <cstdint>
#include <string>

namespace vantorel {

// Result of reading a plan text.
enum class PlanDue { kNo = 0, kYes = 1, kMalformed = 2 };

// Whether a plan of type stype with text strategy is due at local time t
// (weekday 0 = Sunday). A text that cannot be read as its type needs (an
// interval of 0 or below, a missing '|' part, a weekly mask that is not
// seven '0'/'1' characters) is kMalformed and never due.
PlanDue plan_due_at(int32_t stype, const std::string& strategy, int weekday, int hour, int minute);

}  // namespace vantorel
