#include "filecrypt/files.h"

#include <cerrno>

#include "filecrypt/measured_reader.h"

namespace quorvel {
namespace {

// Reads straight from an open file, through no buffer of its own;
// MeasuredReader bounds it to the length the file had when it was opened.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(platform::File& file) : file_(file) {}

  std::size_t Read(std::uint8_t* buffer, std::size_t size, int* error) override {
    std::size_t got = 0;
    if (file_.Read(buffer, size, &got)) return got;
    *error = errno != 0 ? errno : EIO;
    return 0;
  }

 private:
  platform::File& file_;
};

// Writes straight to an open file: nothing is buffered, so nothing of what
// passes through stays behind in memory of its own. Finishing puts a
// regular file on stable storage (File::Flush), so that what the call
// reports as written survives a crash right after it.
class FileWriter final : public ByteWriter {
 public:
  explicit FileWriter(platform::File& file) : file_(file) {}

  bool Write(const std::uint8_t* data, std::size_t size, int* error) override {
    if (size == 0 || file_.Write(data, size)) return true;
    *error = errno != 0 ? errno : EIO;
    return false;
  }
  bool Finish(int* error) override {
    errno = 0;
    if (file_.Flush()) return true;
    *error = errno != 0 ? errno : EIO;
    return false;
  }

 private:
  platform::File& file_;
};

Failure OpenFailure(FileRole file, int error) { return Failure{FailureStep::Open, file, error}; }

// Why the destination must not be written, when it is a file the call may
// not touch; None when it may be written.
FailureStep Forbidden(const platform::FileIdentity& destination,
                      const platform::FileIdentity& source,
                      const platform::FileIdentity* key_file) {
  if (destination == source) return FailureStep::SameFile;
  if (key_file != nullptr && destination == *key_file) return FailureStep::KeyFile;
  return FailureStep::None;
}

using StreamTransform = Failure (*)(ByteReader&, ByteWriter&, const std::uint8_t[16],
                                    TransformProgress);

Failure TransformFile(StreamTransform transform, const char* source, const char* destination,
                      const std::uint8_t key[16], const platform::FileIdentity* key_file) {
  platform::File input;
  if (!input.OpenForReading(source)) return OpenFailure(FileRole::Source, errno);
  std::uint64_t length = 0;
  platform::FileIdentity source_identity;
  if (!input.IsRegular() || !input.Length(&length) || !input.Identify(&source_identity)) {
    return OpenFailure(FileRole::Source, errno);
  }

  platform::File output;
  if (!output.OpenForWriting(destination)) {
    // A name of a file that may not be written says so, even when it could
    // not be opened for writing (a read-only source).
    const int error = errno;
    platform::FileIdentity named;
    if (destination != nullptr && platform::IdentifyFile(destination, &named)) {
      const FailureStep step = Forbidden(named, source_identity, key_file);
      if (step != FailureStep::None) return Failure{step, FileRole::Destination, 0};
    }
    return OpenFailure(FileRole::Destination, error);
  }
  // Decided on what was opened: whatever the name points to by now.
  platform::FileIdentity destination_identity;
  const bool regular = output.IsRegular();
  if (output.Identify(&destination_identity)) {
    const FailureStep step = Forbidden(destination_identity, source_identity, key_file);
    if (step != FailureStep::None) return Failure{step, FileRole::Destination, 0};
  } else if (regular) {
    return OpenFailure(FileRole::Destination, errno);
  }
  // Devices and FIFOs are written as they are; a regular file is replaced.
  if (regular && !output.Truncate()) return OpenFailure(FileRole::Destination, errno);

  FileReader file_reader(input);
  MeasuredReader reader(file_reader, length);
  FileWriter writer(output);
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
  return TransformFile(&EncryptStream, source, destination, key, nullptr);
}

Failure DecryptFile(const char* source, const char* destination, const std::uint8_t key[16]) {
  return TransformFile(&DecryptStream, source, destination, key, nullptr);
}

Failure EncryptFileWithKeyFile(const char* source, const char* destination,
                               const std::uint8_t key[16], const platform::FileIdentity& key_file) {
  return TransformFile(&EncryptStream, source, destination, key, &key_file);
}

Failure DecryptFileWithKeyFile(const char* source, const char* destination,
                               const std::uint8_t key[16], const platform::FileIdentity& key_file) {
  return TransformFile(&DecryptStream, source, destination, key, &key_file);
}

}  // namespace quorvel
