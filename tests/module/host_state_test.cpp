// The library inside a host that does not look after it: standard error a
// pipe nobody reads, a file size limit, signals the host has blocked or
// left pending, a relative load followed by a change of directory. Each
// case runs in a child process of its own, so that a call that kills its
// host, or a host state a case sets up, ends with that child.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "module/library_test_support.h"
#include "quorvel.h"

namespace quorvel::test {
namespace {

using Function = QuorvelResult (*)(const char*, const char*, std::uint32_t);

constexpr const char* kWriteFailure = "Sorry,write privateencBuf.txt failure!\n";

// Points standard error at a pipe whose read end is closed: a write there
// fails with EPIPE and raises SIGPIPE.
void BreakStandardError() {
  int broken[2];
  if (pipe(broken) != 0) throw std::runtime_error("pipe failed");
  close(broken[0]);
  dup2(broken[1], STDERR_FILENO);
  close(broken[1]);
}

bool IsPending(int signal) {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, signal) == 1;
}

bool IsBlocked(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

class HostStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileText(dir_ / "key", kKeyFileText);
    plain_ = PatternBytes<Bytes>(100000, 9);
    WriteFileBytes(dir_ / "plain", plain_);
  }

  ScratchDir dir_{"host-state"};
  KeyFileSetting key_{dir_ / "key"};
  std::vector<std::uint8_t> plain_;
};

// --- Signals of the library's own writes ---------------------------------------

struct FailingCall {
  const char* name;
  Function function;
  const char* source;  // in the test's folder
  bool bad_key;        // with a key file that holds no key
};

const FailingCall kFailingCalls[] = {
    {"EncryptMissingSource", &QuorvelEncrypt, "missing", false},
    {"DecryptMissingSource", &QuorvelDecrypt, "missing", false},
    {"DecryptAFolder", &QuorvelDecrypt, ".", false},
    {"BadKeyFile", &QuorvelEncrypt, "plain", true},
};

TEST_F(HostStateTest, AFailureShownOnABrokenStandardErrorReturnsZero) {
  WriteFileText(dir_ / "bad.key", "not a key\n");
  for (const FailingCall& call : kFailingCalls) {
    SCOPED_TRACE(call.name);
    const std::string source = dir_ / call.source;
    const std::string destination = dir_ / "out";
    const std::string bad_key = dir_ / "bad.key";
    const ChildEnd end = RunInChild([&](int) {
      signal(SIGPIPE, SIG_DFL);
      if (call.bad_key) setenv("QUORVEL_KEY_FILE", bad_key.c_str(), 1);
      BreakStandardError();
      const int result = call.function(source.c_str(), destination.c_str(), 0);
      return std::to_string(result) + (IsPending(SIGPIPE) ? " pending" : "");
    });
    EXPECT_TRUE(end.exited) << "killed by signal " << end.signal << " (" << strsignal(end.signal)
                            << ")";
    EXPECT_EQ(end.message, "0");
  }
}

// A write past the file size limit fails with the write-failure text; the
// SIGXFSZ it raises does not reach the host.
TEST_F(HostStateTest, AWritePastTheFileSizeLimitFailsWithTheWriteText) {
  for (const Function function : {&QuorvelEncrypt, &QuorvelDecrypt}) {
    const bool encrypting = function == &QuorvelEncrypt;
    SCOPED_TRACE(encrypting ? "encrypt" : "decrypt");
    const std::string source = dir_ / (encrypting ? "plain" : "cipher");
    if (!encrypting) WriteFileBytes(source, ExpectedEncryption(plain_, kKey));
    const std::string destination = dir_ / "limited";
    const ChildEnd end = RunInChild([&](int channel) {
      signal(SIGXFSZ, SIG_DFL);
      dup2(channel, STDERR_FILENO);
      const rlimit limit{8192, 8192};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
      const int result = function(source.c_str(), destination.c_str(), 0);
      return std::string(1, '\0') + std::to_string(result) + (IsPending(SIGXFSZ) ? " pending" : "");
    });
    EXPECT_TRUE(end.exited) << "killed by signal " << end.signal << " (" << strsignal(end.signal)
                            << ")";
    EXPECT_EQ(end.message, Reported(kWriteFailure) + std::string(1, '\0') + "0");
  }
}

// A destination FIFO whose reader goes away: the call's next write fails
// with the write-failure text, and the SIGPIPE it raises does not reach the
// host, whether the host had blocked SIGPIPE or not.
TEST_F(HostStateTest, ADestinationWhoseReaderGoesAwayFailsWithTheWriteText) {
  WriteFileBytes(dir_ / "big", PatternBytes<Bytes>(1024 * 1024, 10));
  const std::string source = dir_ / "big";
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool host_blocks : {false, true}) {
    SCOPED_TRACE(host_blocks ? "the host blocks SIGPIPE" : "SIGPIPE not blocked");
    const ChildEnd end = RunInChild([&](int channel) {
      signal(SIGPIPE, SIG_DFL);
      if (host_blocks) {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      }
      dup2(channel, STDERR_FILENO);
      // A reader for the call's open, gone as soon as the call has opened
      // the FIFO: the writes that do not fit in the pipe fail.
      const int holder = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      if (holder < 0) return std::string("cannot open the FIFO");
      std::thread reader([&] {
        const int end_of_pipe = open(fifo.c_str(), O_RDONLY);  // waits for the call's open
        close(holder);
        if (end_of_pipe >= 0) close(end_of_pipe);
      });
      const int result = QuorvelEncrypt(source.c_str(), fifo.c_str(), 0);
      reader.join();
      return std::string(1, '\0') + std::to_string(result) +
             (IsPending(SIGPIPE) ? " pending" : "") + (IsBlocked(SIGPIPE) ? " blocked" : "");
    });
    EXPECT_TRUE(end.exited) << "killed by signal " << end.signal << " (" << strsignal(end.signal)
                            << ")";
    EXPECT_EQ(end.message, Reported(kWriteFailure) + std::string(1, '\0') + "0" +
                               (host_blocks ? " blocked" : ""));
  }
}

int handled_signals = 0;
void CountSignal(int) { ++handled_signals; }

struct SignalState {
  std::vector<struct sigaction> actions;
  sigset_t mask;
};

SignalState TakeSignalState() {
  SignalState state;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigaction(signal, nullptr, &action);
    state.actions.push_back(action);
  }
  pthread_sigmask(SIG_SETMASK, nullptr, &state.mask);
  return state;
}

// The differences between two signal states, as text ("" when the same).
std::string Differences(const SignalState& before, const SignalState& after) {
  std::string differences;
  for (int signal = 1; signal < NSIG; ++signal) {
    const struct sigaction& a = before.actions[signal - 1];
    const struct sigaction& b = after.actions[signal - 1];
    if (a.sa_handler != b.sa_handler || a.sa_flags != b.sa_flags) {
      differences += " action of " + std::to_string(signal);
    }
    if (sigismember(&before.mask, signal) != sigismember(&after.mask, signal)) {
      differences += " mask bit of " + std::to_string(signal);
    }
  }
  return differences;
}

// Whatever the host has set up stays as it is: dispositions, the thread's
// mask; and a handler the host installed for SIGPIPE or SIGXFSZ never sees
// a signal the library's own writes raised.
TEST_F(HostStateTest, DispositionsAndTheMaskStayAsTheHostSetThem) {
  const std::string source = dir_ / "plain";
  const std::string missing = dir_ / "missing";
  const std::string destination = dir_ / "out";
  struct Host {
    const char* name;
    void (*set_up)();
  };
  const Host hosts[] = {
      {"DefaultActions", [] {}},
      {"CountingHandlers",
       [] {
         struct sigaction action;
         std::memset(&action, 0, sizeof action);
         action.sa_handler = &CountSignal;
         sigaction(SIGPIPE, &action, nullptr);
         sigaction(SIGXFSZ, &action, nullptr);
       }},
      {"IgnoredAndOthersBlocked",
       [] {
         signal(SIGPIPE, SIG_IGN);
         signal(SIGXFSZ, SIG_IGN);
         sigset_t others;
         sigemptyset(&others);
         sigaddset(&others, SIGUSR1);
         sigaddset(&others, SIGALRM);
         pthread_sigmask(SIG_BLOCK, &others, nullptr);
       }},
      {"BothBlocked",
       [] {
         sigset_t both;
         sigemptyset(&both);
         sigaddset(&both, SIGPIPE);
         sigaddset(&both, SIGXFSZ);
         pthread_sigmask(SIG_BLOCK, &both, nullptr);
       }},
  };
  for (const Host& host : hosts) {
    SCOPED_TRACE(host.name);
    const ChildEnd end = RunInChild([&](int) {
      host.set_up();
      const SignalState before = TakeSignalState();
      std::string results;
      // A success, a failure shown on a broken standard error, a write past
      // the file size limit.
      results += std::to_string(QuorvelEncrypt(source.c_str(), destination.c_str(), 0));
      BreakStandardError();
      results += std::to_string(QuorvelEncrypt(missing.c_str(), destination.c_str(), 0));
      const rlimit limit{8192, 8192};
      setrlimit(RLIMIT_FSIZE, &limit);
      results += std::to_string(QuorvelEncrypt(source.c_str(), destination.c_str(), 0));
      const SignalState after = TakeSignalState();
      return results + Differences(before, after) + " handled " + std::to_string(handled_signals) +
             (IsPending(SIGPIPE) ? " SIGPIPE pending" : "") +
             (IsPending(SIGXFSZ) ? " SIGXFSZ pending" : "");
    });
    EXPECT_TRUE(end.exited) << "killed by signal " << end.signal << " (" << strsignal(end.signal)
                            << ")";
    EXPECT_EQ(end.message, "100 handled 0");
  }
}

// A signal that was pending before the call is the host's: it stays
// pending. One that the call's own write raised is consumed.
TEST_F(HostStateTest, OnlyTheSignalsOfTheCallsOwnWritesAreConsumed) {
  const std::string missing = dir_ / "missing";
  const std::string destination = dir_ / "out";
  struct Case {
    const char* name;
    bool pending_before;
    bool thread_directed;  // raised for the thread (else for the process)
    const char* expected;
  };
  const Case cases[] = {
      {"NothingPendingBefore", false, true, "0 blocked"},
      {"PendingForTheThread", true, true, "0 blocked pending"},
      {"PendingForTheProcess", true, false, "0 blocked pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildEnd end = RunInChild([&](int) {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      if (c.pending_before) {
        if (c.thread_directed) {
          pthread_kill(pthread_self(), SIGPIPE);
        } else {
          kill(getpid(), SIGPIPE);
        }
      }
      BreakStandardError();
      const int result = QuorvelEncrypt(missing.c_str(), destination.c_str(), 0);
      return std::to_string(result) + (IsBlocked(SIGPIPE) ? " blocked" : "") +
             (IsPending(SIGPIPE) ? " pending" : "");
    });
    EXPECT_TRUE(end.exited) << "killed by signal " << end.signal;
    EXPECT_EQ(end.message, c.expected);
  }
}

// --- A relative load ----------------------------------------------------------

// Loaded as "./libquorvel.so.1", the library keeps the folder it was loaded
// from: a later change of directory to a folder with another key file does
// not change the key.
TEST_F(HostStateTest, ARelativeLoadKeepsTheKeyBesideTheLibrary) {
  if (FileExists("/etc/quorvel/libquorvel.key")) GTEST_SKIP() << "this machine has a default key";
  ScratchDir library_dir("host-state-library");
  ScratchDir elsewhere("host-state-elsewhere");
  std::filesystem::copy_file(QUORVEL_LIBRARY_FILE, library_dir / "libquorvel.so.1");
  WriteFileText(library_dir / "libquorvel.key", kKeyFileText);
  WriteFileText(elsewhere / "libquorvel.key", "00112233445566778899aabbccddeeff\n");
  const std::string canonical_library_dir = std::filesystem::canonical(library_dir.path()).string();
  const std::string source = dir_ / "plain";
  const std::string destination = dir_ / "out";

  for (const bool with_key : {true, false}) {
    SCOPED_TRACE(with_key ? "key beside the library" : "no key beside the library");
    if (!with_key) std::filesystem::remove(library_dir / "libquorvel.key");
    std::filesystem::remove(destination);
    const ChildEnd end = RunInChild([&](int channel) {
      unsetenv("QUORVEL_KEY_FILE");
      dup2(channel, STDERR_FILENO);
      if (chdir(library_dir.path().c_str()) != 0) return std::string("chdir failed");
      void* library = dlopen("./libquorvel.so.1", RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) return std::string("dlopen failed: ") + dlerror();
      const auto encrypt = reinterpret_cast<Function>(dlsym(library, "QuorvelEncrypt"));
      if (encrypt == nullptr || encrypt == &QuorvelEncrypt) return std::string("not loaded apart");
      if (chdir(elsewhere.path().c_str()) != 0) return std::string("chdir failed");
      const int result = encrypt(source.c_str(), destination.c_str(), 0);
      return std::string(1, '\0') + std::to_string(result);
    });
    ASSERT_TRUE(end.exited) << "killed by signal " << end.signal;
    if (with_key) {
      EXPECT_EQ(end.message, Reported("Note,key file " + canonical_library_dir +
                                      "/libquorvel.key beside the library was read: move it to "
                                      "/etc/quorvel/libquorvel.key!\n") +
                                 std::string(1, '\0') + "1");
      EXPECT_EQ(ReadFileBytes(destination), ExpectedEncryption(plain_, kKey))
          << "not encrypted under the key beside the library";
    } else {
      const std::string expected_start =
          Reported("Sorry,cannot open key file /etc/quorvel/libquorvel.key (the default");
      EXPECT_EQ(end.message.rfind(expected_start, 0), 0u) << end.message;
      EXPECT_EQ(end.message.substr(end.message.size() - 2), std::string(1, '\0') + "0");
      EXPECT_FALSE(FileExists(destination));
    }
  }
}

}  // namespace
}  // namespace quorvel::test
