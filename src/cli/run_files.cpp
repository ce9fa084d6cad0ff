#include "run_files.h"

namespace quorvel::cli {
namespace {

// SplitMix64's finaliser: every bit of the result depends on every bit of x.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::uint64_t HashOf(const platform::FileIdentity& identity) {
  return Mix(identity.volume ^ Mix(identity.file));
}

constexpr std::size_t kFilterBits = IdentityRecord::kFilterBytes * 8;

// The kHashes bit positions of an identity (double hashing).
template <typename Use>
void ForEachBit(const platform::FileIdentity& identity, Use use) {
  const std::uint64_t first = HashOf(identity);
  const std::uint64_t second = Mix(first) | 1;
  for (unsigned i = 0; i < IdentityRecord::kHashes; ++i) {
    use((first + i * second) % kFilterBits);
  }
}

}  // namespace

std::size_t IdentityRecord::Hash::operator()(const platform::FileIdentity& identity) const {
  return static_cast<std::size_t>(HashOf(identity));
}

std::size_t RunFiles::Hash::operator()(const platform::FileIdentity& identity) const {
  return static_cast<std::size_t>(HashOf(identity));
}

void IdentityRecord::Add(const platform::FileIdentity& identity) {
  if (filter_.empty()) {
    if (exact_.size() < kExactIdentities || exact_.count(identity) != 0) {
      exact_.insert(identity);
      return;
    }
    // Full: every identity so far goes into the filter, which takes the
    // rest.
    filter_.assign(kFilterBits / 64, 0);
    for (const platform::FileIdentity& known : exact_) {
      ForEachBit(known, [this](std::uint64_t bit) { filter_[bit / 64] |= 1ull << (bit % 64); });
    }
    std::unordered_set<platform::FileIdentity, Hash>().swap(exact_);
  }
  ForEachBit(identity, [this](std::uint64_t bit) { filter_[bit / 64] |= 1ull << (bit % 64); });
}

bool IdentityRecord::MayContain(const platform::FileIdentity& identity) const {
  if (filter_.empty()) return exact_.count(identity) != 0;
  bool all = true;
  ForEachBit(identity, [&](std::uint64_t bit) {
    all = all && (filter_[bit / 64] & (1ull << (bit % 64))) != 0;
  });
  return all;
}

std::size_t IdentityRecord::bytes() const {
  if (!filter_.empty()) return filter_.size() * sizeof(std::uint64_t);
  return exact_.bucket_count() * sizeof(void*) +
         exact_.size() * (sizeof(platform::FileIdentity) + 2 * sizeof(void*));
}

void RunFiles::AddFile(const platform::FileIdentity& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.Add(identity);
}

bool RunFiles::IsFile(const platform::FileIdentity& identity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.MayContain(identity);
}

void RunFiles::AddOutput(const platform::FileIdentity& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_.Add(identity);
}

bool RunFiles::IsOutput(const platform::FileIdentity& identity, std::int64_t changed,
                        std::int64_t run_start) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!outputs_.MayContain(identity)) return false;
  return !outputs_.inexact() || changed >= run_start;
}

void RunFiles::Hold(const std::string& output, const platform::FileIdentity* replaced) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++held_outputs_[output];
  if (replaced != nullptr) ++held_replaced_[*replaced];
}

void RunFiles::Release(const std::string& output, const platform::FileIdentity* replaced) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto at = held_outputs_.find(output); at != held_outputs_.end() && --at->second == 0) {
    held_outputs_.erase(at);
  }
  if (replaced == nullptr) return;
  if (auto at = held_replaced_.find(*replaced); at != held_replaced_.end() && --at->second == 0) {
    held_replaced_.erase(at);
  }
}

bool RunFiles::HeldOutput(const std::string& output) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_outputs_.count(output) != 0;
}

bool RunFiles::HeldReplaced(const platform::FileIdentity& identity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_replaced_.count(identity) != 0;
}

}  // namespace quorvel::cli
