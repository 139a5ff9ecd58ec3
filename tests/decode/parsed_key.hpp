#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "decode/cache_key.hpp"
#include "decode/dataset_values.hpp"
#include "decode/dicom_file.hpp"

namespace decode_test {

// The cache key of a frame of a parsed file, from what the parse read: the identity at the open and
// the two UIDs, as a decode helper reports them.
inline Result<std::string> key_of_parsed(const decode::ParsedFile& parsed, const std::filesystem::path& canonical,
                                         std::uint32_t frame_index) {
  return decode::compute_cache_key(parsed.identity_at_open(),
                                   decode::get_text(parsed.dataset(), DCM_SOPInstanceUID).value_or(""),
                                   parsed.transfer_syntax_uid(), canonical, frame_index);
}

}  // namespace decode_test
