#pragma once
// App titles from the platform's package directory: the top-level "name:" of
// each app's "package.yml". Read-only; nothing is kept between calls.
#include <map>
#include <string>

#include "base/error.hpp"

namespace appmeta {

// APP_PACKAGE_DIR when set and not empty, else "/qmbapp/run/pkgm". An app's
// file lies at <dir>/<app id>/pkg/package.yml.
std::string packageDir();

// The package directory exists.
bool Available();
// App id -> title, for every app directory with a non-empty title.
base::Result<std::map<std::string, std::string>> LoadTitles();
// The title a "package.yml" names, or empty.
std::string parsePackageName(const std::string& path);

}  // namespace appmeta
