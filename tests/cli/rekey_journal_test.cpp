// The rekey journal: the job's name from the keys, the state folder, the
// journal's refusals, and a model rekey (a rewrite that prepends a mark, so
// a file rewritten twice shows it) interrupted by SIGKILL at every step of
// every file and at random moments, then run again to the end.
#include "rekey_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "des/des.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"

namespace quorvel::cli {
namespace {

const std::uint8_t kOld[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const std::uint8_t kNew[16] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1,
                               0x0e, 0x1c, 0x2a, 0x38, 0x46, 0x54, 0x62, 0x70};
const std::uint8_t kOther[16] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                                 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f};

RekeyJob Job(const std::uint8_t* old_key, const std::uint8_t* new_key) {
  RekeyJob job;
  EXPECT_TRUE(MakeRekeyJob(old_key, new_key, &job));
  return job;
}

TEST(RekeyJob, SameKeyRefusedParityBitsAside) {
  RekeyJob job;
  EXPECT_FALSE(MakeRekeyJob(kOld, kOld, &job));
  std::uint8_t parity_only[16];
  for (int i = 0; i < 16; ++i) parity_only[i] = kOld[i] ^ 0x01;
  EXPECT_FALSE(MakeRekeyJob(kOld, parity_only, &job));
  std::uint8_t one_bit[16];
  std::copy(kOld, kOld + 16, one_bit);
  one_bit[15] ^= 0x02;
  EXPECT_TRUE(MakeRekeyJob(kOld, one_bit, &job));
}

TEST(RekeyJob, NameIsTheCheckValuesInOrderAndHoldsNoKeyDigits) {
  std::uint8_t zero[8] = {};
  TripleDesEncryptBlock(zero, kOld, kOld + 8);
  const std::string old_check = test::ToHex(zero, 4);
  std::uint8_t zero_new[8] = {};
  TripleDesEncryptBlock(zero_new, kNew, kNew + 8);
  const std::string new_check = test::ToHex(zero_new, 4);

  const std::string name = Job(kOld, kNew).JournalName();
  EXPECT_EQ(name, "rekey-" + old_check + "-" + new_check + ".journal");
  EXPECT_NE(name, Job(kNew, kOld).JournalName());
  for (const std::uint8_t* key : {kOld, kNew}) {
    for (int at = 0; at + 2 <= 16; ++at) {
      EXPECT_EQ(name.find(test::ToHex(key + at, 2)), std::string::npos) << at;
    }
  }
}

TEST(RunClaims, EachIdentityOnce) {
  RunClaims claims;
  EXPECT_TRUE(claims.Claim(1, 10));
  EXPECT_TRUE(claims.Claim(2, 10));
  EXPECT_TRUE(claims.Claim(1, 11));
  EXPECT_FALSE(claims.Claim(1, 10));
}

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() {
    EXPECT_EQ(mkdir((scratch_ / "state").c_str(), 0700), 0);
    EXPECT_EQ(mkdir((scratch_ / "files").c_str(), 0700), 0);
    state_ = open((scratch_ / "state").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    files_ = open((scratch_ / "files").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~JournalTest() override {
    close(state_);
    close(files_);
  }
  std::string JournalPath(const RekeyJob& job) const { return InState(job.JournalName()); }

  // Paths built by appending (GCC 12 warns falsely on "literal" + string).
  std::string InFiles(const std::string& name) const { return (scratch_ / "files/").append(name); }
  std::string InState(const std::string& name) const { return (scratch_ / "state/").append(name); }
  static std::string Quoted(const std::string& name) {
    return std::string(1, '\'').append(name).append(1, '\'');
  }
  static std::string Marked(std::size_t length, char fill) {
    return std::string(1, 'N').append(length, fill);
  }

  std::unique_ptr<RekeyJournal> OpenJournal(const RekeyJob& job, std::string* refusal = nullptr) {
    JournalError error;
    std::unique_ptr<RekeyJournal> journal = RekeyJournal::Open(state_, job, &error);
    if (refusal != nullptr) *refusal = error.message;
    return journal;
  }

  // The model of a rekey over `names` in the files folder: each FILE not
  // done gets "N" put before its bytes, in a temporary file given the
  // FILE's times and fsynced, then committed. `stop` (file, step) ends the
  // process with SIGKILL there; step -1 is before Commit. Returns true when
  // the run completed and removed its journal.
  bool RunModel(const std::vector<std::string>& names, std::optional<std::pair<int, int>> stop) {
    JournalError error;
    std::unique_ptr<RekeyJournal> journal = RekeyJournal::Open(state_, Job(kOld, kNew), &error);
    if (!journal) {
      ADD_FAILURE() << error.message;
      return false;
    }
    RunClaims claims;
    struct Stop {
      int file;
      int step;
      int current;
    } where{stop ? stop->first : -2, stop ? stop->second : -2, -1};
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
      where.current = i;
      const char* name = names[i].c_str();
      const int source = openat(files_, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (source < 0) return false;
      struct stat status {};
      fstat(source, &status);
      if (!claims.Claim(status.st_dev, status.st_ino) ||
          journal->Done(RecordedIdentity::Of(status))) {
        close(source);
        continue;
      }
      std::string content(static_cast<std::size_t>(status.st_size), '\0');
      if (pread(source, content.data(), content.size(), 0) != status.st_size) return false;
      close(source);
      const std::string temporary = std::string(".").append(names[i]).append(".tmp");
      unlinkat(files_, temporary.c_str(), 0);  // what a killed run left
      const int output = openat(files_, temporary.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (output < 0) return false;
      const std::string rewritten = "N" + content;
      if (write(output, rewritten.data(), rewritten.size()) !=
          static_cast<ssize_t>(rewritten.size())) {
        return false;
      }
      const timespec times[2] = {status.st_atim, status.st_mtim};
      futimens(output, times);
      fsync(output);
      if (where.file == i && where.step == -1) raise(SIGKILL);
      const bool committed = journal->Commit(
          output, files_, temporary.c_str(), name, &error,
          [](JournalStep step, void* context) {
            const Stop& at = *static_cast<const Stop*>(context);
            if (at.file == at.current && at.step == static_cast<int>(step)) raise(SIGKILL);
          },
          &where);
      close(output);
      if (!committed) {
        ADD_FAILURE() << error.message;
        return false;
      }
    }
    return journal->Complete(&error);
  }

  // Files of mixed lengths, a quarter of them multiples of 8.
  std::vector<std::string> MakeFiles(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      const std::string name = std::string("f").append(std::to_string(i));
      const std::size_t length = i % 4 == 0 ? 8 * (i + 1) : 3 * i + 1;
      test::WriteFileText(InFiles(name), std::string(length, 'a' + i % 26));
      names.push_back(name);
    }
    return names;
  }

  // Every FILE carries exactly one mark, and the journal says complete.
  void ExpectAllRewrittenOnce(const std::vector<std::string>& names) {
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
      const std::size_t length = i % 4 == 0 ? 8 * (i + 1) : 3 * i + 1;
      const auto bytes = test::ReadFileBytes(InFiles(names[i]));
      ASSERT_TRUE(bytes) << names[i];
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
                Marked(length, static_cast<char>('a' + i % 26)))
          << names[i];
    }
    auto journal = OpenJournal(Job(kOld, kNew));
    ASSERT_TRUE(journal);
    EXPECT_TRUE(journal->complete());
  }

  // Runs the model in a child stopped at `stop`; true when it was killed.
  bool KilledRun(const std::vector<std::string>& names, std::pair<int, int> stop) {
    const test::ChildEnd end = test::RunInChild([&](int) -> std::string {
      RunModel(names, stop);
      return "";
    });
    return !end.exited && end.signal == SIGKILL;
  }

  test::ScratchDir scratch_{"journal"};
  int state_ = -1;
  int files_ = -1;
};

TEST_F(JournalTest, CommittedIdentitiesStayDoneAfterReopeningAndAfterComplete) {
  const RekeyJob job = Job(kOld, kNew);
  auto journal = OpenJournal(job);
  ASSERT_TRUE(journal);
  EXPECT_FALSE(test::FileExists(JournalPath(job)));  // made at the first commit

  test::WriteFileText(scratch_ / "files/.t", "new content");
  test::WriteFileText(scratch_ / "files/f", "old content");
  const int temporary = openat(files_, ".t", O_RDONLY);
  struct stat written {};
  fstat(temporary, &written);
  JournalError error;
  ASSERT_TRUE(journal->Commit(temporary, files_, ".t", "f", &error)) << error.message;
  close(temporary);
  EXPECT_EQ(*test::ReadFileBytes(scratch_ / "files/f"),
            std::vector<std::uint8_t>({'n', 'e', 'w', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}));
  struct stat journal_status {};
  ASSERT_EQ(stat(JournalPath(job).c_str(), &journal_status), 0);
  EXPECT_EQ(journal_status.st_mode & 07777, 0600u);
  journal.reset();

  journal = OpenJournal(job);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->Done(RecordedIdentity::Of(written)));
  struct stat other = written;
  other.st_size += 1;
  EXPECT_FALSE(journal->Done(RecordedIdentity::Of(other)));
  other = written;
  other.st_mtim.tv_nsec ^= 1;
  EXPECT_FALSE(journal->Done(RecordedIdentity::Of(other)));
  // The other direction is another job; these keys' journal is not its own.
  std::string refusal;
  EXPECT_FALSE(OpenJournal(Job(kNew, kOld), &refusal));
  EXPECT_NE(refusal.find(job.JournalName()), std::string::npos) << refusal;

  EXPECT_FALSE(journal->complete());
  ASSERT_TRUE(journal->Complete(&error)) << error.message;
  EXPECT_TRUE(journal->complete());
  journal.reset();
  // Complete, it no longer stands in the way of the other direction, and a
  // repeat of the job still finds the FILE done.
  EXPECT_TRUE(OpenJournal(Job(kNew, kOld)));
  journal = OpenJournal(job);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->complete());
  EXPECT_TRUE(journal->Done(RecordedIdentity::Of(written)));
}

TEST_F(JournalTest, ARunRepeatedAfterItCompletedRewritesNothing) {
  const std::vector<std::string> names = MakeFiles(6);
  ASSERT_TRUE(RunModel(names, std::nullopt));
  ASSERT_TRUE(RunModel(names, std::nullopt));
  ExpectAllRewrittenOnce(names);
}

TEST_F(JournalTest, JournalsOfOtherJobsRefuseWhenTheyShareAKey) {
  struct Case {
    const std::uint8_t* old_key;
    const std::uint8_t* new_key;
    bool refuses;
  };
  for (const Case& c : {Case{kNew, kOld, true}, Case{kOld, kOther, true}, Case{kOther, kNew, true},
                        Case{kOther, kOld, true}, Case{kNew, kOther, true}}) {
    const std::string other = Job(c.old_key, c.new_key).JournalName();
    test::WriteFileText(InState(other), "");
    std::string refusal;
    EXPECT_EQ(OpenJournal(Job(kOld, kNew), &refusal) == nullptr, c.refuses) << other;
    EXPECT_NE(refusal.find(Quoted(other)), std::string::npos) << refusal;
    unlink((InState(other)).c_str());
  }
  // A completed journal sharing a key does not refuse.
  const std::string inverse = Job(kNew, kOld).JournalName();
  test::WriteFileText(InState(inverse), "1 2 3 4 5\ncomplete\n");
  EXPECT_TRUE(OpenJournal(Job(kOld, kNew)));
  // Unrelated keys: left alone.
  std::uint8_t third[16];
  for (int i = 0; i < 16; ++i) third[i] = static_cast<std::uint8_t>(0x80 + 2 * i);
  const std::string unrelated = Job(kOther, third).JournalName();
  test::WriteFileText(InState(unrelated), "anything");
  EXPECT_TRUE(OpenJournal(Job(kOld, kNew)));
  EXPECT_TRUE(test::FileExists(InState(unrelated)));
}

TEST_F(JournalTest, RefusesAJournalThatIsNotAPrivateFileOfItsJob) {
  const RekeyJob job = Job(kOld, kNew);
  const std::string path = JournalPath(job);
  const std::string header = "quorvel rekey journal 1 " + job.JournalName().substr(6, 8) + " " +
                             job.JournalName().substr(15, 8) + "\n";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"readable by others",
       [&] {
         test::WriteFileText(path, header);
         chmod(path.c_str(), 0644);
       }},
      {"a symbolic link",
       [&] {
         test::WriteFileText(scratch_ / "elsewhere", header);
         symlink((scratch_ / "elsewhere").c_str(), path.c_str());
       }},
      {"two links",
       [&] {
         test::WriteFileText(path, header);
         chmod(path.c_str(), 0600);
         link(path.c_str(), (scratch_ / "second").c_str());
       }},
      {"another job's header",
       [&] {
         test::WriteFileText(path, "quorvel rekey journal 1 00000000 11111111\n");
         chmod(path.c_str(), 0600);
       }},
      {"a damaged record",
       [&] {
         test::WriteFileText(path, header + "1 2 3 4 5\nnot a record\n");
         chmod(path.c_str(), 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    std::string refusal;
    EXPECT_FALSE(OpenJournal(job, &refusal));
    EXPECT_NE(refusal.find(Quoted(job.JournalName())), std::string::npos) << refusal;
    unlink(path.c_str());
    unlink((scratch_ / "second").c_str());
  }
}

// A write cut short: a header without its end is a journal never used; a
// record without its end is dropped, and the next record starts its own line.
TEST_F(JournalTest, WritesCutShortAreDroppedAndRepaired) {
  const RekeyJob job = Job(kOld, kNew);
  const std::string path = JournalPath(job);
  const std::string header = "quorvel rekey journal 1 " + job.JournalName().substr(6, 8) + " " +
                             job.JournalName().substr(15, 8) + "\n";
  for (const std::string& content : {header.substr(0, 10), header + "7 8 9 10 11\n12 13 1"}) {
    SCOPED_TRACE(content);
    test::WriteFileText(path, content);
    chmod(path.c_str(), 0600);
    auto journal = OpenJournal(job);
    ASSERT_TRUE(journal);
    const bool had_record = content.size() > header.size();
    EXPECT_EQ(journal->done_count(), had_record ? 1u : 0u);
    test::WriteFileText(scratch_ / "files/.t", "x");
    const int temporary = openat(files_, ".t", O_RDONLY);
    struct stat written {};
    fstat(temporary, &written);
    JournalError error;
    ASSERT_TRUE(journal->Commit(temporary, files_, ".t", "f", &error)) << error.message;
    close(temporary);
    journal.reset();
    journal = OpenJournal(job);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->done_count(), had_record ? 2u : 1u);
    EXPECT_TRUE(journal->Done(RecordedIdentity::Of(written)));
    if (had_record) {
      EXPECT_TRUE(journal->Done(RecordedIdentity{7, 8, 9, 10, 11}));
    }
    journal.reset();
    unlink(path.c_str());
  }
}

TEST_F(JournalTest, AFileNamedTwiceInARunIsRewrittenOnce) {
  const std::vector<std::string> names = MakeFiles(3);
  EXPECT_TRUE(RunModel({names[0], names[1], names[0], names[2], names[1]}, std::nullopt));
  ExpectAllRewrittenOnce(names);
}

// Killed at each step of each file (before the commit, record durable and
// no rename, rename done and the folder not synced, all synced), then run
// again: every FILE ends rewritten once. A power loss that undoes a rename
// leaves the state of the stop after the record.
TEST_F(JournalTest, KilledAtEveryStepOfEveryFileThenResumed) {
  constexpr int kFiles = 5;
  for (int file = 0; file < kFiles; ++file) {
    for (int step = -1; step <= static_cast<int>(JournalStep::FolderSynced); ++step) {
      SCOPED_TRACE("file " + std::to_string(file) + ", step " + std::to_string(step));
      for (const std::string& name : test::ScratchDir::NamesIn(scratch_ / "files")) {
        unlink((InFiles(name)).c_str());
      }
      const std::vector<std::string> names = MakeFiles(kFiles);
      ASSERT_TRUE(KilledRun(names, {file, step}));
      ASSERT_TRUE(RunModel(names, std::nullopt));
      ExpectAllRewrittenOnce(names);
    }
  }
}

// Killed again and again at random moments, each time resumed by the
// same run, until one completes.
TEST_F(JournalTest, KilledRepeatedlyAtRandomMomentsThenCompleted) {
  std::mt19937_64 random = test::SeededGenerator("rekey journal kills");
  const std::vector<std::string> names = MakeFiles(40);
  for (int kill = 0; kill < 20; ++kill) {
    const int file = static_cast<int>(random() % names.size());
    const int step = static_cast<int>(random() % 4) - 1;
    // A stop at a file already done does not happen: the run completes.
    if (!KilledRun(names, {file, step})) break;
  }
  ASSERT_TRUE(RunModel(names, std::nullopt));
  ExpectAllRewrittenOnce(names);
}

class StateFolder : public ::testing::Test {
 protected:
  test::ScratchDir scratch_{"state-folder"};
};

TEST_F(StateFolder, MadePrivateUnderXdgStateHomeOrHome) {
  JournalError error;
  const int under_xdg = OpenStateFolder(scratch_ / "xdg", scratch_ / "home", &error);
  // XDG_STATE_HOME itself must exist; what is below it is made.
  EXPECT_LT(under_xdg, 0);
  ASSERT_EQ(mkdir((scratch_ / "xdg").c_str(), 0755), 0);
  const int xdg = OpenStateFolder(scratch_ / "xdg", scratch_ / "home", &error);
  ASSERT_GE(xdg, 0) << error.message;
  close(xdg);
  struct stat status {};
  ASSERT_EQ(stat((scratch_ / "xdg/quorvel").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  ASSERT_EQ(mkdir((scratch_ / "home").c_str(), 0755), 0);
  for (const std::string& relative : {std::string(), std::string("relative/path")}) {
    const int home = OpenStateFolder(relative, scratch_ / "home", &error);
    ASSERT_GE(home, 0) << error.message;
    close(home);
  }
  ASSERT_EQ(stat((scratch_ / "home/.local/state/quorvel").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_LT(OpenStateFolder("", "", &error), 0);
  EXPECT_NE(error.message.find("HOME"), std::string::npos);
}

TEST_F(StateFolder, RefusesALinkOrAFolderOthersMayWrite) {
  ASSERT_EQ(mkdir((scratch_ / "open").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((scratch_ / "open/quorvel").c_str(), 0700), 0);
  ASSERT_EQ(chmod((scratch_ / "open/quorvel").c_str(), 0770), 0);
  JournalError error;
  EXPECT_LT(OpenStateFolder(scratch_ / "open", "", &error), 0);
  EXPECT_NE(
      error.message.find(std::string(1, '\'').append(scratch_ / "open/quorvel").append(1, '\'')),
      std::string::npos)
      << error.message;

  ASSERT_EQ(mkdir((scratch_ / "linked").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((scratch_ / "target").c_str(), 0700), 0);
  ASSERT_EQ(symlink((scratch_ / "target").c_str(), (scratch_ / "linked/quorvel").c_str()), 0);
  EXPECT_LT(OpenStateFolder(scratch_ / "linked", "", &error), 0);
  EXPECT_TRUE(error.system_error == ENOTDIR || error.system_error == ELOOP) << error.system_error;
}

}  // namespace
}  // namespace quorvel::cli
