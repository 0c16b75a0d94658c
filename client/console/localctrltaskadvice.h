// Error advice of the task table: for a version that ended with an error,
// what the console shows the user (the problem, what to do, and a link for
// more help). make_error_advice reads a file task's error code,
// make_db_error_advice the number the MySQL tools print in a database
// task's error text. Both are pure functions of their inputs (and of
// whether the local block store is in use); an error they do not know gives
// no advice.
//
// The console puts solsummary and prob into its HTML: every piece of the
// error text copied into them (a path, a user, a table name) is HTML-escaped,
// and only the "<br/>" breaks written here stay markup.
#pragma once
#include <cstdint>
#include <string>

namespace vantorel {

struct ErrorAdvice {
  std::string prob;
  std::string solsummary;
  std::string soladdr;
  std::string solname;
};

// Address of the customer-support chat page shown with "联系客服"; set at
// start-up, read by the local control thread only.
extern std::string support_link;
// Scheme and host of the help pages ("/?page_id=..." follows).
extern std::string help_site;

// 0 with *out filled, or -1 with *out untouched.
int32_t make_error_advice(int32_t code, const std::string& text, ErrorAdvice* out);
int32_t make_db_error_advice(const std::string& text, int32_t code, ErrorAdvice* out);

// &, <, >, " and ' as HTML entities.
std::string html_escape(const std::string& text);

}  // namespace vantorel
