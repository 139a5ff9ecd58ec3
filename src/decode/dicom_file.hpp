#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/owned_fd.hpp"
#include "common/result.hpp"
#include "decode/file_identity.hpp"

class DcmFileFormat;
class DcmDataset;

namespace decode {

// An open, parsed DICOM Part 10 file. Large values (the pixel data above all) stay on disk until
// they are read, always through the descriptor opened here, so every byte comes from the file
// whose identity was taken at the open.
class ParsedFile {
 public:
  ~ParsedFile();
  ParsedFile(const ParsedFile&) = delete;
  ParsedFile& operator=(const ParsedFile&) = delete;

  DcmDataset& dataset() const;
  // The Transfer Syntax UID of the file meta information, trimmed; empty when absent or blank.
  const std::string& transfer_syntax_uid() const { return transfer_syntax_uid_; }
  const FileIdentity& identity_at_open() const { return identity_; }

 private:
  friend Result<std::unique_ptr<ParsedFile>> parse_dicom_descriptor(int fd);
  ParsedFile() = default;

  std::shared_ptr<struct SharedDescriptor> descriptor_;
  std::unique_ptr<DcmFileFormat> format_;
  std::string transfer_syntax_uid_;
  FileIdentity identity_;
};

// Sets DCMTK's process-wide options once (logging, dictionary check). Safe to call from any thread.
void init_toolkit();

// A file opened for a decode, with its identity taken from the open descriptor.
struct OpenedSource {
  OwnedFd fd;
  FileIdentity identity;
};

// Opens the canonical `path` read-only without blocking and without following a link anywhere on
// it, and refuses anything but a regular file (a device, FIFO or socket without opening it). The
// error is the reason that follows "Failed to open DICOM file: ".
Result<OpenedSource> open_decode_source(const std::filesystem::path& path);

// Opens the canonical `path` as `open_decode_source` does, and parses it. The error is the reason
// that follows "Failed to open DICOM file: ".
Result<std::unique_ptr<ParsedFile>> open_dicom_file(const std::filesystem::path& path);

// The same for a descriptor the caller opened (it is duplicated; the caller keeps its own).
Result<std::unique_ptr<ParsedFile>> parse_dicom_descriptor(int fd);

}  // namespace decode
