#pragma once
// Serves the files below one directory as a standard static file server does,
// and never anything outside it: ".." segments and encoded separators are
// refused, and symlinks that lead out do not resolve.
#include <string>

#include "base/httpd.hpp"

namespace httpd {

Handler FileServer(std::string root);

// Content type for a file name by its extension; empty when unknown.
std::string ContentTypeByExtension(std::string_view name);

}  // namespace httpd
