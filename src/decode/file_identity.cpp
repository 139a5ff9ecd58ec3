/*
 * Builds FileIdentity values from a stat result already taken or from a fresh stat of a path, so
 * two looks at a file can be compared.
 */
#include "decode/file_identity.hpp"

#include <cerrno>

#include "common/os_error.hpp"

namespace decode {

FileIdentity identity_of_stat(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

Result<FileIdentity> identity_of_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  return identity_of_stat(st);
}

}  // namespace decode
