#include "ToolVersion.h"

#include <VortanCAPI.h>

std::string VersionLine(const std::string& tool) {
    unsigned char library[4] = {};
    Vortan_GetVersion(library);
    std::string line = tool + " " VORTAN_TOOL_VERSION ", libVortan ";
    for (int i = 0; i < 4; ++i) line += (i ? "." : "") + std::to_string(library[i]);
    return line;
}
