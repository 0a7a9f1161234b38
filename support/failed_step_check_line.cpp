// A failed step where the command line has --check: a run ends with the
// run-time error report, a check with its line "error" and that report.
#include "check_line.h"
#include "failed_step.h"
#include "run_options.h"

namespace {

// What a check's line begins with where a run would end with the report.
constexpr char kCheckErrorLead[] = "error ";

}  // namespace

void StepFailed(IoResult code, At where) {
  if (!Options.Check) RunError(code, where);
  // A break noted before the line is acted on before it, as RunError acts
  // on it before the report: the line stands for the run's end, which a
  // break takes the place of.
  ActOnBreak();
  char report[kReportSize];
  const size_t reportLength = FormatRunError(report, code, where);
  char line[sizeof kCheckErrorLead - 1 + kReportSize];
  size_t n = 0;
  for (const char* p = kCheckErrorLead; *p != '\0'; ++p) line[n++] = *p;
  for (size_t i = 0; i < reportLength; ++i) line[n++] = report[i];
  EndCheck(line, n, kCheckWouldNotWork);
}
