// What the quorvel command tells its user on standard error: one message
// line at a time through Complain, and the texts of the failures a file's
// work can meet (as module/messages.h holds the library's). Messages and
// the progress line of a run of many files take turns: a message erases
// the line first, and the next update draws it again.
#ifndef QUORVEL_CLI_REPORT_H
#define QUORVEL_CLI_REPORT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "filecrypt/transform.h"
#include "output_file.h"
#include "progress.h"
#include "quoting.h"  // every name in a message is quoted

namespace quorvel::cli {

// One message line on standard error: "quorvel: ", the text and a line feed,
// written at once, whole however long (names in it are shortened by
// QuotedName). Safe on any thread. Under SetQuiet(true) a warning (a text
// that starts "warning: ") is not written; errors always are.
void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// -q: warnings are silenced from here on (read before threads start).
void SetQuiet(bool quiet);

// While one lives, Complain on its thread adds the line to `lines` instead
// of writing it: a run of many files says each file's messages once those
// of the files before it are out (WriteMessages).
class CapturedMessages {
 public:
  explicit CapturedMessages(std::string* lines);
  ~CapturedMessages();
  CapturedMessages(const CapturedMessages&) = delete;
  CapturedMessages& operator=(const CapturedMessages&) = delete;

 private:
  std::string* previous_;
};

// Writes `lines` (message lines, as Complain makes them) on standard error
// at once, the progress line erased first; under SetQuiet(true) without
// the warnings among them.
void WriteMessages(const std::string& lines);

// The system's text for errno value `error` (EIO's for 0).
const char* Reason(int error);

// Makes `progress` the run's progress line that messages erase first.
// nullptr erases the line shown, if there is one, and shows none.
void ShowRunProgress(ProgressDisplay* progress);

// Draws `counts` on the run's progress line, unless none is shown or a
// message is being written at this moment (the next update draws it).
void UpdateRunProgress(const RunCounts& counts);

// The work of one file failed (`failure`: reading the source, writing the
// destination, a bad trailer or else the cipher work).
void ComplainOfFailure(const Failure& failure, bool encrypting, const std::string& source_name,
                       const std::string& destination_name);

// The work of one file ran out of memory: "cannot VERB NAME: out of
// memory" (`verb`: "encrypt", "decrypt", "rekey").
void ComplainOfMemory(const char* verb, const std::string& source_name);

// Committing the finished destination failed (commit.ok() is false).
void ComplainOfCommit(const CommitResult& commit, const std::string& destination_name);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_REPORT_H
