// What a run of many files remembers of the files it has met, for the rules
// that keep one FILE from landing on another: the FILEs named so far (or
// counted ahead), the outputs committed so far, and the outputs of the
// FILEs still in the window. Memory stays bounded however long the list:
// each record of identities is exact up to kExactIdentities, then goes on
// in a fixed-size Bloom filter (kFilterBytes), which may answer yes for an
// identity it never saw (about 1 in 1,700 at 4 million names), never no for
// one it did. The window's part is exact: it holds only the files in
// flight. Safe on any thread.
#ifndef QUORVEL_CLI_RUN_FILES_H
#define QUORVEL_CLI_RUN_FILES_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"

namespace quorvel::cli {

// A set of file identities that is exact while it is small and a Bloom
// filter past that: MayContain is true for every identity added, and past
// kExactIdentities also (rarely) for one never added.
class IdentityRecord {
 public:
  static constexpr std::size_t kExactIdentities = 1 << 15;
  static constexpr std::size_t kFilterBytes = 8 << 20;
  static constexpr unsigned kHashes = 8;

  void Add(const platform::FileIdentity& identity);
  bool MayContain(const platform::FileIdentity& identity) const;
  // True once the record is a filter: a yes is then only a "may be".
  bool inexact() const { return !filter_.empty(); }
  // The bytes it holds now (for tests and the benchmark's figure).
  std::size_t bytes() const;

 private:
  struct Hash {
    std::size_t operator()(const platform::FileIdentity& identity) const;
  };
  std::unordered_set<platform::FileIdentity, Hash> exact_;
  std::vector<std::uint64_t> filter_;  // kFilterBytes of bits, once past exact_
};

class RunFiles {
 public:
  // A FILE of the run (an operand, a name of the list, an entry of -r).
  void AddFile(const platform::FileIdentity& identity);
  // Whether `identity` is (or, past the exact record, may be) a FILE of the
  // run met so far.
  bool IsFile(const platform::FileIdentity& identity) const;

  // An output this run committed; `changed` is its status change time in
  // nanoseconds, which IsOutput compares.
  void AddOutput(const platform::FileIdentity& identity);
  // Whether the file `identity`, last changed at `changed` (nanoseconds),
  // is an output this run committed: past the exact record a filter's yes
  // is taken only for a file changed since the run began (`run_start`), as
  // every output of the run is.
  bool IsOutput(const platform::FileIdentity& identity, std::int64_t changed,
                std::int64_t run_start) const;

  // The window's part: a job in flight writes `output`, replacing the file
  // `replaced` there (when one is). Both are dropped by Release.
  void Hold(const std::string& output, const platform::FileIdentity* replaced);
  void Release(const std::string& output, const platform::FileIdentity* replaced);
  // Whether a job in flight writes `output`.
  bool HeldOutput(const std::string& output) const;
  // Whether a job in flight replaces the file `identity`.
  bool HeldReplaced(const platform::FileIdentity& identity) const;

 private:
  struct Hash {
    std::size_t operator()(const platform::FileIdentity& identity) const;
  };
  mutable std::mutex mutex_;
  IdentityRecord files_;
  IdentityRecord outputs_;
  std::unordered_map<std::string, unsigned> held_outputs_;
  std::unordered_map<platform::FileIdentity, unsigned, Hash> held_replaced_;
};

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_RUN_FILES_H
