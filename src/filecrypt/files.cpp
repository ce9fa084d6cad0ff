#include "filecrypt/files.h"

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace quorvel {
namespace {

// Reads a regular file up to the length it had when it was opened. Ending
// before that length is an error (ENODATA): the file shrank while it was
// read. Bytes past that length are left unread.
class MeasuredFileReader final : public ByteReader {
 public:
  MeasuredFileReader(std::FILE* stream, std::uint64_t length) : stream_(stream), left_(length) {}

  std::size_t Read(std::uint8_t* buffer, std::size_t size, int* error) override {
    if (left_ == 0) return 0;
    if (size > left_) size = static_cast<std::size_t>(left_);
    const std::size_t got = stream_.Read(buffer, size, error);
    if (*error != 0) return 0;
    if (got == 0) {
      *error = ENODATA;
      return 0;
    }
    left_ -= got;
    return got;
  }

 private:
  StdioReader stream_;
  std::uint64_t left_;
};

Failure OpenFailure(FileRole file, int error) { return Failure{FailureStep::Open, file, error}; }

// Closes a stream when it goes out of scope unless it was closed before.
class OpenedFile {
 public:
  explicit OpenedFile(std::FILE* stream) : stream_(stream) {}
  ~OpenedFile() { Close(); }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  std::FILE* get() const { return stream_; }
  // Closes the stream; returns false with errno set when closing failed.
  bool Close() {
    if (stream_ == nullptr) return true;
    std::FILE* stream = stream_;
    stream_ = nullptr;
    return std::fclose(stream) == 0;
  }

 private:
  std::FILE* stream_;
};

using StreamTransform = Failure (*)(ByteReader&, ByteWriter&, const std::uint8_t[16],
                                    TransformProgress);

Failure TransformFile(StreamTransform transform, const char* source, const char* destination,
                      const std::uint8_t key[16]) {
  if (source == nullptr) return OpenFailure(FileRole::Source, EINVAL);
  OpenedFile input(platform::OpenStream(source, "rb"));
  if (input.get() == nullptr) return OpenFailure(FileRole::Source, errno);
  std::uint64_t length = 0;
  platform::FileIdentity source_identity;
  if (!platform::IsRegularFile(input.get()) || !platform::StreamLength(input.get(), &length) ||
      !platform::IdentifyStream(input.get(), &source_identity)) {
    return OpenFailure(FileRole::Source, errno);
  }

  if (destination == nullptr) return OpenFailure(FileRole::Destination, EINVAL);
  platform::FileIdentity destination_identity;
  if (platform::IdentifyFile(destination, &destination_identity) &&
      destination_identity == source_identity) {
    return Failure{FailureStep::SameFile, FileRole::Destination, 0};
  }
  OpenedFile output(platform::OpenStream(destination, "wb"));
  if (output.get() == nullptr) return OpenFailure(FileRole::Destination, errno);

  MeasuredFileReader reader(input.get(), length);
  StdioWriter writer(output.get());
  Failure failure = transform(reader, writer, key, TransformProgress{});
  input.Close();
  errno = 0;
  if (!output.Close() && failure.ok()) {
    failure = Failure{FailureStep::Write, FileRole::Destination, errno != 0 ? errno : EIO};
  }
  return failure;
}

}  // namespace

Failure EncryptFile(const char* source, const char* destination, const std::uint8_t key[16]) {
  return TransformFile(&EncryptStream, source, destination, key);
}

Failure DecryptFile(const char* source, const char* destination, const std::uint8_t key[16]) {
  return TransformFile(&DecryptStream, source, destination, key);
}

}  // namespace quorvel
