// What a run of many files plans for each name it is given: the output's
// name, or why the name is skipped, passed over or failed.
#include <gtest/gtest.h>

#include <string>

#include "output_names.h"

namespace quorvel::cli {
namespace {

// Checks the planning of output names purely on values: the tests create no files, and build a
// command line and a found entry in memory. One table drives MakePlan through the three modes,
// with and without an output folder, and compares the whole resulting plan. A second table varies
// how many leading folders are taken off a path under that folder. The last test covers HasDotDot,
// the path check, on its own. The cases are independent, since a new CommandLine is built for each
// row.
struct PlanCase {
  const char* what;
  Mode mode;
  const char* output_dir;  // nullptr: no -o
  // Braces give kind, path, a flag and an error text. The flag is true for names met below a
  // folder: without the suffix, typed 'b.txt' fails under decrypt, but found 'd/b.txt' is only
  // passed over.
  Found found;
  Plan::Kind kind;
  const char* destination;  // Work
  // Compared in full, so a change to MakePlan's wording must be made in this table too.
  const char* message;      // Skip, PassOver, Fail
};

// clang-format off
const PlanCase kPlanCases[] = {
    {"encrypt adds the suffix", Mode::Encrypt, nullptr, {Found::File, "a/b.txt", false, {}},
     Plan::Work, "a/b.txt.qv", ""},
    {"decrypt takes it off", Mode::Decrypt, nullptr, {Found::File, "a/b.txt.qv", false, {}},
     Plan::Work, "a/b.txt", ""},
    {"rekey writes the file itself", Mode::Rekey, "out", {Found::File, "a/b.qv", false, {}},
     Plan::Work, "a/b.qv", ""},
    {"encrypt leaves a name with the suffix alone", Mode::Encrypt, nullptr,
     {Found::File, "b.qv", false, {}}, Plan::Skip, "",
     "warning: 'b.qv' already ends in '.qv': left alone"},
    {"decrypt refuses a typed name without the suffix", Mode::Decrypt, nullptr,
     {Found::File, "b.txt", false, {}}, Plan::Fail, "",
     "cannot decrypt 'b.txt': its name does not end in '.qv'"},
    {"decrypt passes over such a name found below a folder", Mode::Decrypt, nullptr,
     {Found::File, "d/b.txt", true, {}}, Plan::PassOver, "",
     "'d/b.txt' does not end in '.qv': passed over"},
    {"decrypt refuses a name that is only the suffix", Mode::Decrypt, nullptr,
     {Found::File, "d/.qv", false, {}}, Plan::Fail, "",
     "cannot decrypt 'd/.qv': its name is only the suffix '.qv'"},
    {"the suffix inside a folder's name is not enough", Mode::Decrypt, nullptr,
     {Found::File, "x.qv/b", false, {}}, Plan::Fail, "",
     "cannot decrypt 'x.qv/b': its name does not end in '.qv'"},
    {"a link is passed over", Mode::Encrypt, nullptr, {Found::Link, "l", false, {}}, Plan::PassOver, "",
     "'l' is a symbolic link: not followed"},
    {"another kind of file is skipped", Mode::Encrypt, nullptr, {Found::Other, "fifo", false, {}},
     Plan::Skip, "", "warning: 'fifo' is not a regular file: skipped"},
    {"an error fails with its message", Mode::Encrypt, nullptr,
     {Found::Error, "d", true, "cannot read folder 'd': denied"}, Plan::Fail, "",
     "cannot read folder 'd': denied"},
    {"under -o the relative path is kept", Mode::Encrypt, "out", {Found::File, "a/b", false, {}},
     Plan::Work, "out/a/b.qv", ""},
    {"an output folder ending in a slash gets no second one", Mode::Decrypt, "out/",
     {Found::File, "a/b.qv", false, {}}, Plan::Work, "out/a/b", ""},
    {"under -o an absolute path loses its leading slashes", Mode::Encrypt, "out",
     {Found::File, "//etc/x", false, {}}, Plan::Work, "out/etc/x.qv", ""},
    {"under -o a ./ on the way is dropped", Mode::Decrypt, "out",
     {Found::File, "./a/b.qv", false, {}}, Plan::Work, "out/a/b", ""},
    {"under -o a path with .. fails", Mode::Encrypt, "out", {Found::File, "a/../../x", false, {}},
     Plan::Fail, "",
     "cannot write 'a/../../x' under the output folder 'out': its path is outside it ('..')"},
    {"a name merely starting with .. is inside", Mode::Encrypt, "out", {Found::File, "..x/y", false, {}},
     Plan::Work, "out/..x/y.qv", ""},
};
// clang-format on

TEST(MakePlan, DecidesEachNameAndItsOutput) {
  for (const PlanCase& c : kPlanCases) {
    // The rows share the same expectations below, so this text is what tells which row failed.
    SCOPED_TRACE(c.what);
    CommandLine command;
    command.mode = c.mode;
    command.suffix = ".qv";
    // Rows without -o keep the CommandLine's default; a null pointer is never assigned.
    if (c.output_dir != nullptr) {
      command.output_dir = c.output_dir;
    }
    const Plan plan = MakePlan(command, c.found);
    EXPECT_EQ(plan.kind, c.kind);
    // Checked for each kind: a plan that is not Work must leave the destination empty, and a Work
    // plan must leave the message empty.
    EXPECT_EQ(plan.destination, c.destination);
    EXPECT_EQ(plan.message, c.message);
  }
}

// --strip-components=N takes off the first N folders of the path under -o,
// "." and empty ones not counted; a path with fewer fails.
TEST(MakePlan, StripsLeadingComponentsUnderTheOutputFolder) {
  const struct {
    const char* path;
    // Only folders count, never the file name: 'vault/tree/a.qv' has two, so 2 leaves 'out/a' and
    // 3 fails. In './vault//tree/a.qv', 1 takes off 'vault', giving 'out/tree/a'.
    unsigned strip;
    const char* destination;  // nullptr: fails
  } cases[] = {
      {"vault/tree/a.qv", 1, "out/tree/a"},    {"vault/tree/a.qv", 2, "out/a"},
      {"vault/tree/a.qv", 3, nullptr},         {"/srv/vault/a.qv", 2, "out/a"},
      {"./vault//tree/a.qv", 1, "out/tree/a"}, {"a.qv", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.strip));
    CommandLine command;
    command.mode = Mode::Decrypt;
    command.suffix = ".qv";
    command.output_dir = "out";
    command.strip_components = c.strip;
    const Plan plan = MakePlan(command, Found{Found::File, c.path, false, {}});
    if (c.destination == nullptr) {
      EXPECT_EQ(plan.kind, Plan::Fail);
      // The message quotes the path as it was given, before any stripping or removal of the
      // suffix.
      EXPECT_EQ(plan.message, "cannot write '" + std::string(c.path) +
                                  "' under the output folder 'out': its path has fewer folders "
                                  "than --strip-components=" +
                                  std::to_string(c.strip) + " takes off");
    } else {
      // An unexpected failure prints the plan's own message, which says why the path was refused.
      EXPECT_EQ(plan.kind, Plan::Work) << plan.message;
      EXPECT_EQ(plan.destination, c.destination);
    }
  }
}

// A component is what stands between slashes or the ends of the path, and must be exactly two
// dots: 'a//../b' has one despite the empty part before it, while '...', '..a' and 'b..' do not
// count.
TEST(HasDotDot, FindsOnlyAWholeComponent) {
  const struct {
    const char* path;
    bool has;
  } cases[] = {
      {"..", true},      {"../a", true}, {"a/..", true},   {"a/../b", true},
      {"a//../b", true}, {"...", false}, {"..a/b", false}, {"a/b..", false},
      {"", false},       {"a/.", false}, {"/", false},     {"a/.../b", false},
  };
  for (const auto& c : cases) {
    // A failed expectation doesn't end the loop, so one run reports every path that is judged
    // wrongly.
    EXPECT_EQ(HasDotDot(c.path), c.has) << c.path;
  }
}

}  // namespace
}  // namespace quorvel::cli
