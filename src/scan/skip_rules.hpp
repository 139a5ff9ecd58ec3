#pragma once

#include <string_view>

// The folders the page's own library walk passes over (system and bundle folders that hold no
// study: "__MACOSX", "$RECYCLE.BIN", any "*.app" and a few more), by name, without case. The
// listing of the managed library passes over the same folders, so a scan finds the same files
// whichever road it takes. Pure; any thread.
namespace scan {

bool is_skipped_folder_name(std::string_view name);

}  // namespace scan
