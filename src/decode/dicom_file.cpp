#include "decode/dicom_file.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/oflog/oflog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <vector>

#include "common/os_error.hpp"
#include "decode/transfer_syntax.hpp"
#include "path_util/beneath.hpp"

namespace decode {

struct SharedDescriptor {
  explicit SharedDescriptor(int d) : fd(d) {}
  OwnedFd fd;
};

namespace {

// Reads the file through one shared descriptor with positioned reads, so a value loaded later
// (lazily) comes from the same open file, not from whatever the path names by then. DCMTK asks for
// a few bytes at a time while it parses, so small reads are served from a read-ahead buffer.
class DescriptorProducer : public DcmProducer {
 public:
  DescriptorProducer(std::shared_ptr<SharedDescriptor> fd, offile_off_t start, offile_off_t size)
      : fd_(std::move(fd)), pos_(start), size_(size) {}

  OFBool good() const override { return status_.good(); }
  OFCondition status() const override { return status_; }
  OFBool eos() override { return pos_ >= size_; }
  offile_off_t avail() override { return pos_ >= size_ ? 0 : size_ - pos_; }

  offile_off_t read(void* buf, offile_off_t buflen) override {
    offile_off_t want = std::min(buflen, avail());
    offile_off_t done = 0;
    auto* out = static_cast<char*>(buf);
    while (done < want) {
      offile_off_t at = pos_ + done;
      if (at >= buffer_start_ && at < buffer_start_ + buffer_length_) {
        offile_off_t take = std::min(want - done, buffer_start_ + buffer_length_ - at);
        std::memcpy(out + done, buffer_.data() + (at - buffer_start_), static_cast<std::size_t>(take));
        done += take;
        continue;
      }
      offile_off_t n = 0;
      if (want - done >= kBufferSize) {
        n = positioned_read(out + done, want - done, at);
        if (n > 0) done += n;
      } else {
        buffer_.resize(static_cast<std::size_t>(kBufferSize));
        n = positioned_read(buffer_.data(), kBufferSize, at);
        buffer_start_ = at;
        buffer_length_ = n > 0 ? n : 0;
      }
      if (n <= 0) {
        // An error, or a file that shrank after it was opened: the stream ends here.
        if (n == 0) size_ = at;
        break;
      }
    }
    pos_ += done;
    return done;
  }

  offile_off_t skip(offile_off_t skiplen) override {
    offile_off_t n = std::min(skiplen, avail());
    pos_ += n;
    return n;
  }

  void putback(offile_off_t num) override { pos_ = num > pos_ ? 0 : pos_ - num; }

 private:
  static constexpr offile_off_t kBufferSize = 64 * 1024;

  offile_off_t positioned_read(char* out, offile_off_t length, offile_off_t at) {
    for (;;) {
      ssize_t n = ::pread(fd_->fd.get(), out, static_cast<size_t>(length), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) status_ = makeOFCondition(OFM_dcmdata, 18, OF_error, "read error in DICOM file");
      return n;
    }
  }

  std::shared_ptr<SharedDescriptor> fd_;
  offile_off_t pos_;
  offile_off_t size_;
  std::vector<char> buffer_;
  offile_off_t buffer_start_ = 0;
  offile_off_t buffer_length_ = 0;
  OFCondition status_ = EC_Normal;
};

class DescriptorStream : public DcmInputStream {
 public:
  DescriptorStream(std::shared_ptr<SharedDescriptor> fd, offile_off_t start, offile_off_t size)
      : DcmInputStream(&producer_), producer_(fd, start, size), fd_(std::move(fd)), start_(start), size_(size) {}

  DcmInputStreamFactory* newFactory() const override;

 private:
  DescriptorProducer producer_;
  std::shared_ptr<SharedDescriptor> fd_;
  offile_off_t start_;
  offile_off_t size_;
};

class DescriptorStreamFactory : public DcmInputStreamFactory {
 public:
  DescriptorStreamFactory(std::shared_ptr<SharedDescriptor> fd, offile_off_t start, offile_off_t size)
      : fd_(std::move(fd)), start_(start), size_(size) {}
  DcmInputStream* create() const override { return new DescriptorStream(fd_, start_, size_); }
  DcmInputStreamFactory* clone() const override { return new DescriptorStreamFactory(fd_, start_, size_); }
  DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

 private:
  std::shared_ptr<SharedDescriptor> fd_;
  offile_off_t start_;
  offile_off_t size_;
};

DcmInputStreamFactory* DescriptorStream::newFactory() const {
  // With a compression filter installed (deflate) positions no longer match the file; DCMTK then
  // loads every value at once, which is what a null factory asks for.
  if (currentProducer() != &producer_) return nullptr;
  return new DescriptorStreamFactory(fd_, start_ + tell(), size_);
}

std::string trimmed_value(std::string s) {
  while (!s.empty() &&
         (s.back() == '\0' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.pop_back();
  }
  std::size_t start = s.find_first_not_of(" \t\r\n");
  return start == std::string::npos ? std::string() : s.substr(start);
}

}  // namespace

ParsedFile::~ParsedFile() = default;

DcmDataset& ParsedFile::dataset() const { return *format_->getDataset(); }

void init_toolkit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // DCMTK would otherwise print its own warnings for every odd file; failures reach the page as
    // values and the diagnostics that matter are ours.
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    // Some writers state explicit VR in the meta information and write the elements implicit (or
    // the reverse); the data set is read as it is written, as the reference toolkits do.
    dcmAutoDetectDatasetXfer.set(OFTrue);
    if (!dcmDataDict.isDictionaryLoaded()) {
      std::cerr << "[native-decode] DICOM data dictionary is not loaded; implicit VR files will not decode\n";
    }
  });
}

Result<std::unique_ptr<ParsedFile>> parse_dicom_descriptor(int caller_fd) {
  init_toolkit();
  int fd = ::fcntl(caller_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  auto shared = std::make_shared<SharedDescriptor>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");

  auto size = static_cast<offile_off_t>(st.st_size);
  std::unique_ptr<ParsedFile> file(new ParsedFile());
  file->descriptor_ = shared;
  file->identity_ = identity_of_stat(st);

  // The meta information first: a deflated or unknown syntax is refused before DCMTK inflates or
  // guesses its way through the data set.
  {
    // (DCMTK's meta-only mode refuses a UID it does not know, HTJ2K included, so the read stops at
    // the first data set element instead.)
    DcmFileFormat meta_only;
    DescriptorStream stream(shared, 0, size);
    meta_only.transferInit();
    OFCondition cond =
        meta_only.readUntilTag(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength, DcmTagKey(0x0008, 0x0000));
    meta_only.transferEnd();
    if (cond.bad()) return fail(std::string(cond.text()));
    OFString ts;
    if (meta_only.getMetaInfo()->findAndGetOFStringArray(DCM_TransferSyntaxUID, ts).good()) {
      file->transfer_syntax_uid_ = trimmed_value(ts.c_str());
    }
  }
  // Without a Transfer Syntax UID (or without meta information) DCMTK reads the data set in the
  // encoding it finds, Implicit VR Little Endian for a conforming file; the decode treats it so.
  if (!file->transfer_syntax_uid_.empty() &&
      classify_transfer_syntax(file->transfer_syntax_uid_) == SyntaxKind::Unreadable) {
    return fail("transfer syntax " + file->transfer_syntax_uid_ + " is not supported");
  }

  file->format_ = std::make_unique<DcmFileFormat>();
  file->format_->setReadMode(ERM_autoDetect);
  DescriptorStream stream(shared, 0, size);
  file->format_->transferInit();
  OFCondition cond = file->format_->read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  file->format_->transferEnd();
  if (cond.bad()) return fail(std::string(cond.text()));
  return file;
}

Result<OpenedSource> open_decode_source(const std::filesystem::path& path) {
  // The path was resolved to its canonical form, so it holds no link: one found anywhere on it now
  // (a folder swapped for a link to elsewhere since) makes the open fail instead of being followed.
  // A device, FIFO or socket is refused before it is opened at all: opening some devices acts.
  struct stat st {};
  auto look = beneath::open(path, path, O_PATH);
  if (!look) return fail(look.error().text);
  if (::fstat(look->get(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // O_NONBLOCK keeps a FIFO or device from stalling the worker at the open; a regular file ignores
  // it.
  auto opened = beneath::open(path, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return fail(opened.error().text);
  OwnedFd fd(opened->release());
  // The path may have been swapped for something else between the look and the open.
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return OpenedSource{std::move(fd), identity_of_stat(st)};
}

Result<std::unique_ptr<ParsedFile>> open_dicom_file(const std::filesystem::path& path) {
  QUILLORA_TRY(source, open_decode_source(path));
  return parse_dicom_descriptor(source.fd.get());
}

}  // namespace decode
