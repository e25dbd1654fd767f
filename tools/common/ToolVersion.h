// What a tool's --version prints.
#pragma once

#include <string>

// "TOOL VERSION, libVortan VERSION": the tool's version as built, and the version of the
// library it loaded.
std::string VersionLine(const std::string& tool);
