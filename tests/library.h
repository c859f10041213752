// The Varnock library under test, loaded the way the host loads it, and its
// exports looked up by name.
#pragma once

#include <string>

#include "plugin/exports.h"

namespace library {

// Loads the library at path (on Windows, "Varnock.dll" beside the test
// program when path is empty). False, with a reason, when it cannot.
bool load(const std::string& path, std::string* error);

// Unloads the library and loads it again from where load found it, as a
// host does between two uses; the exports found before are gone.
bool reload(std::string* error);

// The export of that name, or null.
VarnockExport find(const char* name);

// The file the library was loaded from.
std::string modulePath();

}  // namespace library
