// The command's destinations: replaced only with --force, never the source or
// the key file, devices and pipes written in place, write failures, a folder
// swapped during the run.
#include "cli/quorvel_command_test.h"

namespace quorvel::test {
namespace {

TEST_F(QuorvelCommand, ExistingDestinationIsReplacedOnlyWithForce) {
  // Decrypt takes it too: 8k + 1 bytes, the last a trailer digit (and no
  // key fits it: decrypt is told not to check).
  const std::string plain = "new content: 8k + 1 bytes, last a digit 1";
  WriteFile(dir_ / "plain", plain);
  for (const char* mode : {"encrypt", "decrypt"}) {
    SCOPED_TRACE(mode);
    const char* check = std::string(mode) == "decrypt" ? "--no-key-check" : "-q";
    WriteFile(dir_ / "out", "precious old content");
    const RunResult refused = Quorvel({mode, check, "-k", key_, dir_ / "plain", dir_ / "out"});
    EXPECT_EQ(refused.exit_code, 1);
    const std::string out = dir_ / "out";
    ExpectOneMessage(refused, "'" + out + "' already exists; use --force");
    EXPECT_EQ(ReadFile(dir_ / "out"), "precious old content");

    for (const char* force : {"-f", "--force"}) {
      WriteFile(dir_ / "out", "precious old content");
      const RunResult forced =
          Quorvel({mode, check, force, "-k", key_, dir_ / "plain", dir_ / "out"});
      EXPECT_EQ(forced.exit_code, 0) << forced.err;
      EXPECT_NE(ReadFile(dir_ / "out"), "precious old content");
    }
    EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"out", "plain", "test.key"}));
  }
  // The forced result is the real encryption.
  ASSERT_EQ(Quorvel({"encrypt", "-f", "-k", key_, dir_ / "plain", dir_ / "out"}).exit_code, 0);
  EXPECT_EQ(ReadFile(dir_ / "out"), LibraryEncryption(plain));
}

// The files the command never writes over, even with --force: its own
// source and the key file. A row gives the file, the other names that lead
// to it (links, dots, a doubled slash), the sources the runs read, the
// refusals for a named destination and for standard output appending to it
// ("%s": the destination, or the file), and the checks of that file alone.
class NeverOverwrites;
struct ProtectedFile {
  const char* name;
  const char* file;
  std::vector<std::string> other_names;
  const char* plain_source;   // the FILE of `encrypt`
  const char* cipher_source;  // the FILE of `decrypt`
  const char* refusal;
  const char* output_mode;  // the run that writes to standard output
  const char* output_refusal;
  std::vector<std::string> names_after;
  void (NeverOverwrites::*prepare)();
  void (NeverOverwrites::*also)();
};
void PrintTo(const ProtectedFile& c, std::ostream* out) { *out << c.name; }

class NeverOverwrites : public QuorvelCommand, public testing::WithParamInterface<ProtectedFile> {
 public:
  // The source of the run, with two links to it and a folder to go through.
  void MakeSource() {
    WriteFile(dir_ / "source", PatternBytes(100, 5));
    ASSERT_EQ(link((dir_ / "source").c_str(), (dir_ / "hard").c_str()), 0);
    ASSERT_EQ(symlink("source", (dir_ / "soft").c_str()), 0);
    mkdir((dir_ / "sub").c_str(), 0700);
  }
  // The sources of both runs, and two links to the key file.
  void MakeKeyLinks() {
    WriteFile(dir_ / "plain", "plain words");
    WriteFile(dir_ / "enc", LibraryEncryption("plain words"));
    ASSERT_EQ(link(key_.c_str(), (dir_ / "hard.key").c_str()), 0);
    ASSERT_EQ(symlink("test.key", (dir_ / "soft.key").c_str()), 0);
  }

  // The source on standard input, a link to it the destination file.
  void SourceOnStandardInput() {
    const int from = open((dir_ / "source").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    RunOptions from_source;
    from_source.stdin_fd = from;
    const RunResult piped = Quorvel({"encrypt", "-f", "-k", key_, "-", dir_ / "hard"}, from_source);
    close(from);
    EXPECT_EQ(piped.exit_code, 1);
    ExpectOneMessage(piped, "refusing to overwrite the source");
  }
  void LoopsAndTheKeyOfTheEnvironment() {
    // A symbolic link that loops is no way round --force.
    ASSERT_EQ(symlink("loop", (dir_ / "loop").c_str()), 0);
    const RunResult looping = Quorvel({"encrypt", "-k", key_, dir_ / "plain", dir_ / "loop"});
    EXPECT_EQ(looping.exit_code, 1);
    ExpectOneMessage(looping, "already exists; use --force");
    std::remove((dir_ / "loop").c_str());
    // The key named by the environment is as safe.
    RunOptions options;
    options.set_env = {"QUORVEL_KEY_FILE=" + key_};
    const RunResult from_env =
        RunProgram({kProgram, "encrypt", "-f", dir_ / "plain", dir_ / "hard.key"}, options);
    EXPECT_EQ(from_env.exit_code, 1);
    ExpectOneMessage(from_env, "refusing to overwrite the key file");
  }
};

TEST_P(NeverOverwrites, AnyNameOfItEvenWithForce) {
  const ProtectedFile& c = GetParam();
  (this->*c.prepare)();
  const std::string file = dir_ / c.file;
  const std::string content = ReadFile(file);
  std::vector<std::string> names{file};
  for (const std::string& name : c.other_names) names.push_back(dir_ / name);

  ExpectEveryDestinationRefused(dir_ / c.plain_source, dir_ / c.cipher_source, names, c.refusal,
                                file);
  // Standard output appending to it.
  const int append = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(append, 0);
  RunOptions to_file;
  to_file.stdout_fd = append;
  const std::string source =
      dir_ / (std::string(c.output_mode) == "encrypt" ? c.plain_source : c.cipher_source);
  const RunResult appended = Quorvel({c.output_mode, "-k", key_, source, "-"}, to_file);
  close(append);
  EXPECT_EQ(appended.exit_code, 1);
  ExpectOneMessage(appended, Filled(c.output_refusal, file));

  (this->*c.also)();
  EXPECT_TRUE(ReadFile(file) == content);
  EXPECT_EQ(dir_.Names(), c.names_after);
}

INSTANTIATE_TEST_SUITE_P(
    QuorvelCommand, NeverOverwrites,
    testing::Values(ProtectedFile{"ItsOwnSource",
                                  "source",
                                  {"hard", "soft", "sub/../source", "/source"},
                                  "source",
                                  "source",
                                  "refusing to overwrite the source",
                                  "encrypt",
                                  "standard output is the same file as '%s'",
                                  {"hard", "soft", "source", "sub", "test.key"},
                                  &NeverOverwrites::MakeSource,
                                  &NeverOverwrites::SourceOnStandardInput},
                    ProtectedFile{"TheKeyFile",
                                  "test.key",
                                  {"hard.key", "soft.key"},
                                  "plain",
                                  "enc",
                                  "refusing to overwrite the key file: '%s'",
                                  "decrypt",
                                  "refusing to overwrite the key file: standard output",
                                  {"enc", "hard.key", "plain", "soft.key", "test.key"},
                                  &NeverOverwrites::MakeKeyLinks,
                                  &NeverOverwrites::LoopsAndTheKeyOfTheEnvironment}),
    [](const testing::TestParamInfo<ProtectedFile>& info) { return std::string(info.param.name); });

// A destination that exists and is no regular file (a device, a pipe) is
// written in place: never replaced by a file, and no --force needed.
TEST_F(QuorvelCommand, DevicesAndPipesAreWrittenInPlace) {
  WriteFile(dir_ / "plain", "to a device");
  const RunResult to_null = Quorvel({"encrypt", "-k", key_, dir_ / "plain", "/dev/null"});
  EXPECT_EQ(to_null.exit_code, 0) << to_null.err;
  struct stat status;
  ASSERT_EQ(stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode)) << "/dev/null was replaced";
  for (const std::string& name : {std::string("/dev"), dir_.path()}) {
    for (const std::string& left : ScratchDir::NamesIn(name)) {
      EXPECT_EQ(left.rfind(".quorvel-", 0), std::string::npos) << name << "/" << left;
    }
  }

  // /dev/stdout names the pipe the test reads.
  WriteFile(dir_ / "enc", LibraryEncryption("to a pipe by name"));
  const RunResult to_pipe = Quorvel({"decrypt", "-k", key_, dir_ / "enc", "/dev/stdout"});
  EXPECT_EQ(to_pipe.exit_code, 0) << to_pipe.err;
  EXPECT_EQ(to_pipe.out, "to a pipe by name");

  // A terminal by name gets no cipher text either.
  Terminal terminal;
  ASSERT_GE(terminal.slave, 0) << "no pseudo-terminal";
  const std::string terminal_name = ptsname(terminal.master);
  const RunResult to_terminal = Quorvel({"encrypt", "-k", key_, dir_ / "plain", terminal_name});
  EXPECT_EQ(to_terminal.exit_code, 1);
  ExpectOneMessage(to_terminal,
                   "refusing to write cipher text to a terminal ('" + terminal_name + "')");
  EXPECT_EQ(terminal.Drain(), "");
}

TEST_F(QuorvelCommand, WriteFailuresAreReportedAndLeaveNothing) {
  WriteFile(dir_ / "plain", PatternBytes(100001, 9));  // 8k + 1, decrypt takes it
  // A full device on standard output.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  RunOptions to_full;
  to_full.stdout_fd = full;
  const RunResult stdout_full = Quorvel({"encrypt", "-k", key_, dir_ / "plain", "-"}, to_full);
  close(full);
  EXPECT_EQ(stdout_full.exit_code, 1);
  EXPECT_EQ(stdout_full.err, "quorvel: cannot write standard output: No space left on device\n");

  // A file that may not grow past 4 KiB: the destination is never created
  // and the temporary file is removed.
  // At 64 KiB a write starts exactly at the limit: SIGXFSZ, unless ignored.
  for (const char* mode : {"encrypt", "decrypt"}) {
    for (long limit : {4096L, 65536L}) {
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(limit));
      RunOptions limited;
      limited.file_size_limit = limit;
      const RunResult result = Quorvel({mode, "-k", key_, dir_ / "plain", dir_ / "out"}, limited);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.signal_number, 0);
      EXPECT_EQ(result.err, "quorvel: cannot write '" + (dir_ / "out") + "': File too large\n");
      EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"plain", "test.key"}));
    }
  }
}

// The destination's folder is renamed and another put in its place during
// the run: the temporary file stays in the folder that was opened, and is
// removed from it or lands there, never in the new one.
TEST_F(QuorvelCommand, DestinationFolderSwappedDuringTheRun) {
  for (bool completes : {false, true}) {
    SCOPED_TRACE(completes ? "run completes" : "run stopped");
    const std::string folder = dir_ / "d";
    const std::string moved = dir_ / "d.old";
    const std::string elsewhere = dir_ / "elsewhere";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    SlowRun run({kProgram, "encrypt", "-q", "-k", key_, "-", folder + "/out"}, folder, 0);
    ASSERT_TRUE(run.temporary_file_appeared());
    ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink("elsewhere", folder.c_str()), 0);
    run.Feed(PatternBytes(5000, 13));
    if (completes) {
      const RunResult result = run.Finish();
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(ScratchDir::NamesIn(moved), std::vector<std::string>{"out"});
      EXPECT_TRUE(ReadFile(moved + "/out") == LibraryEncryption(run.fed()));
    } else {
      const RunResult result = run.Interrupt(SIGTERM);
      EXPECT_EQ(result.signal_number, SIGTERM);
      EXPECT_EQ(ScratchDir::NamesIn(moved), std::vector<std::string>{});
    }
    EXPECT_EQ(ScratchDir::NamesIn(elsewhere), std::vector<std::string>{});
    std::filesystem::remove_all(moved);
    std::filesystem::remove_all(elsewhere);
    std::remove(folder.c_str());
  }
}

}  // namespace
}  // namespace quorvel::test
