#include "shell/gtk/pdf_viewer.hpp"

#include <cstring>
#include <iostream>

namespace pdf_viewer {

void turn_off_builtin(WebKitSettings* settings) {
  // The viewer is one of WebKit's run-time features; it has no setting of its own.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::strcmp(webkit_feature_get_identifier(feature), "PDFJSViewer") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      found = true;
    }
  }
  webkit_feature_list_unref(features);
  if (!found) std::cerr << "[shell] the web view has no PDF viewer feature to turn off\n";
}

}  // namespace pdf_viewer
