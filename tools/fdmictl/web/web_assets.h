// The web view's pages, scripts, style and drawing library, built into the
// binary (tools/fdmictl/web/CMakeLists.txt), so the tool serves every asset
// itself and reads no file at run time.
#pragma once

#include <string_view>

namespace fdmictl::web {

struct web_asset {
  std::string_view path;  // "/index.html", "/cytoscape.min.js"
  std::string_view type;  // Content-Type
  std::string_view body;
};

// The asset at path, or null.
const web_asset* find_asset(std::string_view path);
// Whether the drawing library was installed (make deps) when this was built.
bool drawing_library_built_in();

}  // namespace fdmictl::web
